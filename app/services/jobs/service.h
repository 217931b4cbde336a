#pragma once
// SearchJobService: every job operation of the system over one unit of work.
// A service object is built per request or per worker job and used by one
// thread. Its operations are split by concern across app/services/jobs/*.cpp:
// lifecycle.cpp (creation, cancel, resume, scan events, retries), storage.cpp
// (lead identity and storage), bank.cpp (historical duplicates and the shared
// bank), company_hooks.cpp (the company workspace's hooks on job state),
// bridge_sync.cpp (the bridge entry of a job and the upload of a finished
// bridge job to the CRM), telemetry.cpp (the search plan and the live figures
// of the job pages), queue_bound.cpp (the bound on queued jobs), home.cpp (the
// remembered job form and the home page's counts).

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


#include "app/storage/errors.h"
#include "app/storage/retry.h"
#include "app/storage/unit_of_work.h"
#include "app/models/models.h"
#include "app/models/schemas.h"
#include "app/services/jobs/candidate.h"
#include "app/services/jobs/company_types.h"
#include "app/services/jobs/service_options.h"
#include "app/util/clock.h"
#include "app/util/stop.h"

namespace glants::services {
struct PABusiness;
struct GoogleMapsWebBusiness;
}  // namespace glants::services
namespace glants::overpass_osm {
struct OSMBusiness;
}

namespace glants::jobs {

class CityLeadsCache;  // app/services/jobs/bank_city_leads.h
class EmailChecks;     // app/services/jobs/email_checks.h

// One centre of a job's search plan: "centro", a compass word, or a compass
// word followed by " exterior".
struct SearchCenter {
  double latitude = 0;
  double longitude = 0;
  std::string label;
};

// The centres that cover a job's circle, in plan order, and the radius each covers.
struct SearchPlan {
  std::vector<SearchCenter> centers;
  int sector_radius_meters = 0;
};

// The figures the job pages show while a job runs.
struct LiveMetrics {
  long long total = 0;
  long long new_count = 0;          // duplicate_scope other than "historical" (or none)
  long long historical_count = 0;
  long long approved_count = 0;
  long long discarded_count = 0;
  long long pending_count = 0;
  long long with_phone_count = 0;   // non-empty normalized_phone
  long long pending_with_phone_count = 0;             // what approve_all_with_phone approves
  long long historical_pending_with_phone_count = 0;  // of those, the ones "only new" lists hide
  long long subzones_completed = 0; // distinct finished (keyword, label) pairs
  long long subzones_total = 0;     // plan centres × keywords; 0 without coordinates
};

// A lead as the job map draws it: only the columns the map shows, read
// without loading whole rows (the live panel asks for 250 every 2 s).
struct MapPoint {
  long long id = 0;
  std::string name;
  std::optional<std::string> city;
  std::optional<std::string> category_group;  // the group, or the category text when there is none
  std::optional<std::string> phone;
  double latitude = 0;
  double longitude = 0;
  std::string review_status;
};

// One entry of a job's scan event feed.
struct ScanEvent {
  std::string type;
  std::string message;
  std::optional<std::string> label;
  std::optional<std::string> keyword;
  std::string created_at;
};

// The counts at the top of the home page.
struct HomeCounts {
  long long jobs = 0;
  long long pending = 0;    // leads of all jobs by review_status
  long long approved = 0;
  long long discarded = 0;
  long long scheduled = 0;  // saved company searches, active or not
};

// Most jobs that may wait in "queued" at once; a new job beyond it is refused.
inline constexpr long long kMaxQueuedJobs = 500;

// A new job refused because too many jobs are already queued; the message is
// the one the user reads.
class JobQueueFullError : public std::runtime_error {
 public:
  JobQueueFullError();
};

// A merge refused because its primary was itself folded into another lead; the
// message is the one the user reads.
class MergeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends a sweep once the process is stopping (ServiceOptions::stop): at one of
// its checks, or in the source request or pause it is in. Nothing is saved on
// the way out, so the job's row keeps what was saved last ("running" for a
// running job).
using JobInterrupted = util::StopRequested;

// A lead of another job that a candidate repeats.
struct HistoricalMatch {
  std::shared_ptr<models::Lead> lead;
  double confidence = 0;
  std::string reason;
  std::string group_key;
};

// Filters of the lead lists; an empty or absent text (or a zero job id) is no condition.
struct LeadFilters {
  std::optional<long long> job_id;
  std::optional<std::string> review_status, city, category_group, search;
  bool only_new = false;
  // Only leads whose e-mail's domain takes mail (email_status "valido").
  bool verified_email = false;
  // Only leads whose phone is a valid Argentine mobile number.
  bool mobile_phone = false;
};
struct DuplicateGroup { std::string duplicate_group_key; long long lead_count = 0; std::string sample_name; };
struct NamedCount { std::string name; long long count = 0; };
struct LeadMetrics { long long total = 0, approved = 0, pending = 0, discarded = 0, with_phone = 0,
                     with_email = 0, historical_duplicates = 0; };

// Largest page of a lead list that one read hands out.
inline constexpr int kMaxLeadPageRows = 1000;
// A lead as the lead lists show it: the few columns of one row of the list.
struct LeadListRow {
  long long id = 0;
  std::string name;
  std::optional<std::string> category_group, category_text, city, phone, email;
  long long score = 0;
  std::string review_status;
  std::optional<std::string> duplicate_scope;  // "historical" for a lead the bank already held
  std::optional<std::string> email_status;     // the verdict on the e-mail's domain
  std::optional<int> phone_valid;              // 1 valid, 0 not, absent when not checked
};
// One page of a lead list: the rows and, when more follow, the id to read on from.
struct LeadPage {
  std::vector<LeadListRow> rows;
  std::optional<long long> next_after;
};
// A rectangle of the map in degrees.
struct MapArea { double south = 0, west = 0, north = 0, east = 0; };
// A cell of a map with too many points to draw one by one: where its points lie on
// average and how many there are.
struct MapCell { double latitude = 0, longitude = 0; long long count = 0; };
// What a lead map draws: its points, or its cells when the points are too many.
struct LeadMapData {
  long long total = 0;  // leads with coordinates under the filters (and in the area)
  std::vector<MapPoint> points;
  std::vector<MapCell> cells;
};

class SearchJobService {
 public:
  // `clock` serves the retry pauses. Neither `db` nor `clock` is owned; both
  // must outlive the service. The first form takes the default options (no
  // lead sources: it cannot sweep).
  explicit SearchJobService(db::UnitOfWork& db, util::Clock& clock = util::system_clock());
  SearchJobService(db::UnitOfWork& db, ServiceOptions options, util::Clock& clock = util::system_clock());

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

