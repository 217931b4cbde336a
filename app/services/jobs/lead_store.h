#pragma once
// Lead identity and storage: the identity keys, staging a candidate as a new
// lead or merging it into a lead the job or the bank holds, and the mail-domain
// checks of the running sweep (storage.cpp).

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/models/models.h"
#include "app/services/jobs/candidate.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

class LeadStore : public JobPart {
 public:
  using JobPart::JobPart;

  // The identity key ("place:", "phone:", "web:", "name:"). Domains of shared
  // platforms (the directory, the map sites, social networks) are no identity.
  std::string _candidate_key(const LeadCandidate& candidate) const;
  std::string _lead_key(const models::Lead& lead) const;
  // Stores or merges a candidate and commits; returns (inserted, duplicated), never both true.
  std::pair<bool, bool> _store_candidate(models::SearchJob& job, const LeadCandidate& candidate,
                                         const std::string& keyword, JobKeyMap& current_job_keys);
  // The same without the commit: a new lead is written by the caller's next
  // commit, together with the job's counters (one commit per result), and its
  // key is linked to 0 until _settle_stored_lead() gives it the committed id.
  // The caller commits before it stages the next candidate.
  StagedCandidate _stage_candidate(models::SearchJob& job, const LeadCandidate& candidate, const std::string& keyword,
                                   JobKeyMap& current_job_keys);
  // After the commit that stored the staged lead: links its key to its id and
  // watches its address (a retried commit may have given it another id).
  void _settle_stored_lead(const StagedCandidate& staged, JobKeyMap& current_job_keys);
  void _merge_candidate_into_lead(models::Lead& lead, const LeadCandidate& candidate, const std::string& keyword);
  void _merge_candidate_keyword_into_lead(models::Lead& lead, const std::string& keyword);

  // The mail-domain checks of the running sweep (email_checks.h): a merge that
  // also checks the lead's address, the status the lead can take now (before
  // its save), and the watch for the answer (once it has an id). Nothing
  // outside a sweep.
  void merge_and_check(models::Lead& lead, const LeadCandidate& candidate, const std::string& keyword);
  void check_email(models::Lead& lead, bool address_changed);
  void watch_email(const models::Lead& lead);
  // Queues the statuses of the answers arrived so far for the next commit (at
  // most four times a second; the rest wait for a later save).
  void apply_email_answers();
  // The end of the checks: waits for the last answers (bounded), applies them,
  // commits and ends the run's checks.
  void settle_email_checks();

  // A host many unrelated businesses carry (a source's, a social platform's).
  bool is_shared_platform_domain(const std::string& domain) const;
};

}  // namespace glants::services::jobs
