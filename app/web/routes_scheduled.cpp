// The operator's pages for scheduled company searches: every company's saved
// searches with the due ones, running one search or all due ones, and the
// JSON status the page polls.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/web/json_writer.h"
#include "app/storage/database.h"
#include "app/services/jobs/service.h"
#include "app/util/text.h"
#include "app/util/http_client.h"
#include "app/web/app.h"
#include "app/web/request_job_service.h"
#include "app/web/route_context.h"
#include "app/storage/unit_of_work.h"
#include "app/web/display_time.h"
#include "app/web/company_views.h"
#include "app/web/job_views.h"
#include "app/web/forms.h"
#include "app/services/company_scheduler.h"
#include "app/queue/worker_queue.h"

namespace glants::web {
namespace {

// Used by both scheduled_index and scheduled_status, so the page and its polled refresh have the
// same cap on listed jobs.
constexpr int kSelectedJobs = 8;

// An integer of a form or query; 0 when missing or empty; absent when not a whole number.
std::optional<long long> integer_value(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  return parse_whole_number(*value);
}

// A declared integer: a value that is not a whole number is refused before the route runs.
long long integer_field(const std::optional<std::string>& value, const char* where, const std::string& name) {
  auto number = integer_value(value);
  if (!number) throw ValidationError({{where, name, "Debe ser un numero entero", "int_parsing"}});
  return *number;
}

int limit_field(const Request& request, const std::string& name) {
  long long value = integer_field(request.form_value(name), "body", name);
  return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::optional<int> positive(int value) { return value > 0 ? std::optional<int>(value) : std::nullopt; }

// The scheduled page's own next run: computed from the stored next run (so a
// search waiting for its run shows the one after it), or from now.
std::string page_next_run(const models::CompanySearchConfig& search) {
  return display_local(services::jobs::SearchJobService::next_company_search_run(search, search.proxima_ejecucion_at));
}

struct ScheduledEntry {
  std::shared_ptr<models::CompanySearchConfig> search;
  services::jobs::CompanySearchSummary summary;
  services::jobs::CompanySearchOverview overview;
  std::optional<int> auto_city_limit;
  bool is_due = false;
  std::string company_name;
  size_t pending_cities = 0;  // what a run takes its cities from
};

std::vector<ScheduledEntry> scheduled_entries(services::jobs::SearchJobService& service) {
  auto searches = service.list_company_searches();
  std::set<long long> due;
  for (const auto& search : service.due_company_searches()) due.insert(search->id);
  std::vector<std::string> company_ids;
  for (const auto& search : searches) company_ids.push_back(search->empresa_id);
  auto names = service.company_names_map(company_ids);
  std::vector<ScheduledEntry> entries;
  for (const auto& search : searches) {
    ScheduledEntry entry;
    entry.search = search;
    entry.summary = service.company_search_summary(*search);
    entry.overview = service.company_search_overview(*search);
    entry.auto_city_limit = services::jobs::SearchJobService::resolve_company_search_city_limit(
        *search, static_cast<int>(entry.overview.city_count), std::nullopt);
    entry.is_due = due.count(search->id) > 0;
    entry.pending_cities = service.pending_company_search_cities(*search).size();
    auto name = names.find(util::text::trim_whitespace(search->empresa_id));
    entry.company_name = name == names.end() ? "" : name->second;
    entries.push_back(std::move(entry));
  }
  return entries;
}

nlohmann::json limit_json(const std::optional<int>& limit) {
  return limit ? nlohmann::json(*limit) : nlohmann::json(nullptr);
}

nlohmann::json scheduler_view() {
  const services::Scheduler* scheduler = services::Scheduler::running();
  if (!scheduler) return {{"enabled", false}};
  return {{"enabled", true},
          {"minutes", scheduler->minutes()},
          {"next_check_at", display_local(storage::parse_datetime(scheduler->next_check_text()))}};
}

Response scheduled_index(const RouteContext& context, Request& request) {
  RequestJobService service(context);
  std::vector<ScheduledEntry> entries = scheduled_entries(service);
  long long selected_id = integer_value(request.query_value("search_id")).value_or(0);
  if (selected_id <= 0 && !entries.empty()) {
    const ScheduledEntry* chosen = nullptr;
    for (const auto& entry : entries) {
      if (!chosen && entry.is_due) chosen = &entry;
    }
    for (const auto& entry : entries) {
      if (!chosen && entry.summary.city_remaining_count > 0) chosen = &entry;
    }
    selected_id = (chosen ? chosen : &entries.front())->search->id;
  }

  nlohmann::json searches = nlohmann::json::array();
  nlohmann::json selected_context = nullptr;
  long long due_count = 0, pending = 0, running = 0, raw = 0, fresh = 0, duplicates = 0;
  for (const auto& entry : entries) {
    // Null, not "", when the CRM has no name: the page then shows the company id.
    nlohmann::json company_name = entry.company_name.empty() ? nlohmann::json() : nlohmann::json(entry.company_name);
    nlohmann::json item = {
        {"search", search_view(*entry.search)},
        {"company_name", company_name},
        {"overview", overview_view(entry.overview)},
        {"summary", summary_view(entry.summary)},
        {"auto_city_limit", limit_json(entry.auto_city_limit)},
        {"is_due", entry.is_due},
        // Null, not "", when there is none: the page then says "Manual".
        {"next_run_at",
         [&] {
           std::string next = page_next_run(*entry.search);
           return next.empty() ? nlohmann::json(nullptr) : nlohmann::json(next);
         }()},
        {"next_batch_cities", limit_json(services::jobs::SearchJobService::resolve_company_search_city_limit(
                                  *entry.search, static_cast<int>(entry.pending_cities), std::nullopt))},
        {"is_selected", entry.search->id == selected_id}};
    searches.push_back(item);
    due_count += entry.is_due ? 1 : 0;
    pending += entry.summary.city_remaining_count;
    running += entry.summary.running_count;
    raw += entry.summary.total_raw_found;
    fresh += entry.summary.total_new_found;
    duplicates += entry.summary.total_duplicate_hits;
    if (entry.search->id != selected_id) continue;
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& job : service.list_jobs_for_company_search(entry.search->id, kSelectedJobs)) {
      jobs.push_back(company_job_view(*job));
    }
    selected_context = item;
    selected_context["cities"] = service.expand_company_search_cities(*entry.search);
    selected_context["jobs"] = jobs;
    selected_context["has_jobs"] = !jobs.empty();
  }
  nlohmann::json page = {
      {"page_title", "Búsquedas programadas"},
      {"searches", searches},
      {"has_searches", !searches.empty()},
      {"dashboard",
       {{"search_count", entries.size()},
        {"due_count", due_count},
        {"pending_cities", pending},
        {"running_jobs", running},
        {"total_raw_found", raw},
        {"total_new_found", fresh},
        {"total_duplicate_hits", duplicates}}},
      {"due_count", due_count},
      {"selected_search_id", selected_id},
      {"selected_context", selected_context},
      {"scheduler", scheduler_view()}};
  auto message = [&](const char* name) -> nlohmann::json {
    auto value = request.query_value(name);
    return value && !value->empty() ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  page["error"] = message("error");
  page["notice"] = message("notice");
  return context.app.render(request, "scheduled_index.html", page);
}

std::string started_notice(long long jobs) {
  if (jobs == 0) return "No habia ciudades pendientes para iniciar.";
  return jobs == 1 ? "Se inicio 1 job." : "Se iniciaron " + std::to_string(jobs) + " jobs.";
}

// Picks the separator by whether the target has a query yet: /scheduled gets ?error=, while
// /scheduled?search_id=4 gets &error=. The text is encoded because an exception message may hold
// spaces or an ampersand.
std::string with_message(const std::string& target, const std::string& key, const std::string& text) {
  return target + (target.find('?') == std::string::npos ? "?" : "&") + key + "=" + util::form_encode(text);
}

// "«Panaderias» (#3): message", the failure of one search of a run.
std::string search_failure(const services::jobs::CompanyEnqueueResult& result) {
  std::string name = result.search_name.empty() ? "Programacion" : "«" + result.search_name + "»";
  return name + " (#" + std::to_string(result.search_id) + "): " + result.error.value_or("");
}

long long start_jobs(const services::jobs::CompanyEnqueueResult& result) {
  for (long long job_id : result.job_ids) queue::launch_job_worker(job_id);
  return static_cast<long long>(result.job_ids.size());
}

Response scheduled_run_due(const RouteContext& context, Request& request) {
  int city_limit = limit_field(request, "city_limit");
  int search_limit = limit_field(request, "search_limit");
  std::vector<services::jobs::CompanyEnqueueResult> results;
  try {
    RequestJobService service(context);
    results = service.run_due_company_searches(positive(city_limit), positive(search_limit));
  } catch (const std::exception& error) {
    return Response::redirect(with_message("/scheduled", "error", error.what()));
  }
  // Every job the run created or reuses goes to the workers, a failed search's included.
  long long started = 0;
  std::string failures;
  for (const auto& result : results) {
    started += start_jobs(result);
    if (result.error) failures += (failures.empty() ? "" : " · ") + search_failure(result);
  }
  std::string target = with_message("/scheduled", "notice", started_notice(started));
  if (!failures.empty()) target = with_message(target, "error", "No se pudieron iniciar: " + failures);
  return Response::redirect(target);
}

Response scheduled_run_one(const RouteContext& context, Request& request) {
  long long search_id = request.param("search_id");
  int city_limit = limit_field(request, "city_limit");
  std::string back = "/scheduled?search_id=" + std::to_string(search_id);
  services::jobs::CompanyEnqueueResult result;
  try {
    RequestJobService service(context);
    result = service.enqueue_company_search(search_id, positive(city_limit), &result);
  } catch (const std::exception& error) {
    // The cities before the failure got their jobs: they start all the same.
    long long started = start_jobs(result);
    std::string target = started > 0 ? with_message(back, "notice", started_notice(started)) : back;
    return Response::redirect(with_message(target, "error", error.what()));
  }
  return Response::redirect(with_message(back, "notice", started_notice(start_jobs(result))));
}

// ordered_json keeps the keys in the order written here, where plain json would sort them by name.
nlohmann::ordered_json brief_job(const models::SearchJob& job) {
  return {{"id", job.id},
          {"status", job.status},
          {"progress_percent", job.progress_percent},
          {"progress_message", job.progress_message.value_or("")}};
}

Response scheduled_status(const RouteContext& context, Request& request) {
  RequestJobService service(context);
  long long selected_id = integer_field(request.query_value("selected_search_id"), "query", "selected_search_id");
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  nlohmann::ordered_json selected = nullptr;
  for (const auto& entry : scheduled_entries(service)) {
    const auto& search = *entry.search;
    const auto& summary = entry.summary;
    items.push_back({{"id", search.id},
                     {"company_name", entry.company_name},
                     {"is_due", entry.is_due},
                     {"last_run_status", search.last_run_status.value_or("")},
                     {"last_job_id", search.last_job_id.value_or(0)},
                     {"last_run_city", search.last_run_city.value_or("")},
                     {"last_finished_at", local_time_text(search.last_finished_at)},
                     {"proxima_ejecucion_at", local_time_text(search.proxima_ejecucion_at)},
                     {"city_count", entry.overview.city_count},
                     {"auto_city_limit", entry.auto_city_limit ? nlohmann::ordered_json(*entry.auto_city_limit)
                                                               : nlohmann::ordered_json(nullptr)},
                     {"city_remaining_count", summary.city_remaining_count},
                     {"total_raw_found", summary.total_raw_found},
                     {"total_new_found", summary.total_new_found},
                     {"total_duplicate_hits", summary.total_duplicate_hits},
                     {"empty_completed_count", summary.empty_completed_count},
                     {"insight", summary.insight},
                     {"latest_job", summary.latest_job ? brief_job(*summary.latest_job) : nlohmann::ordered_json(nullptr)}});
    if (search.id != selected_id || selected_id <= 0) continue;
    nlohmann::ordered_json latest = nullptr;
    if (summary.latest_job) {
      const auto& job = *summary.latest_job;
      latest = brief_job(job);
      latest["current_keyword"] = job.current_keyword.value_or("");
      latest["current_scan_label"] = job.current_scan_label.value_or("");
      latest["total_raw"] = job.total_raw;
      latest["total_processed"] = job.total_processed;
      latest["total_duplicates"] = job.total_duplicates;
    }
    nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
    for (const auto& job : service.list_jobs_for_company_search(search.id, kSelectedJobs)) {
      jobs.push_back({{"id", job->id},
                      {"source_city", job->source_city.value_or(job->city.value_or(""))},
                      {"status", job->status},
                      {"total_raw", job->total_raw},
                      {"total_processed", job->total_processed},
                      {"total_duplicates", job->total_duplicates}});
    }
    auto last_result = nlohmann::ordered_json::parse(search.last_result_json.value_or("{}"), nullptr, false);
    if (last_result.is_discarded() || last_result.is_null()) last_result = nlohmann::ordered_json::object();
    selected = {{"id", search.id},
                {"company_name", entry.company_name},
                {"last_job_id", search.last_job_id.value_or(0)},
                {"last_run_status", search.last_run_status.value_or("")},
                {"last_run_city", search.last_run_city.value_or("")},
                {"last_finished_at", local_time_text(search.last_finished_at)},
                {"proxima_ejecucion_at", local_time_text(search.proxima_ejecucion_at)},
                {"last_result", last_result},
                {"summary", summary_counts_json(summary)},
                {"latest_job", latest},
                {"jobs", jobs}};
  }
  nlohmann::ordered_json workers = nlohmann::ordered_json::object();
  for (const auto& [key, value] : queue::worker_snapshot()) workers[key] = value;
  nlohmann::ordered_json answer = {{"items", items}, {"selected", selected}, {"workers", workers}};
  return json_answer(answer);
}

}  // namespace

void register_scheduled_routes(WebApplication& app) {
  // Every handler is handed the context: none reaches for the process engine or the settings.
  auto context = route_context(app);
  app.router->add("GET", "/scheduled", "scheduled_index", with_context(context, scheduled_index));
  app.router->add("POST", "/scheduled/run", "scheduled_run_due", with_context(context, scheduled_run_due));
  app.router->add("POST", "/scheduled/{search_id}/run", "scheduled_run_one", with_context(context, scheduled_run_one));
  app.router->add("GET", "/api/scheduled/status", "scheduled_status", with_context(context, scheduled_status));
}

}  // namespace glants::web