  // ---- Lead review -------------------------------------------------------------------
  // Lists read with the read retry; database failures that outlast the retries
  // pass on as db::DatabaseError. Returned rows are held by the unit of work.

  // The leads that match every given filter, newest created_at first (then highest id).
  // Text filters: review_status equals exactly; city and category_group contain the
  // trimmed text; search is contained in name, phone, website_domain or email. Containment
  // is LIKE on lower-cased texts ("%" and "_" typed by the user act as wildcards); a null
  // column never matches. only_new drops the historical duplicates. No limit.
  std::vector<std::shared_ptr<models::Lead>> list_leads(const LeadFilters& filters);
  // The same leads as plain rows of the columns `columns` (a SELECT list of `glants`
  // columns written by the caller, never user input), in the same order: for long
  // lists that show a few columns. Nothing is held by the unit of work.
  std::vector<db::ResultRow> list_lead_columns(const LeadFilters& filters, const std::string& columns);
  // One page of those leads as list rows, in the same order, read by keyset: at most
  // `limit` rows (1 to kMaxLeadPageRows) that follow the lead `after_id` in the order (from
  // the start when absent; a lead id that no longer exists gives an empty page).
  // `next_after` is the id of the page's last row when more rows follow, so every matching
  // lead is reachable. Only the rows' columns are read; nothing is held by the unit of work.
  LeadPage list_lead_page(const LeadFilters& filters, std::optional<long long> after_id, int limit);
  // How many leads list_leads gives for these filters, counted by the database.
  long long count_leads(const LeadFilters& filters);
  // The map of those leads that have both coordinates, inside `area` when given: every
  // point (newest first) while there are at most `max_points`, else their counts on a
  // grid of about `grid` × `grid` cells over the area (or over the points' extent).
  LeadMapData lead_map_data(const LeadFilters& filters, const std::optional<MapArea>& area, int max_points, int grid);
  // The lead, or null.
  std::shared_ptr<models::Lead> get_lead(long long lead_id);
  // The job's newest leads (created_at, then id, descending), at most `limit`.
  std::vector<std::shared_ptr<models::Lead>> recent_leads(long long job_id, int limit);
  // The job's leads with this group key, highest score first, then lowest id.
  std::vector<std::shared_ptr<models::Lead>> group_leads(const std::string& duplicate_group_key, long long job_id);
  // The job's group keys shared by more than one lead: most leads first, then by the
  // greatest name of the group (the sample name) ascending.
  std::vector<DuplicateGroup> duplicate_groups(long long job_id);
  // At most `limit` of those groups, in the same order, skipping the first `offset`.
  std::vector<DuplicateGroup> duplicate_groups(long long job_id, long long offset, int limit);
  // Distinct non-empty values, ascending in the database's order; of the job's leads
  // when a non-zero job id is given, else of all leads.
  std::vector<std::string> distinct_cities(std::optional<long long> job_id = std::nullopt);
  std::vector<std::string> distinct_categories(std::optional<long long> job_id = std::nullopt);
  // Counts over the leads that list_leads gives for these filters (job_id ignored).
  LeadMetrics lead_metrics(const LeadFilters& filters);   // job_id ignored
  // The most frequent non-null cities (groups) of all leads, then by name; an empty text counts.
  std::vector<NamedCount> top_cities(int limit = 6);
  std::vector<NamedCount> top_categories(int limit = 6);
  // Stores the status (any text) and the notes (absent clears them) with the commit
  // retry, reloads the lead, refreshes its job's totals and returns the held lead.
  std::shared_ptr<models::Lead> update_review_status(models::Lead& lead, const std::string& status,
                                                     const std::optional<std::string>& notes);
  // Bulk approvals: "pending" leads with a phone become "approved"; each commits (even
  // when nothing changed), refreshes the totals of the jobs concerned and returns how
  // many it approved. The first looks at the job's `limit` newest leads only; the last
  // at list_leads of the four text filters across all jobs, historical duplicates
  // included (the contact filters are ignored: any phone counts, valid or not).
  int approve_recent_with_phone(long long job_id, int limit = 16);
  int approve_all_with_phone(long long job_id);
  int approve_filtered_with_phone(const LeadFilters& filters);  // job_id ignored

