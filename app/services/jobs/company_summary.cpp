// The summary and overview of a company search, recomputed from its jobs on
// every call, and the sentence that tells a waiting, a struggling and a
// successful search apart.
#include <algorithm>

#include "app/services/jobs/company_summary.h"
#include "app/services/jobs/company_schedule.h"
#include "app/services/jobs/company_searches.h"
#include "app/services/normalization.h"
#include "app/models/enums/job_status.h"

namespace glants::services::jobs {

using models::enums::JobStatus;
namespace {

constexpr size_t kCityPreview = 8;

// The counts per status, the sums, and the completed jobs that found nothing or something.
const std::string& aggregate_sql() {
  // Built once, on the first call. The status literals are written into the text, so the search id
  // is the only bound parameter.
  static const std::string sql = [] {
    auto count_of = [](JobStatus status) {
      return " SUM(CASE WHEN status = " + sql_literal(status) + " THEN 1 ELSE 0 END),";
    };
    // The last two sums are not complements: a completed job with total_raw 0 but 3 duplicates
    // counts neither as empty nor as one with hits.
    const std::string completed = sql_literal(JobStatus::completed);
    // The column order is a contract with the `targets` array in company_search_summary, which
    // reads the row by position. Each count_of piece brings its own trailing comma, so a new piece
    // can be inserted without touching its neighbours.
    return "SELECT COUNT(*)," + count_of(JobStatus::running) + count_of(JobStatus::queued) +
           count_of(JobStatus::completed) + count_of(JobStatus::failed) + count_of(JobStatus::canceled) +
           " SUM(COALESCE(total_raw, 0)), SUM(COALESCE(total_processed, 0)), SUM(COALESCE(total_duplicates, 0)),"
           " SUM(CASE WHEN status = " + completed +
           " AND COALESCE(total_raw, 0) = 0 AND COALESCE(total_processed, 0) = 0"
           " AND COALESCE(total_duplicates, 0) = 0 THEN 1 ELSE 0 END),"
           " SUM(CASE WHEN status = " + completed + " AND COALESCE(total_raw, 0) > 0 THEN 1 ELSE 0 END)"
           " FROM glants_jobs WHERE company_search_id = ?";
  }();
  return sql;
}

}  // namespace

// Makes two separate reads of the jobs, the newest one and the aggregate row, then derives the
// city progress from CompanySearches. Nothing is cached, and a job that changes between the reads
// can show in one and not in the other.
CompanySearchSummary CompanySummary::company_search_summary(const models::CompanySearchConfig& search) {
  CompanySearchSummary summary;
  auto latest = _call_with_retry([&] {
    return db_.select<models::SearchJob>("WHERE company_search_id = ? ORDER BY created_at DESC, id DESC LIMIT 1",
                                         {search.id});
  });
  if (!latest.empty()) summary.latest_job = latest.front();
  auto rows = _call_with_retry([&] { return db_.query(aggregate_sql(), {search.id}); });
  if (!rows.empty()) {
    const storage::ResultRow& row = rows.front();
    // Same order as the columns of aggregate_sql(); swapping two entries would compile and
    // silently mix up the counts.
    long long* targets[] = {&summary.job_count,       &summary.running_count,        &summary.queued_count,
                            &summary.completed_count, &summary.failed_count,         &summary.canceled_count,
                            &summary.total_raw_found, &summary.total_new_found,      &summary.total_duplicate_hits,
                            &summary.empty_completed_count, &summary.jobs_with_hits_count};
    // For a search without jobs SQL still returns one row, with COUNT 0 and every SUM null;
    // value_or turns those nulls into 0.
    for (size_t i = 0; i < std::size(targets) && i < row.size(); ++i)
      *targets[i] = storage::as_integer(row[i]).value_or(0);
  }
  // The total counts distinct normalized names, so two spellings with the same normalized form are
  // one city.
  std::set<std::string> keys;
  for (const std::string& city : CompanySearches(ctx_).expand_company_search_cities(search))
    keys.insert(services::normalization::normalize_text(city));
  summary.city_total_count = static_cast<long long>(keys.size());
  summary.city_completed_count =
      static_cast<long long>(CompanySearches(ctx_).covered_company_search_city_keys(search).size());
  // Clamped so that more covered keys than listed cities, say 5 against 3, gives 0 rather than -2.
  summary.city_remaining_count = std::max(0LL, summary.city_total_count - summary.city_completed_count);
  // Has to come last: the sentence is chosen from the counts and the remaining cities filled in
  // above.
  summary.insight = company_search_insight(summary);
  return summary;
}

CompanySearchOverview CompanySummary::company_search_overview(const models::CompanySearchConfig& search) {
  CompanySearchOverview overview;
  std::vector<std::string> cities = CompanySearches(ctx_).expand_company_search_cities(search);
  overview.city_count = static_cast<long long>(cities.size());
  // With 11 cities the preview holds 8 and city_extra_count becomes 3; with 5 it holds all 5 and
  // the extra count is 0.
  overview.city_preview.assign(cities.begin(), cities.begin() + static_cast<long>(std::min(cities.size(), kCityPreview)));
  overview.city_extra_count =
      std::max(0LL, overview.city_count - static_cast<long long>(overview.city_preview.size()));
  std::string last_status = search.last_run_status.value_or("");
  // An empty stored status counts as none, and only then is the schedule asked whether the search
  // is due.
  if (!last_status.empty()) overview.last_status = last_status;
  else overview.last_status = is_company_search_due(search) ? "due" : "idle";
  overview.has_recent_job = search.last_job_id && *search.last_job_id != 0;
  return overview;
}

// The first matching test wins, so their order is part of the meaning: a running job hides every
// other state, and the later tests can rely on at least one completed job.
std::string company_search_insight(const CompanySearchSummary& summary) {
  long long fresh = summary.total_new_found;
  long long duplicates = summary.total_duplicate_hits;
  long long completed = summary.completed_count;
  if (summary.running_count > 0) {
    return "Hay una tanda corriendo ahora mismo. Si dejas la pantalla abierta, sigue sola con la siguiente.";
  }
  if (completed == 0) return "Todavia no arranco esta programacion.";
  if (fresh == 0 && duplicates > 0) {
    return "Si esta encontrando negocios, pero casi todos ya existian en el banco compartido.";
  }
  // With 12 completed jobs this needs at least 6 empty ones and at most 4 with hits. The floors of
  // 4 and 1 keep a short history from matching: 3 completed jobs, all empty, do not reach it.
  if (summary.empty_completed_count >= std::max(4LL, completed / 2) &&
      summary.jobs_with_hits_count <= std::max(1LL, completed / 3)) {
    return "Esta pasando por muchas ciudades chicas. Ver 0 resultados aca no siempre significa error.";
  }
  // Duplicates must reach three times the new leads and never fewer than 20: 5 new leads need 20
  // duplicates, 10 need 30.
  if (duplicates >= std::max(20LL, fresh * 3)) return "Hay volumen, pero la mayor parte ya existe en el banco compartido.";
  if (fresh > 0 && summary.city_remaining_count > 0) {
    return "Ya sumo " + std::to_string(fresh) + " prospectos nuevos y todavia le quedan ciudades pendientes.";
  }
  // Reached with new leads only when no city remains, since the test before it takes the other
  // case.
  if (fresh > 0) return "Termino con " + std::to_string(fresh) + " prospectos nuevos detectados.";
  return "Todavia no aparecieron prospectos nuevos en esta programacion.";
}

}  // namespace glants::services::jobs
