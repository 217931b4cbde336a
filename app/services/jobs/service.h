#pragma once
// SearchJobService: every job operation of the system over one unit of work.
// A service object is built per request or per worker job and used by one
// thread. Its operations are split by concern across app/services/jobs/*.cpp:
// lifecycle.cpp (creation, cancel, resume, scan events, retries), storage.cpp
// (lead identity and storage), bank.cpp (historical duplicates and the shared
// bank), company_hooks.cpp (the company workspace's hooks on job state).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/database.h"
#include "app/models.h"
#include "app/schemas.h"
#include "app/services/jobs/candidate.h"
#include "app/util/clock.h"

namespace glants::jobs {

// A lead of another job that a candidate repeats.
struct HistoricalMatch {
  std::shared_ptr<models::Lead> lead;
  double confidence = 0;
  std::string reason;
  std::string group_key;
};

class SearchJobService {
 public:
  // `clock` serves the retry pauses.
  explicit SearchJobService(db::UnitOfWork& db, util::Clock& clock = util::system_clock());

  db::UnitOfWork& db() { return db_; }
  util::Clock& clock() { return clock_; }

  // ---- Lifecycle -----------------------------------------------------------------
  // Stores a new queued job from a request that passed validate(). Throws SchemaError
  // when it did not, db::DatabaseError when the save fails after the retries.
  std::shared_ptr<models::SearchJob> create_job(schemas::SearchJobCreate payload);
  // Every job, newest first.
  std::vector<std::shared_ptr<models::SearchJob>> list_jobs();
  // The job, or null.
  std::shared_ptr<models::SearchJob> get_job(long long job_id);
  // Requests cancellation; null when there is no such job.
  std::shared_ptr<models::SearchJob> cancel_job(long long job_id);
  // Queues a failed or canceled job again; other jobs are returned unchanged; null when missing.
  std::shared_ptr<models::SearchJob> resume_job(long long job_id);

  // Appends a scan event to the job's copy, keeping the 40 newest. Does not save.
  void _append_scan_event(models::SearchJob& job, const std::string& type, const std::string& message,
                          const std::optional<std::string>& label = std::nullopt,
                          const std::optional<std::string>& keyword = std::nullopt);
  // Drops every row held by the unit of work and reads the job again; true when it
  // exists with cancel_requested set. `job`, when given, is replaced by the fresh row.
  bool _should_cancel(long long job_id, std::shared_ptr<models::SearchJob>* job = nullptr);
  // Marks the job canceled with `message`, saves it and runs the company hooks.
  void _mark_job_canceled(models::SearchJob& job, const std::string& message);
  // "TypeName: message" (the type name alone when the message is empty).
  static std::string _format_unexpected_error(const std::exception& error);

  // Commits; on a transient connection failure discards the pool's connections,
  // waits `delay_seconds` and commits again (every buffered change is applied again).
  void _commit_with_retry(int attempts = 3, double delay_seconds = 1.0);
  // Runs a read; on a transient operational failure runs it again.
  template <class Operation>
  auto _call_with_retry(Operation operation, int attempts = 3, double delay_seconds = 1.0) -> decltype(operation()) {
    for (int attempt = 1;; ++attempt) {
      try {
        return operation();
      } catch (const db::DatabaseError& error) {
        if (!should_retry_read(error, attempt, attempts)) throw;
        pause_between_attempts(delay_seconds);
      }
    }
  }

  // ---- Lead identity and storage ---------------------------------------------------
  // The identity key ("place:", "phone:", "web:", "name:"). Domains of shared
  // platforms (the directory, the map sites, social networks) are no identity.
  std::string _candidate_key(const LeadCandidate& candidate) const;
  std::string _lead_key(const models::Lead& lead) const;
  // Stores or merges a candidate; returns (inserted, duplicated), never both true.
  std::pair<bool, bool> _store_candidate(models::SearchJob& job, const LeadCandidate& candidate,
                                         const std::string& keyword, JobKeyMap& current_job_keys);
  void _merge_candidate_into_lead(models::Lead& lead, const LeadCandidate& candidate, const std::string& keyword);
  void _merge_candidate_keyword_into_lead(models::Lead& lead, const std::string& keyword);

  // ---- Historical duplicates and the shared bank --------------------------------------
  std::optional<HistoricalMatch> _find_historical_duplicate(const LeadCandidate& candidate, long long current_job_id);
  static bool _job_prefers_only_new(const models::SearchJob& job);
  static bool _should_skip_historical(const models::SearchJob& job, const std::string& reason);
  static std::vector<std::string> _keyword_variants(const std::string& keyword);
  // Claims the bank's leads of other jobs that match the keyword in the job's city
  // (company jobs only); returns the identity keys claimed.
  std::vector<std::string> _hydrate_existing_bank_leads(models::SearchJob& job, const std::string& keyword,
                                                        JobKeyMap& current_job_keys);

  // ---- Company workspace hooks (no-ops for operator jobs) ------------------------------
  void _sync_company_search_job_state(models::SearchJob& job);
  void _sync_company_daily_job_state(models::SearchJob& job);
  void _touch_company_lead_action(models::SearchJob& job, long long lead_id);
  void _sync_remote_bridge_job(models::SearchJob& job);

 private:
  bool should_retry_read(const db::DatabaseError& error, int attempt, int attempts);
  void pause_between_attempts(double delay_seconds);
  bool is_shared_platform_domain(const std::string& domain) const;
  std::shared_ptr<models::Lead> newest_other_lead(const std::string& column, const std::string& value,
                                                  long long current_job_id);

  db::UnitOfWork& db_;
  util::Clock& clock_;
  std::vector<std::string> shared_domains_;
};

// Token sort ratio on 0..100: tokens sorted and joined, normalized Indel similarity.
double token_sort_ratio(const std::string& left, const std::string& right);

}  // namespace glants::jobs