  // ---- Duplicate group merge ------------------------------------------------------------
  // Folds the other leads of the primary's group (same job, same duplicate_group_key, in
  // group_leads order) into the primary: keywords united, the larger score, missing contact
  // fields, rating and review count taken over, one note line per absorbed lead; the others
  // become "merged" and point to it; a pending primary is approved. All in one commit with
  // the commit retry, then the job totals are refreshed. Returns the reloaded primary.
  // A group of the primary alone is returned unchanged. Leads already folded into
  // this primary are not absorbed again, so merging a merged group changes nothing.
  // Throws std::runtime_error "Lead principal no encontrado" or "El lead principal no
  // tiene clave de banco", and MergeRefused when the primary was itself folded into
  // another lead (the merge would turn the earlier one around).
  std::shared_ptr<models::Lead> merge_group_into_primary(long long primary_lead_id);
  // A lead folded into another one: status "merged" with merged_into_lead_id set.
  static bool is_absorbed(const models::Lead& lead);

  // ---- Export ----------------------------------------------------------------------------
  // Receives the export piece by piece; returns false to stop it (the client went away).
  using ExportSink = std::function<bool(std::string_view piece)>;
  // The CSV of the job's leads that list_leads gives for the filters with only_new off
  // (historical duplicates and merged leads included), newest first: UTF-8 without a
  // byte-order mark, the 17-name header, CRLF after every record, fields quoted only when
  // they hold a comma, a double quote, CR or LF. `filters.job_id` is replaced by `job_id`.
  std::string export_leads_csv(long long job_id, const LeadFilters& filters = {});
  // The same text handed to `write` in pieces, with a bounded number of rows in memory.
  // Database failures pass on (what was written stays written).
  void write_leads_csv(long long job_id, const LeadFilters& filters, const ExportSink& write);
  // The same rows and columns, then email_status, phone_type and phone_valid (the
  // verdicts on the contacts), as a spreadsheet written to the file `path` in the
  // library's constant-memory mode (its temporary files go to the folder of `path`):
  // numbers as numeric cells, every text (phones included) as text, a bold frozen header
  // row and an auto-filter. Throws std::runtime_error when the file cannot be written.
  void write_leads_xlsx(long long job_id, const LeadFilters& filters, const std::filesystem::path& path);

