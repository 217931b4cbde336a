#pragma once
// The live figures of the job pages: counts, map points, scan events and the
// primary lead of each duplicate group (telemetry.cpp). Reads use the read retry.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/services/jobs/job_context.h"
#include "app/services/jobs/lead_review.h"

namespace glants::services::jobs {

// The figures the job pages show while a job runs.
struct LiveMetrics {
  long long total = 0;
  long long new_count = 0;  // duplicate_scope other than "historical" (or none)
  long long historical_count = 0;
  long long approved_count = 0;
  long long discarded_count = 0;
  long long pending_count = 0;
  long long with_phone_count = 0;                     // non-empty normalized_phone
  long long pending_with_phone_count = 0;             // what approve_all_with_phone approves
  long long historical_pending_with_phone_count = 0;  // of those, the ones "only new" lists hide
  long long subzones_completed = 0;                   // distinct finished (keyword, label) pairs
  long long subzones_total = 0;                       // plan centres × keywords; 0 without coordinates
};

// One entry of a job's scan event feed.
struct ScanEvent {
  std::string type;
  std::string message;
  std::optional<std::string> label;
  std::optional<std::string> keyword;
  std::string created_at;
};

// The last `limit` scan events of the job, oldest first.
std::vector<ScanEvent> recent_scan_events(const models::SearchJob& job, int limit);

class JobTelemetry : public JobPart {
 public:
  using JobPart::JobPart;

  // Counts of the job's leads and, for a job with coordinates, its sub-zones.
  LiveMetrics job_live_metrics(long long job_id);
  // The lead counts of job_live_metrics alone (no sub-zones).
  LiveMetrics job_lead_counts(long long job_id);
  // The job's leads with both coordinates, newest first, at most `limit`.
  std::vector<MapPoint> job_map_points(long long job_id, int limit);
  // For every duplicate group of the job (keys compared byte for byte), its first
  // lead in group order (highest score, then lowest id) that is not absorbed into
  // another lead; the first one when all are.
  std::map<std::string, std::shared_ptr<models::Lead>> group_primary_leads(long long job_id);
  // The same for the groups `keys` of the job only.
  std::map<std::string, std::shared_ptr<models::Lead>> group_primary_leads(long long job_id,
                                                                           const std::vector<std::string>& keys);
};

}  // namespace glants::services::jobs
