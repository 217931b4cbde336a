#pragma once
// SearchJobService: every job operation of the system over one unit of work.
// A service object is built per request or per worker job and used by one
// thread. Its operations are split by concern across app/services/jobs/*.cpp:
// lifecycle.cpp (creation, cancel, resume, scan events, retries), storage.cpp
// (lead identity and storage), bank.cpp (historical duplicates and the shared
// bank), company_hooks.cpp (the company workspace's hooks on job state),
// bridge_sync.cpp (the upload of a finished bridge job to the CRM).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/storage/errors.h"
#include "app/storage/unit_of_work.h"
#include "app/models.h"
#include "app/schemas.h"
#include "app/services/jobs/candidate.h"
#include "app/services/jobs/company_types.h"
#include "app/util/clock.h"

namespace glants::services {
struct PABusiness;
struct GoogleMapsWebBusiness;
}  // namespace glants::services
namespace glants::overpass_osm {
struct OSMBusiness;
}

namespace glants::jobs {

class LeadSources;  // app/services/jobs/sources.h
// Makes the lead sources of one job run.
using LeadSourcesFactory = std::function<std::unique_ptr<LeadSources>()>;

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

  // Commits; on a lost connection or an exhausted pool discards the pool's connections,
  // waits `delay_seconds` and commits again (every buffered change is applied again).
  void _commit_with_retry(int attempts = 3, double delay_seconds = 1.0);
  // Runs a read; on a lost connection runs it again (an exhausted pool is passed on at once).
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

  // ---- Job runner ---------------------------------------------------------------------
  // Replaces the real source clients of the sweep (test suites, benchmarks).
  void set_lead_sources_factory(LeadSourcesFactory factory) { lead_sources_factory_ = std::move(factory); }
  // Runs the sweep of `job` to its end on the calling thread and returns the job
  // as stored afterwards. Throws what ends the sweep unexpectedly (after recording
  // it on the job), std::runtime_error "El job dejo de existir durante la ejecucion"
  // when the row is gone afterwards.
  std::shared_ptr<models::SearchJob> run_job_sync(const models::SearchJob& job);
  // The sweep: asks the three sources for every keyword in the job's city, stores
  // or merges every result and saves the job after each. Returns when the job is
  // completed, failed by a source error, or canceled; throws std::runtime_error
  // "Job no encontrado" for a missing job and passes on any other error after
  // recording it on the job. A canceled job is left untouched.
  void _run_job(long long job_id);
  // The job's city; throws PaginasAmarillasError when it has none.
  std::string _resolve_zone(const models::SearchJob& job) const;
  // The sources every job sweeps: "google_maps_web", "overpass", "paginas_amarillas".
  static std::set<std::string> _job_sources(const models::SearchJob& job);
  // "{keyword}|{label}" of every stored "subzona_fin" event.
  static std::set<std::string> completed_subzone_keys(const models::SearchJob& job);
  // Fails the jobs that a stopped process left "running" and returns the ids of
  // the jobs still "queued", oldest first, for the worker queue. Only for a
  // database that this process owns alone (the local SQLite file).
  std::vector<long long> recover_interrupted_jobs();

  // ---- Candidate builders ----------------------------------------------------------------
  // Each completes the record from the business's website when the job asks for
  // e-mails or social links, classifies it, normalizes name, phone and domain and
  // scores it. Errors of the taxonomy or the database pass on.
  LeadCandidate _candidate_from_pa_business(const services::PABusiness& business, const std::string& keyword,
                                            const models::SearchJob& job);
  LeadCandidate _candidate_from_osm_business(const overpass_osm::OSMBusiness& business, const std::string& keyword,
                                             const models::SearchJob& job);
  LeadCandidate _candidate_from_google_maps_web_business(const services::GoogleMapsWebBusiness& business,
                                                         const std::string& keyword, const models::SearchJob& job);

  // ---- Company login and ownership (company_auth.cpp) ---------------------------------
  // The session payload of a company administrator (rank 90 or more) whose
  // trimmed password matches; absent for any failed check. Throws
  // CrmTablesMissing when the database has no CRM user tables.
  std::optional<TextPairs> authenticate_company_admin(const std::string& email, const std::string& password);
  // bcrypt check of a PHP hash ("$2y$" or "$2b$"); false for anything unusable. Never throws.
  static bool _verify_php_password(const std::string& password, const std::string& stored_hash);
  // Company id -> company name from the CRM's companies; empty without CRM tables.
  std::map<std::string, std::string> company_names_map(const std::vector<std::string>& company_ids);
  bool job_belongs_to_empresa(const models::SearchJob* job, const std::string& empresa_id);
  std::shared_ptr<models::SearchJob> get_company_job(long long job_id, const std::string& empresa_id);
  bool lead_belongs_to_empresa(const models::Lead* lead, const std::string& empresa_id);
  std::shared_ptr<models::Lead> get_company_lead(long long lead_id, const std::string& empresa_id);