  // ---- Job runner ---------------------------------------------------------------------
  // Replaces the lead sources of the sweep (test suites, benchmarks).
  void set_lead_sources_factory(LeadSourcesFactory factory) { options_.lead_sources = std::move(factory); }
  // Runs the sweep of `job` to its end on the calling thread and returns the job
  // as stored afterwards. Throws what ends the sweep unexpectedly (after recording
  // it on the job), std::runtime_error "El job dejo de existir durante la ejecucion"
  // when the row is gone afterwards, JobInterrupted (nothing recorded) when the
  // process stops under it.
  std::shared_ptr<models::SearchJob> run_job_sync(const models::SearchJob& job);
  // "{keyword}|{label}" of every stored "subzona_fin" event.
  static std::set<std::string> completed_subzone_keys(const models::SearchJob& job);
  // Fails the jobs that a stopped process left "running" and returns the ids of
  // the jobs still "queued", oldest first, for the worker queue. Only for a
  // database that this process owns alone (the local SQLite file).
  std::vector<long long> recover_interrupted_jobs();

  // ---- Search plan and live figures -------------------------------------------------------
  // The plan for the job's coordinates, radius and maximum per keyword. Only for
  // jobs that have both coordinates (a missing one counts as 0).
  static SearchPlan get_search_plan_preview(const models::SearchJob& job);
  // Counts of the job's leads and, for a job with coordinates, its sub-zones.
  LiveMetrics job_live_metrics(long long job_id);
  // The last `limit` scan events of the job, oldest first.
  static std::vector<ScanEvent> recent_scan_events(const models::SearchJob& job, int limit);
  // The job's leads with both coordinates, newest first, at most `limit`.
  std::vector<MapPoint> job_map_points(long long job_id, int limit);
  // For every duplicate group of the job (keys compared byte for byte), its first
  // lead in group order (highest score, then lowest id) that is not absorbed into
  // another lead; the first one when all are.
  std::map<std::string, std::shared_ptr<models::Lead>> group_primary_leads(long long job_id);
  // The same for the groups `keys` of the job only.
  std::map<std::string, std::shared_ptr<models::Lead>> group_primary_leads(long long job_id,
                                                                           const std::vector<std::string>& keys);
  // The label of the first plan centre whose label occurs as whole words in the
  // lower-cased message ("este" is not read inside "sudoeste"); absent for an
  // absent or empty message or when none occurs.
  static std::optional<std::string> infer_current_scan_label(const std::optional<std::string>& progress_message,
                                                             const std::vector<SearchCenter>& centers);

  // ---- Home page: remembered job form and counts ----------------------------------------
  // The remembered job form (setting "demo_search_preferences"), or an empty
  // object when there is none or its value is null or empty.
  nlohmann::ordered_json get_demo_preferences();
  // Inserts or replaces the remembered job form and commits (commit retry).
  void save_demo_preferences(const nlohmann::ordered_json& preferences);
  HomeCounts home_counts();

  // ---- Bound on queued jobs -------------------------------------------------------------------
  // Number of jobs whose status is "queued", company and scheduled jobs included.
  long long queued_job_count();
  // Throws JobQueueFullError when `new_jobs` more queued jobs would exceed
  // kMaxQueuedJobs. Every place that creates queued jobs calls it first.
  void ensure_queue_room(long long new_jobs = 1);

  // ---- Company login and ownership (company_auth.cpp) ---------------------------------
  // The session payload of a company administrator (rank 90 or more) whose
  // trimmed password matches; absent for any failed check. Throws
  // CrmTablesMissing when the database has no CRM user tables.
  std::optional<TextPairs> authenticate_company_admin(const std::string& email, const std::string& password);
  // True while the CRM user `user_id` exists, holds the admin rank and belongs
  // to `empresa_id` (false without the CRM tables). Database failures pass on.
  bool company_admin_still_holds(const std::string& user_id, const std::string& empresa_id);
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
  static std::optional<int> resolve_company_search_city_limit(const models::CompanySearchConfig& search,
                                                              int total_cities, std::optional<int> requested);

