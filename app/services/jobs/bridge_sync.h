#pragma once
// The bridge entry of a job and the upload of a finished bridge job to the CRM (bridge_sync.cpp).

#include <string>

#include "app/models/models.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

class BridgeSync : public JobPart {
 public:
  using JobPart::JobPart;

  // Gives the job a bridge entry in its source_meta_json (an object, other keys
  // kept): `url`, the token sealed, and a new random client job key, replacing
  // an earlier entry; commits and returns the key. For jobs started from the
  // company workspace in bridge mode.
  std::string attach_remote_bridge_entry(models::SearchJob& job, const std::string& url, const std::string& token);
  // Uploads a job that ended completed or failed and carries a bridge entry in its
  // source_meta_json, with its leads, to the CRM; records the outcome as a
  // "sync_seguro" or "sync_seguro_error" event and commits. Never throws: a failed
  // upload is rolled back, noted and not retried.
  void _sync_remote_bridge_job(models::SearchJob& job);

 private:
  // The key of the bridge token's seal (options); RemoteBridgeError without one.
  std::string session_key() const;
};

}  // namespace glants::services::jobs
