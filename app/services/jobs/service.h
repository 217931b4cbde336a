/*
 * Gives callers one object through which to reach the job, lead, export and company operations,
 * while the work stays in smaller parts. A call that needs stored state builds a short-lived part
 * over the shared context, forwards its arguments and returns the part's result; the static calls
 * skip the context and work from their arguments alone. The context is the front's only data
 * member, so whatever one call leaves for the next passes through it or through the unit of work.
 * A service built without lead sources must be given a factory before it runs a job.
 */
#pragma once
// SearchJobService: the front of every job operation over one unit of work; it
// is built per request or per worker job and used by one thread. Each operation
// forwards to the part that holds it, whose header states its contract:
//   job_store.h (lifecycle.cpp, queue_bound.cpp)   sweep_runner.h (runner.cpp)    candidate_builder.h (candidates.cpp)
//   lead_store.h (storage.cpp)    lead_bank.h (bank.cpp, bank_city_leads.*)    job_telemetry.h (telemetry.cpp)
//   lead_review.h (review.cpp, lead_pages.cpp, bank_summary.cpp)    group_merge.h (merge.cpp)    home.h (home.cpp)
//   job_export.h (export.cpp, export_xlsx.cpp, export_rows.*)    company_auth.h    company_searches.h
//   company_summary.h    company_runs.h (company_execution.cpp)    company_hooks.h    bridge_sync.h
// Pure steps are free functions: search_plan.h, subzones.h, company_schedule.h, php_password.h, name_similarity.h.
// The parts share one JobContext (job_context.h): unit of work, clock, options and caches.

#include "app/services/jobs/bridge_sync.h"
#include "app/services/jobs/company_auth.h"
#include "app/services/jobs/company_runs.h"
#include "app/services/jobs/company_searches.h"
#include "app/services/jobs/company_summary.h"
#include "app/services/jobs/group_merge.h"
#include "app/services/jobs/home.h"
#include "app/services/jobs/job_export.h"
#include "app/services/jobs/job_store.h"
#include "app/services/jobs/job_telemetry.h"
#include "app/services/jobs/lead_bank.h"
#include "app/services/jobs/name_similarity.h"
#include "app/services/jobs/search_plan.h"
#include "app/services/jobs/subzones.h"
#include "app/services/jobs/sweep_runner.h"

namespace glants::services::jobs {

// The unique_ptr member makes the service movable but not copyable. A move hands over the same
// JobContext, and the source is left with a null context_, so none of its non-static operations
// may be called afterwards. The inline accessors dereference the context, so the header needs the
// full JobContext type, not just a forward declaration.
class SearchJobService {
 public:
  // `clock` serves the retry pauses. Neither `db` nor `clock` is owned; both
  // must outlive the service. The first form takes the default options (no
  // lead sources: it cannot sweep).
  explicit SearchJobService(storage::UnitOfWork& db, util::Clock& clock = util::system_clock());
  // The form for a caller that runs jobs, since the lead sources travel in the options. A service
  // built with the other form can still receive them through set_lead_sources_factory.
  SearchJobService(storage::UnitOfWork& db, ServiceOptions options, util::Clock& clock = util::system_clock());

  // This is the same unit of work the parts use, so work done through it and through the
  // operations below shares one session. The reference must not be kept beyond the life of the
  // unit of work itself.
  storage::UnitOfWork& db() { return context_->db; }
  util::Clock& clock() { return context_->clock; }
  // The state the parts share, for a caller that uses a part on its own.
  JobContext& context() { return *context_; }

  // job_store.h
  std::shared_ptr<models::SearchJob> create_job(models::schemas::SearchJobCreate payload);
  std::vector<std::shared_ptr<models::SearchJob>> list_jobs();
  std::shared_ptr<models::SearchJob> get_job(long long job_id);
  std::shared_ptr<models::SearchJob> cancel_job(long long job_id);
  std::shared_ptr<models::SearchJob> resume_job(long long job_id);
  long long queued_job_count();
  // The default asks for room for a single job; a caller about to add several passes the full
  // number, so ensure_queue_room(5) makes one check for five instead of five checks for one.
  void ensure_queue_room(long long new_jobs = 1);