  // ---- Company search summary and insight (company_summary.cpp) -------------------------
  CompanySearchSummary company_search_summary(const models::CompanySearchConfig& search);
  CompanySearchOverview company_search_overview(const models::CompanySearchConfig& search);

  // ---- Company search execution (company_execution.cpp) ----------------------------------
  static CompanySearchRunShape company_search_run_shape(const models::CompanySearchConfig& search);
  // The schedule's time of day as next_company_search_run reads it, "HH:MM" ("09:00"
  // for an empty or unreadable value such as "14:30:00").
  static std::string company_search_time_of_day(const models::CompanySearchConfig& search);
  // Stores the queued job of one city of the search and runs the search hook.
  // Throws schemas::SchemaError when the job request fails validation (no job then).
  std::shared_ptr<models::SearchJob> create_job_from_company_search(models::CompanySearchConfig& search,
                                                                    const std::string& city_name);
  // One queued (or reused queued/running) job per pending city of this run; the
  // caller starts them. Serialised per search: in this process by a lock, and on
  // MySQL by the search row's lock for the enqueue's transaction, so two starts
  // at once never give one city two jobs. Throws std::runtime_error
  // "Programacion no encontrada", schemas::SchemaError, JobQueueFullError; when
  // it throws after earlier cities got their jobs (those stay queued), `partial`,
  // when given, receives the result of those cities so the caller can start them.
  CompanyEnqueueResult enqueue_company_search(long long search_id, std::optional<int> city_limit = {},
                                              CompanyEnqueueResult* partial = nullptr);
  // Enqueues every due search (the first `search_limit` of them, at least one, when
  // given), in order. A search that fails does not stop the others: its result
  // carries `error` and the jobs of its cities before the failure.
  std::vector<CompanyEnqueueResult> run_due_company_searches(std::optional<int> city_limit = {},
                                                             std::optional<int> search_limit = {});

  // ---- Company workspace hooks (no-ops for operator jobs) ------------------------------
  // Gives the job a bridge entry in its source_meta_json (an object, other keys
  // kept): `url`, the token sealed, and a new random client job key, replacing
  // an earlier entry; commits and returns the key. For jobs started from the
  // company workspace in bridge mode.
  std::string attach_remote_bridge_entry(models::SearchJob& job, const std::string& url, const std::string& token);
 private:
  friend struct SearchJobServiceTestAccess;  // tests/support/service_internals.h
  friend struct ExportPageReader;            // export_rows.cpp: its pages use the read retry

  // ---- Internal steps: Lifecycle -------------------------------------------------
  // Appends a scan event to the job's copy, keeping the 40 newest. Does not save.
  void _append_scan_event(models::SearchJob& job, const std::string& type, const std::string& message,
                          const std::optional<std::string>& label = std::nullopt,
                          const std::optional<std::string>& keyword = std::nullopt);
  // Drops every row held by the unit of work and reads the job again; true when it
  // exists with cancel_requested set. `job`, when given, is replaced by the fresh row.
  // Throws JobInterrupted, before reading, once the process is stopping.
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
    return db::with_retry(db::read_retry(attempts, delay_seconds), clock_, std::move(operation),
                          [this](const db::DatabaseError&) { give_up_connections(); }, options_.stop);
  }

  // ---- Internal steps: Lead identity and storage -----------------------------------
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

  // ---- Internal steps: Historical duplicates and the shared bank ----------------------
  std::optional<HistoricalMatch> _find_historical_duplicate(const LeadCandidate& candidate, long long current_job_id);
  static bool _job_prefers_only_new(const models::SearchJob& job);
  static bool _should_skip_historical(const models::SearchJob& job, const std::string& reason);
  static std::vector<std::string> _keyword_variants(const std::string& keyword);
  // Claims the bank's leads of other jobs that match the keyword in the job's city
  // (company jobs only); returns the identity keys claimed.
  std::vector<std::string> _hydrate_existing_bank_leads(models::SearchJob& job, const std::string& keyword,
                                                        JobKeyMap& current_job_keys);

