// The front's operations: each one is its part's (service.h names the parts).
#include "app/services/jobs/service.h"

#include <nlohmann/json.hpp>

namespace glants::services::jobs {

// Passing ServiceOptions{} explicitly selects the three-argument constructor, so the context is
// built in one place and a new default in ServiceOptions reaches both forms.
SearchJobService::SearchJobService(storage::UnitOfWork& db, util::Clock& clock)
    : SearchJobService(db, ServiceOptions{}, clock) {}

// The options arrive by value and are moved into the context: a temporary is not copied again, and
// a caller's named object stays as it was. db and clock go in as references, so the context does
// not extend their lifetime.
SearchJobService::SearchJobService(storage::UnitOfWork& db, ServiceOptions options, util::Clock& clock)
    : context_(std::make_unique<JobContext>(db, std::move(options), clock)) {}

// The JobStore is a temporary: it is built over the shared context, does one call and is destroyed
// when the return statement ends, after the result has been formed. Whatever a part must remember
// between two calls therefore has to live in the JobContext, not in the part's own fields. The
// other forwarders that name *context_ follow the same pattern. The payload is moved because this
// by-value copy is not used again.
std::shared_ptr<models::SearchJob> SearchJobService::create_job(models::schemas::SearchJobCreate payload) {
  return JobStore(*context_).create_job(std::move(payload));
}

std::vector<std::shared_ptr<models::SearchJob>> SearchJobService::list_jobs() {
  return JobStore(*context_).list_jobs();
}

std::shared_ptr<models::SearchJob> SearchJobService::get_job(long long job_id) {
  return JobStore(*context_).get_job(job_id);
}

// The job is named by id, so the returned pointer is what carries the outcome; nothing in this
// forwarder refreshes a SearchJob the caller fetched earlier.
std::shared_ptr<models::SearchJob> SearchJobService::cancel_job(long long job_id) {
  return JobStore(*context_).cancel_job(job_id);
}

std::shared_ptr<models::SearchJob> SearchJobService::resume_job(long long job_id) {
  return JobStore(*context_).resume_job(job_id);
}

long long SearchJobService::queued_job_count() { return JobStore(*context_).queued_job_count(); }

// Nothing is returned and nothing is caught here, so an exception from the part reaches the caller
// unchanged. The same holds for the other forwarders: none of them has a try block or translates
// an error.
void SearchJobService::ensure_queue_room(long long new_jobs) { JobStore(*context_).ensure_queue_room(new_jobs); }

std::vector<std::shared_ptr<models::Lead>> SearchJobService::list_leads(const LeadFilters& filters) {
  return LeadReview(*context_).list_leads(filters);
}

std::vector<storage::ResultRow> SearchJobService::list_lead_columns(const LeadFilters& filters,
                                                                    const std::string& columns) {
  return LeadReview(*context_).list_lead_columns(filters, columns);
}

// An empty after_id stays empty on the way down instead of turning into 0, so "no id given" and an
// actual id remain distinct arguments.
LeadPage SearchJobService::list_lead_page(const LeadFilters& filters, std::optional<long long> after_id, int limit) {
  return LeadReview(*context_).list_lead_page(filters, after_id, limit);
}

long long SearchJobService::count_leads(const LeadFilters& filters) {
  return LeadReview(*context_).count_leads(filters);
}

// max_points and grid are both int, so swapping them compiles without a warning; keep this order
// in step with LeadReview's. An empty area is passed on as empty, not replaced with a default
// rectangle.
LeadMapData SearchJobService::lead_map_data(const LeadFilters& filters, const std::optional<MapArea>& area,
                                            int max_points, int grid) {
  return LeadReview(*context_).lead_map_data(filters, area, max_points, grid);
}

std::shared_ptr<models::Lead> SearchJobService::get_lead(long long lead_id) {
  return LeadReview(*context_).get_lead(lead_id);
}

std::vector<std::shared_ptr<models::Lead>> SearchJobService::recent_leads(long long job_id, int limit) {
  return LeadReview(*context_).recent_leads(job_id, limit);
}

// The group key comes before the job id here, while group_primary_leads takes the job id first and
// its keys second.
std::vector<std::shared_ptr<models::Lead>> SearchJobService::group_leads(const std::string& duplicate_group_key,
                                                                         long long job_id) {
  return LeadReview(*context_).group_leads(duplicate_group_key, job_id);
}

std::vector<DuplicateGroup> SearchJobService::duplicate_groups(long long job_id) {
  return LeadReview(*context_).duplicate_groups(job_id);
}

// The overload is chosen by the number of arguments: duplicate_groups(7) takes the form above, and
// duplicate_groups(7, 40, 20) arrives here with offset 40 and limit 20. A call with two arguments
// matches neither form.
std::vector<DuplicateGroup> SearchJobService::duplicate_groups(long long job_id, long long offset, int limit) {
  return LeadReview(*context_).duplicate_groups(job_id, offset, limit);
}

std::vector<std::string> SearchJobService::distinct_cities(std::optional<long long> job_id) {
  return LeadReview(*context_).distinct_cities(job_id);
}

std::vector<std::string> SearchJobService::distinct_categories(std::optional<long long> job_id) {
  return LeadReview(*context_).distinct_categories(job_id);
}

LeadMetrics SearchJobService::lead_metrics(const LeadFilters& filters) {
  return LeadReview(*context_).lead_metrics(filters);
}

std::vector<NamedCount> SearchJobService::top_cities(int limit) { return LeadReview(*context_).top_cities(limit); }

std::vector<NamedCount> SearchJobService::top_categories(int limit) {
  return LeadReview(*context_).top_categories(limit);
}

// The lead is a mutable reference, so the part works on the caller's own object, which must stay
// alive for the whole call. Absent notes and an empty notes string are passed on as two different
// values.
std::shared_ptr<models::Lead> SearchJobService::update_review_status(models::Lead& lead, const std::string& status,
                                                                     const std::optional<std::string>& notes) {
  return LeadReview(*context_).update_review_status(lead, status, notes);
}

int SearchJobService::approve_recent_with_phone(long long job_id, int limit) {
  return LeadReview(*context_).approve_recent_with_phone(job_id, limit);
}

int SearchJobService::approve_all_with_phone(long long job_id) {
  return LeadReview(*context_).approve_all_with_phone(job_id);
}

// The filters alone decide which leads are touched: no separate job id narrows the set, as it does
// in the two approvals above.
int SearchJobService::approve_filtered_with_phone(const LeadFilters& filters) {
  return LeadReview(*context_).approve_filtered_with_phone(filters);
}

std::shared_ptr<models::Lead> SearchJobService::merge_group_into_primary(long long primary_lead_id) {
  return GroupMerge(*context_).merge_group_into_primary(primary_lead_id);
}

// The whole export comes back as one string, so its memory grows with the number of leads written.
// write_leads_csv hands its output to a sink and write_leads_xlsx takes a file path instead.
std::string SearchJobService::export_leads_csv(long long job_id, const LeadFilters& filters) {
  return JobExport(*context_).export_leads_csv(job_id, filters);
}

// The sink is borrowed by reference and the front keeps no copy of it, so it and anything it
// captures by reference must outlive this call.
void SearchJobService::write_leads_csv(long long job_id, const LeadFilters& filters, const ExportSink& write) {
  JobExport(*context_).write_leads_csv(job_id, filters, write);
}

void SearchJobService::write_leads_xlsx(long long job_id, const LeadFilters& filters,
                                        const std::filesystem::path& path) {
  JobExport(*context_).write_leads_xlsx(job_id, filters, path);
}

// The argument is const, so the caller reads the outcome from the returned job. The runner is
// built from the context at this moment, which is why a lead-sources factory set just before this
// call takes part in it.
std::shared_ptr<models::SearchJob> SearchJobService::run_job_sync(const models::SearchJob& job) {
  return SweepRunner(*context_).run_job_sync(job);
}

std::vector<long long> SearchJobService::recover_interrupted_jobs() {
  return SweepRunner(*context_).recover_interrupted_jobs();
}

// The services::jobs:: qualifier is essential. Inside the class an unqualified
// completed_subzone_keys(job) finds this member first, hiding the free function of the same name,
// and the method would call itself without end. The other forwarders to free functions are
// qualified for the same reason.
std::set<std::string> SearchJobService::completed_subzone_keys(const models::SearchJob& job) {
  return services::jobs::completed_subzone_keys(job);
}

LiveMetrics SearchJobService::job_live_metrics(long long job_id) {
  return JobTelemetry(*context_).job_live_metrics(job_id);
}

LiveMetrics SearchJobService::job_lead_counts(long long job_id) { return JobTelemetry(*context_).job_lead_counts(job_id); }

std::vector<ScanEvent> SearchJobService::recent_scan_events(const models::SearchJob& job, int limit) {
  return services::jobs::recent_scan_events(job, limit);
}

std::vector<MapPoint> SearchJobService::job_map_points(long long job_id, int limit) {
  return JobTelemetry(*context_).job_map_points(job_id, limit);
}

std::map<std::string, std::shared_ptr<models::Lead>> SearchJobService::group_primary_leads(long long job_id) {
  return JobTelemetry(*context_).group_primary_leads(job_id);
}

// The result is a std::map, so it holds one lead per group key and iterates in key order, not in
// the order of `keys`. Look keys up with find: operator[] would insert a null pointer for a
// missing one.
std::map<std::string, std::shared_ptr<models::Lead>> SearchJobService::group_primary_leads(
    long long job_id, const std::vector<std::string>& keys) {
  return JobTelemetry(*context_).group_primary_leads(job_id, keys);
}

// Centres are tried in plan order and the first match wins, with its label returned as the plan
// spells it. For "Zona NORESTE 3/9" the message is lower-cased, "centro" and "norte" are not
// found, and "noreste" matches between two spaces.
std::optional<std::string> SearchJobService::infer_current_scan_label(
    const std::optional<std::string>& progress_message, const std::vector<SearchCenter>& centers) {
  return services::jobs::infer_current_scan_label(progress_message, centers);
}

// ordered_json keeps object members in insertion order, where plain nlohmann::json sorts them by
// key. Reading and saving both use it, so the order is not lost at this boundary.
nlohmann::ordered_json SearchJobService::get_demo_preferences() {
  return HomeSummary(*context_).get_demo_preferences();
}

void SearchJobService::save_demo_preferences(const nlohmann::ordered_json& preferences) {
  HomeSummary(*context_).save_demo_preferences(preferences);
}

HomeCounts SearchJobService::home_counts() { return HomeSummary(*context_).home_counts(); }

// An empty optional is a normal return value here, so the caller must test the result before
// reading the pairs.
std::optional<TextPairs> SearchJobService::authenticate_company_admin(const std::string& email,
                                                                      const std::string& password) {
  return CompanyAuth(*context_).authenticate_company_admin(email, password);
}

// Both ids are strings, so a swapped pair still compiles; the user comes first and the company
// second.
bool SearchJobService::company_admin_still_holds(const std::string& user_id, const std::string& empresa_id) {
  return CompanyAuth(*context_).company_admin_still_holds(user_id, empresa_id);
}

// One entry at most can exist per id, so repeated ids collapse and the result may be smaller than
// the list passed in. Code that pairs names with ids should look them up, not rely on position.
std::map<std::string, std::string> SearchJobService::company_names_map(const std::vector<std::string>& company_ids) {
  return CompanyAuth(*context_).company_names_map(company_ids);
}

// The job is a raw pointer that is only borrowed, and it is forwarded without a null test; how
// null is answered is decided in CompanyAuth. The lead check below works the same way.
bool SearchJobService::job_belongs_to_empresa(const models::SearchJob* job, const std::string& empresa_id) {
  return CompanyAuth(*context_).job_belongs_to_empresa(job, empresa_id);
}

std::shared_ptr<models::SearchJob> SearchJobService::get_company_job(long long job_id, const std::string& empresa_id) {
  return CompanyAuth(*context_).get_company_job(job_id, empresa_id);
}

bool SearchJobService::lead_belongs_to_empresa(const models::Lead* lead, const std::string& empresa_id) {
  return CompanyAuth(*context_).lead_belongs_to_empresa(lead, empresa_id);
}

std::shared_ptr<models::Lead> SearchJobService::get_company_lead(long long lead_id, const std::string& empresa_id) {
  return CompanyAuth(*context_).get_company_lead(lead_id, empresa_id);
}

std::vector<std::shared_ptr<models::CompanySearchConfig>> SearchJobService::list_company_searches(bool active_only) {
  return CompanySearches(*context_).list_company_searches(active_only);
}

std::vector<std::shared_ptr<models::CompanySearchConfig>> SearchJobService::list_company_searches_for_empresa(
    const std::string& empresa_id, bool active_only) {
  return CompanySearches(*context_).list_company_searches_for_empresa(empresa_id, active_only);
}

std::shared_ptr<models::CompanySearchConfig> SearchJobService::get_company_search(long long search_id) {
  return CompanySearches(*context_).get_company_search(search_id);
}

std::shared_ptr<models::CompanySearchConfig> SearchJobService::get_company_search_for_empresa(
    long long search_id, const std::string& empresa_id) {
  return CompanySearches(*context_).get_company_search_for_empresa(search_id, empresa_id);
}

// An empty limit is passed on as "none given", which is not the same argument as a limit of 0.
std::vector<std::shared_ptr<models::SearchJob>> SearchJobService::list_jobs_for_company_search(
    long long search_id, std::optional<int> limit) {
  return CompanySearches(*context_).list_jobs_for_company_search(search_id, limit);
}

std::shared_ptr<models::CompanySearchConfig> SearchJobService::upsert_bridge_company_search(
    const std::string& empresa_id, const nlohmann::json& payload) {
  return CompanySearches(*context_).upsert_bridge_company_search(empresa_id, payload);
}

std::vector<std::string> SearchJobService::expand_company_search_cities(const models::CompanySearchConfig& search) {
  return CompanySearches(*context_).expand_company_search_cities(search);
}

// A set gives each key once and in sorted order, while the expanded and pending lists are vectors
// whose order is chosen by the part.
std::set<std::string> SearchJobService::covered_company_search_city_keys(const models::CompanySearchConfig& search) {
  return CompanySearches(*context_).covered_company_search_city_keys(search);
}

std::vector<std::string> SearchJobService::pending_company_search_cities(const models::CompanySearchConfig& search) {
  return CompanySearches(*context_).pending_company_search_cities(search);
}

// As a static member this has no context and cannot consult the service's clock; an empty `now`
// goes to the free function as it is.
bool SearchJobService::is_company_search_due(const models::CompanySearchConfig& search,
                                             std::optional<storage::DateTime> now) {
  return services::jobs::is_company_search_due(search, now);
}

std::optional<storage::DateTime> SearchJobService::next_company_search_run(const models::CompanySearchConfig& search,
                                                                      std::optional<storage::DateTime> base) {
  return services::jobs::next_company_search_run(search, base);
}

std::vector<std::shared_ptr<models::CompanySearchConfig>> SearchJobService::due_company_searches(
    std::optional<storage::DateTime> now) {
  return CompanySearches(*context_).due_company_searches(now);
}

// A plain int converts to std::optional<int>, so two swapped int arguments would compile: the
// total comes first, the request second. The result can itself be empty, which callers must keep
// apart from 0.
std::optional<int> SearchJobService::resolve_company_search_city_limit(const models::CompanySearchConfig& search,
                                                                       int total_cities, std::optional<int> requested) {
  return services::jobs::resolve_company_search_city_limit(search, total_cities, requested);
}

CompanySearchRunShape SearchJobService::company_search_run_shape(const models::CompanySearchConfig& search) {
  return services::jobs::company_search_run_shape(search);
}

std::string SearchJobService::company_search_time_of_day(const models::CompanySearchConfig& search) {
  return services::jobs::company_search_time_of_day(search);
}

// Unlike the schedule helpers above, this needs the shared context, so it cannot be static.
CompanySearchSummary SearchJobService::company_search_summary(const models::CompanySearchConfig& search) {
  return CompanySummary(*context_).company_search_summary(search);
}

CompanySearchOverview SearchJobService::company_search_overview(const models::CompanySearchConfig& search) {
  return CompanySummary(*context_).company_search_overview(search);
}

// The search is passed as a mutable reference, so a caller cannot hand over a const or temporary
// configuration.
std::shared_ptr<models::SearchJob> SearchJobService::create_job_from_company_search(models::CompanySearchConfig& search,
                                                                                    const std::string& city_name) {
  return CompanyRuns(*context_).create_job_from_company_search(search, city_name);
}

// The result is returned by value, and `partial` is forwarded as a second, optional destination
// owned by the caller. It must stay valid until the call ends, also when the call ends in an
// exception.
CompanyEnqueueResult SearchJobService::enqueue_company_search(long long search_id, std::optional<int> city_limit,
                                                              CompanyEnqueueResult* partial) {
  return CompanyRuns(*context_).enqueue_company_search(search_id, city_limit, partial);
}

// Both limits have the same type, so swapping them compiles: run_due_company_searches(5, 2) means
// a city limit of 5 and a search limit of 2. To give only the second, pass std::nullopt first.
std::vector<CompanyEnqueueResult> SearchJobService::run_due_company_searches(std::optional<int> city_limit,
                                                                             std::optional<int> search_limit) {
  return CompanyRuns(*context_).run_due_company_searches(city_limit, search_limit);
}

// url and token are both strings, so their order is not checked by the compiler.
std::string SearchJobService::attach_remote_bridge_entry(models::SearchJob& job, const std::string& url,
                                                         const std::string& token) {
  return BridgeSync(*context_).attach_remote_bridge_entry(job, url, token);
}

}  // namespace glants::services::jobs