  // lead_review.h
  std::vector<std::shared_ptr<models::Lead>> list_leads(const LeadFilters& filters);
  std::vector<storage::ResultRow> list_lead_columns(const LeadFilters& filters, const std::string& columns);
  // after_id has no default, so a caller without an id must write std::nullopt explicitly.
  LeadPage list_lead_page(const LeadFilters& filters, std::optional<long long> after_id, int limit);
  long long count_leads(const LeadFilters& filters);
  LeadMapData lead_map_data(const LeadFilters& filters, const std::optional<MapArea>& area, int max_points, int grid);
  std::shared_ptr<models::Lead> get_lead(long long lead_id);
  std::vector<std::shared_ptr<models::Lead>> recent_leads(long long job_id, int limit);
  std::vector<std::shared_ptr<models::Lead>> group_leads(const std::string& duplicate_group_key, long long job_id);
  std::vector<DuplicateGroup> duplicate_groups(long long job_id);
  std::vector<DuplicateGroup> duplicate_groups(long long job_id, long long offset, int limit);
  // Left out, job_id is an empty optional and not 0, so the part can tell a call without a job
  // from one that names a job.
  std::vector<std::string> distinct_cities(std::optional<long long> job_id = std::nullopt);
  std::vector<std::string> distinct_categories(std::optional<long long> job_id = std::nullopt);
  LeadMetrics lead_metrics(const LeadFilters& filters);
  std::vector<NamedCount> top_cities(int limit = 6);
  std::vector<NamedCount> top_categories(int limit = 6);
  std::shared_ptr<models::Lead> update_review_status(models::Lead& lead, const std::string& status,
                                                     const std::optional<std::string>& notes);
  // Defaults are stated only in this header, and the definitions in service.cpp take what they are
  // given: approve_recent_with_phone(7) reaches LeadReview as (7, 16). Callers compile the value
  // in, so they must be rebuilt when it changes.
  int approve_recent_with_phone(long long job_id, int limit = 16);
  int approve_all_with_phone(long long job_id);
  int approve_filtered_with_phone(const LeadFilters& filters);

  // group_merge.h, job_export.h
  std::shared_ptr<models::Lead> merge_group_into_primary(long long primary_lead_id);
  // Qualified so that the free function is called; the bare name would find this member again and
  // recurse.
  static bool is_absorbed(const models::Lead& lead) { return services::jobs::is_absorbed(lead); }
  using ExportSink = JobExport::ExportSink;
  // The default is a value-initialised LeadFilters that lives until the call ends. The two writers
  // below cannot offer it, because a required parameter follows their filters.
  std::string export_leads_csv(long long job_id, const LeadFilters& filters = {});
  void write_leads_csv(long long job_id, const LeadFilters& filters, const ExportSink& write);
  void write_leads_xlsx(long long job_id, const LeadFilters& filters, const std::filesystem::path& path);

  // sweep_runner.h; the lead sources replaced for test suites and benchmarks
  void set_lead_sources_factory(LeadSourcesFactory factory) { context_->options.lead_sources = std::move(factory); }
  // Set the lead-sources factory before this call. It is stored in the shared options, so it stays
  // in force for later runs of the same service until it is replaced.
  std::shared_ptr<models::SearchJob> run_job_sync(const models::SearchJob& job);
  std::vector<long long> recover_interrupted_jobs();
  // Static, like the other operations that read only their arguments:
  // SearchJobService::completed_subzone_keys(job) works without a service or a unit of work.
  static std::set<std::string> completed_subzone_keys(const models::SearchJob& job);

  // job_telemetry.h, search_plan.h
  static SearchPlan get_search_plan_preview(const models::SearchJob& job) { return search_plan_of(job); }
  LiveMetrics job_live_metrics(long long job_id);
  LiveMetrics job_lead_counts(long long job_id);
  static std::vector<ScanEvent> recent_scan_events(const models::SearchJob& job, int limit);
  std::vector<MapPoint> job_map_points(long long job_id, int limit);
  std::map<std::string, std::shared_ptr<models::Lead>> group_primary_leads(long long job_id);
  // An empty `keys` vector still selects this overload; it does not fall back to the form without
  // keys.
  std::map<std::string, std::shared_ptr<models::Lead>> group_primary_leads(long long job_id,
                                                                           const std::vector<std::string>& keys);
  // `centers` should come from the plan of the same job, in plan order, as get_search_plan_preview
  // returns it: labels are compared only with the centres passed in, and the first match is
  // returned.
  static std::optional<std::string> infer_current_scan_label(const std::optional<std::string>& progress_message,
                                                             const std::vector<SearchCenter>& centers);