  // ---- Internal steps: Lead review ---------------------------------------------------
  // Writes total_processed, total_review_pending and total_duplicates of the job from its
  // leads and commits; does nothing for a missing job.
  void _refresh_job_totals(long long job_id);

  // ---- Internal steps: Duplicate group merge --------------------------------------------
  // The primary's notes trimmed (dropped when blank), then the note line of the absorbed lead
  // ("Fusionado con lead #{id}", " | tel: {phone}", " | email: {email}"), joined by line feeds.
  static std::string _merge_notes(const std::optional<std::string>& notes, const models::Lead& absorbed);

  // ---- Internal steps: Job runner -----------------------------------------------------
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

  // ---- Internal steps: Candidate builders ------------------------------------------------
  // Each completes the record from the business's website when the job asks for
  // e-mails or social links, classifies it, normalizes name, phone and domain and
  // scores it. Errors of the taxonomy or the database pass on.
  LeadCandidate _candidate_from_pa_business(const services::PABusiness& business, const std::string& keyword,
                                            const models::SearchJob& job);
  LeadCandidate _candidate_from_osm_business(const overpass_osm::OSMBusiness& business, const std::string& keyword,
                                             const models::SearchJob& job);
  LeadCandidate _candidate_from_google_maps_web_business(const services::GoogleMapsWebBusiness& business,
                                                         const std::string& keyword, const models::SearchJob& job);

  // ---- Internal steps: Search plan and live figures ---------------------------------------
  // The plan of centres over the circle (latitude, longitude, radius_meters): the
  // centre alone for small searches, a ring of four for medium ones, a ring of
  // eight (plus an outer ring of four for wide or large ones) otherwise.
  static SearchPlan _build_search_plan(double latitude, double longitude, int radius_meters, int desired_results);
  // The point `distance` metres from (latitude, longitude) along `bearing` degrees
  // (0 north, 90 east), on a flat earth of 111320 m per degree.
  static std::pair<double, double> _offset_point(double latitude, double longitude, int distance, int bearing);
  // "norte", "noreste", ... for the eight bearings 0, 45, ..., 315.
  static std::string _angle_label(int bearing);

  // ---- Internal steps: Company login and ownership (company_auth.cpp) -----------------
  // bcrypt check of a PHP hash ("$2y$" or "$2b$"); false for anything unusable. Never throws.
  static bool _verify_php_password(const std::string& password, const std::string& stored_hash);

  // ---- Internal steps: Company search summary and insight (company_summary.cpp) ---------
  static std::string _company_search_insight(const CompanySearchSummary& summary);

  // ---- Internal steps: Company workspace hooks (no-ops for operator jobs) --------------
  void _sync_company_search_job_state(models::SearchJob& job);
  void _sync_company_daily_job_state(models::SearchJob& job);
  // Queues the company-lead action row's insert (or updated_at refresh on MySQL)
  // for the caller's next commit; nothing for operator jobs.
  void _touch_company_lead_action(models::SearchJob& job, long long lead_id);
  // The same for a lead whose id the commit assigns: `lead_id` is read at the commit.
  void touch_company_lead_action_at_commit(models::SearchJob& job, std::function<long long()> lead_id);
  // Uploads a job that ended completed or failed and carries a bridge entry in its
  // source_meta_json, with its leads, to the CRM; records the outcome as a
  // "sync_seguro" or "sync_seguro_error" event and commits. Never throws: a failed
  // upload is rolled back, noted and not retried.
  void _sync_remote_bridge_job(models::SearchJob& job);

