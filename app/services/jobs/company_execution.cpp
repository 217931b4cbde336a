// Turning a saved company search into queued jobs, one per pending city of
// the run, and running every due search.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "app/services/jobs/company_runs.h"
#include "app/services/jobs/company_hooks.h"
#include "app/services/jobs/company_schedule.h"
#include "app/services/jobs/company_searches.h"
#include "app/services/jobs/job_store.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/models/enums/job_status.h"
#include "app/util/scope_guard.h"

namespace glants::services::jobs {

using models::enums::JobStatus;
namespace {

// Process-wide: one lock per search id, so two requests of this process
// enqueue the same search one after the other. Entries are never removed (one
// small mutex per search ever started).
std::mutex& enqueue_lock(long long search_id) {
  static std::mutex registry_mutex;
  static std::map<long long, std::unique_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  auto& entry = registry[search_id];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

int clamped(int value, int fallback, int low, int high) { return std::clamp(value == 0 ? fallback : value, low, high); }

std::vector<std::string> search_keywords(const models::CompanySearchConfig& search) {
  std::vector<std::string> keywords;
  auto parsed = util::parse_json(search.keywords_json.value_or(""));
  if (!parsed || !parsed->is_array()) return keywords;
  for (const auto& entry : *parsed) {
    std::string keyword = util::text::trim_whitespace(entry.is_string() ? entry.get<std::string>() : "");
    if (!keyword.empty()) keywords.push_back(keyword);
  }
  return keywords;
}

std::optional<std::string> local_stamp(const std::optional<storage::DateTime>& value) {
  if (!value) return std::nullopt;
  return storage::format_datetime(*value);
}

// The job request of one city of the search (not yet validated).
models::schemas::SearchJobCreate company_job_request(const models::CompanySearchConfig& search,
                                                     const std::string& city_name) {
  models::schemas::SearchJobCreate request;
  request.name = search.nombre + " - " + city_name;
  request.zone_mode = "city";
  request.city = city_name + ", " + search.provincia + ", Argentina";
  request.radius_meters = clamped(search.radio_metros, 10000, 1000, 50000);
  for (const std::string& keyword : search_keywords(search)) {
    request.keywords_raw += (request.keywords_raw.empty() ? "" : "\n") + keyword;
  }
  request.max_results_per_keyword = clamped(search.max_resultados_keyword, 40, 1, 120);
  request.search_emails = true;
  request.search_socials = true;
  return request;
}

}  // namespace

CompanySearchRunShape company_search_run_shape(const models::CompanySearchConfig& search) {
  CompanySearchRunShape shape;
  std::vector<std::string> cities;
  std::string city = "Ciudad";
  if (auto parsed = util::parse_json(search.ciudades_json.value_or("")); parsed && parsed->is_array()) {
    for (const auto& entry : *parsed) {
      std::string name = util::text::trim_whitespace(entry.is_string() ? entry.get<std::string>() : "");
      if (!name.empty()) {
        city = name;
        break;
      }
    }
  }
  models::schemas::SearchJobCreate request = company_job_request(search, city);
  shape.radius_meters = request.radius_meters;
  shape.max_results_per_keyword = request.max_results_per_keyword;
  shape.time_of_day = company_search_time_of_day(search);
  if (search_keywords(search).empty()) {
    shape.start_problem = "No tiene palabras clave: cargalas desde el CRM web para poder iniciarla.";
    return shape;
  }
  try {
    request.validate();
  } catch (const models::schemas::SchemaError& error) {
    shape.start_problem = std::string("No se puede iniciar: ") + error.what();
  }
  return shape;
}

std::shared_ptr<models::SearchJob> CompanyRuns::add_company_job(const models::CompanySearchConfig& search,
                                                                const std::string& city_name) {
  models::schemas::SearchJobCreate request = company_job_request(search, city_name);
  request.validate();
  std::vector<std::string> unique_keywords = request.keywords();

  models::SearchJob job;
  job.name = util::text::trim_whitespace(request.name);
  job.zone_mode = "city";
  job.city = request.city;
  job.radius_meters = request.radius_meters;
  job.keywords_json = util::to_storage_json(nlohmann::json(unique_keywords));
  job.search_emails = 1;
  job.search_socials = 1;
  job.max_results_per_keyword = std::min(request.max_results_per_keyword, 120);
  job.status = to_text(JobStatus::queued);
  job.progress_percent = 0;
  job.progress_message = "En cola";
  job.company_search_id = search.id;
  job.company_id = search.empresa_id;
  job.source_scope = "company_search";
  job.source_city = city_name;
  nlohmann::ordered_json meta = {{"provincia", search.provincia},
                                 {"solo_nuevos", search.solo_nuevos},
                                 {"search_name", search.nombre}};
  job.source_meta_json = util::to_storage_json(meta);
  job.processed_keywords = 0;
  job.total_keywords = static_cast<int>(unique_keywords.size());
  job.cancel_requested = 0;
  job.scan_events_json = "[]";
  job.resume_state_json = "{}";
  return db_.add(std::move(job));
}

std::shared_ptr<models::SearchJob> CompanyRuns::create_job_from_company_search(models::CompanySearchConfig& search,
                                                                               const std::string& city_name) {
  JobStore(ctx_).ensure_queue_room(1);
  auto job = add_company_job(search, city_name);
  _commit_with_retry();
  db_.refresh(job);
  CompanyHooks(ctx_)._sync_company_search_job_state(*job);
  return job;
}

CompanyEnqueueResult CompanyRuns::enqueue_company_search(long long search_id, std::optional<int> city_limit,
                                                         CompanyEnqueueResult* partial) {
  std::lock_guard serial(enqueue_lock(search_id));
  db_.expunge_all();  // decide on what is stored now, not on rows read earlier
  auto search = CompanySearches(ctx_).get_company_search(search_id);
  if (!search) throw std::runtime_error("Programacion no encontrada");

  CompanyEnqueueResult result;
  result.search_id = search->id;
  result.search_name = search->nombre;
  result.requested_city_limit = city_limit.value_or(0);
  result.city_limit_mode = city_limit.value_or(0) != 0 ? "manual" : "auto";
  result.next_run_at = local_stamp(search->proxima_ejecucion_at);
  if (CompanySearches(ctx_).pending_company_search_cities(*search).empty()) return result;

  // The enqueue's transaction locks the search row (FOR UPDATE) until the commit
  // below, so a second process starting this search waits here. Its reads after
  // the wait must see what the first one committed: InnoDB's repeatable read
  // would keep a snapshot from before the wait, so this transaction reads
  // committed data instead. SQLite's write lock (BEGIN IMMEDIATE) does the same
  // for the local file.
  if (db_.dialect() == storage::Dialect::mysql) db_.execute("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
  db_.begin();
  if (db_.dialect() == storage::Dialect::mysql) {
    db_.query("SELECT id FROM glants_empresas_busquedas WHERE id = ? FOR UPDATE", {search_id});
  }
  db_.expunge_all();
  search = CompanySearches(ctx_).get_company_search(search_id);
  std::vector<std::string> pending = CompanySearches(ctx_).pending_company_search_cities(*search);
  if (pending.empty()) {
    _commit_with_retry();
    return result;
  }
  int limit = resolve_company_search_city_limit(*search, static_cast<int>(pending.size()), city_limit).value_or(1);
  pending.resize(static_cast<size_t>(std::max(1, limit)));
  result.effective_city_limit = limit;

  std::vector<std::shared_ptr<models::SearchJob>> taken;
  std::vector<std::shared_ptr<models::SearchJob>> created;
  auto active = db_.select<models::SearchJob>(
      "WHERE company_search_id = ? AND status IN (" + sql_literal(JobStatus::queued) + ", " +
          sql_literal(JobStatus::running) + ") ORDER BY id", {search_id});
  auto reusable = [&](const std::string& city) -> std::shared_ptr<models::SearchJob> {
    for (const auto& job : active) {
      if (job->source_city.value_or("") == city) return job;  // exact, whatever the collation
    }
    return nullptr;
  };
  long long new_jobs = 0;
  for (const std::string& city : pending) new_jobs += reusable(city) ? 0 : 1;
  if (new_jobs > 0) JobStore(ctx_).ensure_queue_room(new_jobs);

  auto finish = [&] {
    search->updated_at = storage::local_now();
    _commit_with_retry();
    for (const auto& job : created) {
      db_.refresh(job);
      CompanyHooks(ctx_)._sync_company_search_job_state(*job);
    }
    for (size_t i = 0; i < taken.size(); ++i) {
      result.cities.push_back(pending[i]);
      result.job_ids.push_back(taken[i]->id);
      if (is_job_status(taken[i]->status, JobStatus::queued)) result.queued_job_ids.push_back(taken[i]->id);
    }
    for (const auto& job : created) result.created_job_ids.push_back(job->id);
    result.jobs_created = static_cast<long long>(result.job_ids.size());
    result.next_run_at = local_stamp(search->proxima_ejecucion_at);
  };
  {
    // The jobs of the cities before a refused one stay queued: they are saved
    // when the loop fails too (a failure of that save gives way to the refusal).
    util::ScopeGuard save_on_failure([&]() noexcept {
      try {
        finish();
        if (partial) *partial = result;  // the caller starts them
      } catch (...) {
      }
    });
    for (const std::string& city : pending) {
      auto job = reusable(city);
      if (!job) {
        job = add_company_job(*search, city);
        created.push_back(job);
      }
      taken.push_back(job);
    }
    save_on_failure.dismiss();
  }
  finish();
  return result;
}

std::vector<CompanyEnqueueResult> CompanyRuns::run_due_company_searches(std::optional<int> city_limit,
                                                                        std::optional<int> search_limit) {
  std::vector<std::pair<long long, std::string>> due;  // id and name
  for (const auto& search : CompanySearches(ctx_).due_company_searches()) due.emplace_back(search->id, search->nombre);
  if (search_limit) due.resize(std::min(due.size(), static_cast<size_t>(std::max(1, *search_limit))));
  std::vector<CompanyEnqueueResult> results;
  for (const auto& [id, name] : due) {
    CompanyEnqueueResult partial;
    partial.search_id = id;
    partial.search_name = name;
    try {
      results.push_back(enqueue_company_search(id, city_limit, &partial));
    } catch (const std::exception& error) {
      db_.rollback();  // whatever the failed enqueue left open; its jobs were committed
      db_.expunge_all();
      partial.error = error.what();
      results.push_back(std::move(partial));
    }
  }
  return results;
}

}  // namespace glants::services::jobs