  // ---- Company searches and their schedule (company_searches.cpp) -----------------------
  // Ordered by activo, then updated_at, then id, all descending.
  std::vector<std::shared_ptr<models::CompanySearchConfig>> list_company_searches(bool active_only = false);
  std::vector<std::shared_ptr<models::CompanySearchConfig>> list_company_searches_for_empresa(
      const std::string& empresa_id, bool active_only = false);
  std::shared_ptr<models::CompanySearchConfig> get_company_search(long long search_id);
  std::shared_ptr<models::CompanySearchConfig> get_company_search_for_empresa(long long search_id,
                                                                              const std::string& empresa_id);
  // Newest first; at most `limit` when given.
  std::vector<std::shared_ptr<models::SearchJob>> list_jobs_for_company_search(long long search_id,
                                                                               std::optional<int> limit = {});
  // Stores the local copy of a search the bridge sent. Throws std::runtime_error
  // "Programacion remota invalida" or "La programacion no pertenece a esta empresa".
  std::shared_ptr<models::CompanySearchConfig> upsert_bridge_company_search(const std::string& empresa_id,
                                                                            const nlohmann::json& payload);
  // Distinct cities (by city key) in list order, first written form kept.
  std::vector<std::string> expand_company_search_cities(const models::CompanySearchConfig& search);
  std::set<std::string> covered_company_search_city_keys(const models::CompanySearchConfig& search);
  std::vector<std::string> pending_company_search_cities(const models::CompanySearchConfig& search);
  // Times are the local wall clock; `now`/`base` default to local now.
  static bool is_company_search_due(const models::CompanySearchConfig& search, std::optional<db::DateTime> now = {});
  static std::optional<db::DateTime> next_company_search_run(const models::CompanySearchConfig& search,
                                                             std::optional<db::DateTime> base = {});
  std::vector<std::shared_ptr<models::CompanySearchConfig>> due_company_searches(
      std::optional<db::DateTime> now = {});
  // Cities one run may take; absent when there are no cities.
  static std::optional<int> _resolve_company_search_city_limit(const models::CompanySearchConfig& search,
                                                               int total_cities, std::optional<int> requested);

  // ---- Company search summary and insight (company_summary.cpp) -------------------------
  CompanySearchSummary company_search_summary(const models::CompanySearchConfig& search);
  CompanySearchOverview company_search_overview(const models::CompanySearchConfig& search);
  static std::string _company_search_insight(const CompanySearchSummary& summary);

  // ---- Company workspace hooks (no-ops for operator jobs) ------------------------------
  void _sync_company_search_job_state(models::SearchJob& job);
  void _sync_company_daily_job_state(models::SearchJob& job);
  void _touch_company_lead_action(models::SearchJob& job, long long lead_id);
  // Gives the job a bridge entry in its source_meta_json (an object, other keys
  // kept): `url`, the token sealed, and a new random client job key, replacing
  // an earlier entry; commits and returns the key. For jobs started from the
  // company workspace in bridge mode.
  std::string _attach_remote_bridge_entry(models::SearchJob& job, const std::string& url, const std::string& token);
  // Uploads a job that ended completed or failed and carries a bridge entry in its
  // source_meta_json, with its leads, to the CRM; records the outcome as a
  // "sync_seguro" or "sync_seguro_error" event and commits. Never throws: a failed
  // upload is rolled back, noted and not retried.
  void _sync_remote_bridge_job(models::SearchJob& job);

 private:
  bool should_retry_read(const db::DatabaseError& error, int attempt, int attempts);
  void pause_between_attempts(double delay_seconds);
  bool is_shared_platform_domain(const std::string& domain) const;
  // The condition "city equals the lower-cased parameter, lower-cased by the database".
  std::string city_equals();
  std::shared_ptr<models::Lead> newest_other_lead(const std::string& column, const std::string& value,
                                                  long long current_job_id);

  // Steps of the sweep (runner.cpp).
  struct Sweep;
  void sweep(Sweep& run);
  bool sweep_keyword(Sweep& run, size_t index);
  bool sweep_subzone(Sweep& run, size_t index);
  struct SweepSource;
  std::vector<SweepSource> sweep_sources(Sweep& run, const std::string& keyword, const std::string& label, int target);
  // Records a failure on the job (after dropping the failed step's changes):
  // status "failed" with `message` and its "error" event, what `note` adds, a
  // save, then the company and bridge hooks. False when the job is gone.
  bool record_failure(Sweep& run, const std::string& message, const std::function<void(models::SearchJob&)>& note = {});
  std::shared_ptr<models::SearchJob> reload_job(long long job_id);

  db::UnitOfWork& db_;
  util::Clock& clock_;
  std::vector<std::string> shared_domains_;
  LeadSourcesFactory lead_sources_factory_;
  struct EventCache;
  std::shared_ptr<EventCache> event_cache_;
};

// What the worker entry runs with; the defaults are the production ones.
struct WorkerOptions {
  // The real source clients when empty.
  LeadSourcesFactory lead_sources;
  // The clock of the retry pauses; the system clock when null.
  util::Clock* clock = nullptr;
  // Where logs/worker_errors.log goes; config::base_dir() when empty.
  std::filesystem::path base_dir;
};

// The worker pool's task for one job: runs the job on a unit of work of its own
// (on the process engine). On failure, appends the error and its stack trace to
// logs/worker_errors.log under the base directory and passes the error on.
void process_job_in_worker(long long job_id);
void process_job_in_worker(long long job_id, const WorkerOptions& options);

// Token sort ratio on 0..100: tokens sorted and joined, normalized Indel similarity.
double token_sort_ratio(const std::string& left, const std::string& right);

}  // namespace glants::jobs