  // ---- Helpers of the steps ----------------------------------------------------------
  // Adds the centres `distance` metres away along `bearings`, labelled with `suffix`.
  static void add_ring(SearchPlan& plan, double latitude, double longitude, int distance,
                       const std::vector<int>& bearings, const std::string& suffix);
  // Between two attempts of a retry: closes this unit of work's connection and
  // discards the pool's (the latter best effort).
  void give_up_connections();
  bool is_shared_platform_domain(const std::string& domain) const;
  // Throws JobInterrupted once the process is stopping.
  void stop_if_requested() const;
  // The key of the bridge token's seal (options); RemoteBridgeError without one.
  std::string session_key() const;
  // The condition "city equals the lower-cased parameter" (bank_keys.h).
  std::string city_equals();
  std::shared_ptr<models::Lead> newest_other_lead(const std::string& column, const std::string& value,
                                                  long long current_job_id);
  // The newest lead of another job with exactly this normalized name in the
  // city (the lower-cased city parameter): its id and category group.
  std::optional<std::pair<long long, std::string>> newest_same_name_in_city(const std::string& normalized_name,
                                                                            const std::string& city_parameter,
                                                                            long long current_job_id);
  // Whether the database keeps the bank's versions (MySQL with its triggers, bank_versions.h); read once.
  bool keeps_bank_versions();
  struct CityReading {
    std::optional<long long> version;                             // of the other jobs' leads in the city
    std::optional<std::pair<long long, std::string>> same_name;  // as newest_same_name_in_city
  };
  // Both in one statement (MySQL with the bank's versions).
  CityReading read_city_version_and_same_name(const std::string& normalized_name, const std::string& city_parameter,
                                              long long current_job_id);
  // On MySQL: opens the transaction and locks the bank's slots of the
  // candidate's look-up keys until the next commit (bank.cpp); nothing on SQLite.
  void lock_bank_keys(const LeadCandidate& candidate);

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

  // Validates and adds (without committing) the job of one city of a search.
  std::shared_ptr<models::SearchJob> add_company_job(const models::CompanySearchConfig& search,
                                                     const std::string& city_name);

  // Steps of the sweep (runner.cpp).
  // Moves the job from the status it was read with on to "running" in one
  // conditional update; false (nothing changed) when it already runs or
  // another worker moved it first. `job` is read again after a claim.
  bool claim_job(std::shared_ptr<models::SearchJob>& job);
  // The sub-zone key ("keyword|label") of a search left unfinished by an
  // earlier run, from the job's resume state; empty when there is none.
  static std::string interrupted_subzone_key(const models::SearchJob& job);
  struct Sweep;
  void sweep(Sweep& run);
  bool sweep_keyword(Sweep& run, size_t index);
  bool sweep_subzone(Sweep& run, size_t index);
  struct SweepSource;
  std::vector<SweepSource> sweep_sources(Sweep& run, const std::string& keyword, const std::string& label, int target);
  // Records a failure on the job (after dropping the failed step's changes):
  // status "failed" with `message` and its "error" event, what `note` adds, a
  // save, then the company and bridge hooks. False when the job is gone. A save that
  // meets a database away or a full disk is tried again with growing pauses for a
  // bounded time; past it, or on any other failure, the error is passed on.
  bool record_failure(Sweep& run, const std::string& message, const std::function<void(models::SearchJob&)>& note = {});
  // One attempt at the save of record_failure, without the hooks.
  bool save_failure(Sweep& run, const std::string& message, const std::function<void(models::SearchJob&)>& note);
  std::shared_ptr<models::SearchJob> reload_job(long long job_id);

  db::UnitOfWork& db_;
  util::Clock& clock_;
  ServiceOptions options_;
  std::vector<std::string> shared_domains_;
  struct EventCache;
  std::shared_ptr<EventCache> event_cache_;
  // The name-in-city look-ups of the historical duplicates (bank_city_leads.h).
  std::shared_ptr<CityLeadsCache> city_leads_;
  std::optional<bool> bank_versions_kept_;
  // The mail-domain checks of the sweep under way (or whose answers are still awaited).
  std::shared_ptr<EmailChecks> email_checks_;
  std::chrono::steady_clock::time_point email_answers_applied_{};
};

// What the worker entry runs with; the start-up gives the production ones.
struct WorkerOptions {
  // The options of the job's service (its lead sources among them).
  ServiceOptions service;
  // The clock of the retry pauses; the system clock when null.
  util::Clock* clock = nullptr;
  // Where logs/worker_errors.log goes; config::base_dir() when empty.
  std::filesystem::path base_dir;
};

// The worker pool's task for one job: runs the job on a unit of work of its own
// (on the process engine). On failure, appends the error and its stack trace to
// logs/worker_errors.log under the base directory and passes the error on. A
// sweep interrupted because the process stops returns quietly.
void process_job_in_worker(long long job_id, const WorkerOptions& options);

// Token sort ratio on 0..100: tokens sorted and joined, normalized Indel similarity.
double token_sort_ratio(const std::string& left, const std::string& right);

}  // namespace glants::jobs