  // home.h
  nlohmann::ordered_json get_demo_preferences();
  void save_demo_preferences(const nlohmann::ordered_json& preferences);
  HomeCounts home_counts();

  // company_auth.h
  std::optional<TextPairs> authenticate_company_admin(const std::string& email, const std::string& password);
  bool company_admin_still_holds(const std::string& user_id, const std::string& empresa_id);
  std::map<std::string, std::string> company_names_map(const std::vector<std::string>& company_ids);
  // Takes a pointer so that the result of a lookup can be passed with .get(); ownership stays with
  // the caller.
  bool job_belongs_to_empresa(const models::SearchJob* job, const std::string& empresa_id);
  std::shared_ptr<models::SearchJob> get_company_job(long long job_id, const std::string& empresa_id);
  bool lead_belongs_to_empresa(const models::Lead* lead, const std::string& empresa_id);
  std::shared_ptr<models::Lead> get_company_lead(long long lead_id, const std::string& empresa_id);

  // company_searches.h, company_schedule.h
  std::vector<std::shared_ptr<models::CompanySearchConfig>> list_company_searches(bool active_only = false);
  std::vector<std::shared_ptr<models::CompanySearchConfig>> list_company_searches_for_empresa(
      const std::string& empresa_id, bool active_only = false);
  std::shared_ptr<models::CompanySearchConfig> get_company_search(long long search_id);
  std::shared_ptr<models::CompanySearchConfig> get_company_search_for_empresa(long long search_id,
                                                                              const std::string& empresa_id);
  // The `{}` default is an empty optional, not a limit of 0; the other optional limits and times
  // declared with `{}` read the same way.
  std::vector<std::shared_ptr<models::SearchJob>> list_jobs_for_company_search(long long search_id,
                                                                               std::optional<int> limit = {});
  std::shared_ptr<models::CompanySearchConfig> upsert_bridge_company_search(const std::string& empresa_id,
                                                                            const nlohmann::json& payload);
  std::vector<std::string> expand_company_search_cities(const models::CompanySearchConfig& search);
  std::set<std::string> covered_company_search_city_keys(const models::CompanySearchConfig& search);
  std::vector<std::string> pending_company_search_cities(const models::CompanySearchConfig& search);
  static bool is_company_search_due(const models::CompanySearchConfig& search,
                                    std::optional<storage::DateTime> now = {});
  static std::optional<storage::DateTime> next_company_search_run(const models::CompanySearchConfig& search,
                                                             std::optional<storage::DateTime> base = {});
  // Not static, unlike is_company_search_due: that one judges a single search from its arguments,
  // while this one takes no search and has to get its candidates through the context.
  std::vector<std::shared_ptr<models::CompanySearchConfig>> due_company_searches(
      std::optional<storage::DateTime> now = {});
  static std::optional<int> resolve_company_search_city_limit(const models::CompanySearchConfig& search,
                                                              int total_cities, std::optional<int> requested);
  static CompanySearchRunShape company_search_run_shape(const models::CompanySearchConfig& search);
  static std::string company_search_time_of_day(const models::CompanySearchConfig& search);

  // company_summary.h, company_runs.h, bridge_sync.h
  CompanySearchSummary company_search_summary(const models::CompanySearchConfig& search);
  CompanySearchOverview company_search_overview(const models::CompanySearchConfig& search);
  std::shared_ptr<models::SearchJob> create_job_from_company_search(models::CompanySearchConfig& search,
                                                                    const std::string& city_name);
  // Callers that need only the return value leave `partial` null. One that passes a pointer keeps
  // ownership of the object and should give each call its own, so that results do not mix.
  CompanyEnqueueResult enqueue_company_search(long long search_id, std::optional<int> city_limit = {},
                                              CompanyEnqueueResult* partial = nullptr);
  std::vector<CompanyEnqueueResult> run_due_company_searches(std::optional<int> city_limit = {},
                                                             std::optional<int> search_limit = {});
  // The job is a mutable reference and must be a live object of the caller's; the text that comes
  // back is a separate string, independent of the job's lifetime.
  std::string attach_remote_bridge_entry(models::SearchJob& job, const std::string& url, const std::string& token);

 private:
  // Held apart so that the parts' borrowed reference survives a move of the front.
  std::unique_ptr<JobContext> context_;
};

}  // namespace glants::services::jobs
