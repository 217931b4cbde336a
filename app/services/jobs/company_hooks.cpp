// The company workspace's hooks on job state. Operator jobs (no company id, no
// company search, no bridge entry) are never touched by them. The upload of a
// finished bridge job is in bridge_sync.cpp.
#include <nlohmann/json.hpp>

#include "app/services/jobs/company_hooks.h"
#include "app/services/jobs/company_schedule.h"
#include "app/services/jobs/company_searches.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/models/enums/job_status.h"

namespace glants::services::jobs {
namespace {

// Carries a job's state into the company rows that refer to it: the saved search, the daily run
// and the lead action. The search and daily hooks copy what the job holds at the moment of the
// call and commit themselves, so a new status must be on the job before they run. The lead action
// is only queued, and its statement runs with a later commit. A job without the matching company
// link makes each hook return before it writes.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// An empty source_city counts as absent and gives way to city, which may itself be absent; the
// record then holds a JSON null.
std::optional<std::string> job_city(const models::SearchJob& job) {
  if (job.source_city && !job.source_city->empty()) return job.source_city;
  return job.city;
}

// The search's record of how its last job ended.
std::string result_record(const models::SearchJob& job, storage::DateTime now) {
  std::string finished_at = storage::format_datetime(now);
  // Relies on format_datetime starting with a ten-character date, so that index 10 is the
  // separator between date and time.
  finished_at[10] = 'T';
  nlohmann::ordered_json record = {{"job_id", job.id},
                                   {"status", job.status},
                                   {"city", text_or_null(job_city(job))},
                                   {"total_raw", job.total_raw},
                                   {"total_processed", job.total_processed},
                                   {"total_duplicates", job.total_duplicates},
                                   {"total_review_pending", job.total_review_pending},
                                   {"progress_percent", job.progress_percent},
                                   {"error_message", text_or_null(job.error_message)},
                                   {"finished_at", finished_at}};
  return util::to_storage_json(record);
}

}  // namespace

void CompanyHooks::_sync_company_search_job_state(models::SearchJob& job) {
  if (!job.company_search_id) return;
  auto search = CompanySearches(ctx_).get_company_search(*job.company_search_id);
  if (!search) return;
  storage::DateTime now = storage::local_now();
  search->last_job_id = job.id;
  search->last_run_status = job.status;
  search->last_run_city = job_city(job);
  // A job still queued or running updates just the last job, status and city; the finish times and
  // the next run wait for its end.
  if (models::enums::is_finished(job.status)) {
    search->last_finished_at = now;
    search->ultima_ejecucion_at = now;
    search->last_result_json = result_record(job, now);
    // Counted from the finish, not from the slot that started the job: a daily 09:00 search whose
    // job ends at 09:20 gets 09:00 tomorrow.
    search->proxima_ejecucion_at = next_company_search_run(*search, now);
  }
  search->updated_at = now;
  _commit_with_retry();
}

void CompanyHooks::_sync_company_daily_job_state(models::SearchJob& job) {
  if (job.source_scope.value_or("") != "company_daily") return;
  if (util::text::trim_whitespace(job.company_id.value_or("")).empty()) return;
  // If several daily runs carry this job id, the one with the lowest id is updated.
  auto runs = _call_with_retry(
      [&] { return db_.select<models::CompanyDailyRun>("WHERE job_id = ? ORDER BY id LIMIT 1", {job.id}); });
  if (runs.empty()) return;
  runs.front()->status = job.status;
  runs.front()->updated_at = storage::utc_now();
  _commit_with_retry();
}

void CompanyHooks::_touch_company_lead_action(models::SearchJob& job, long long lead_id) {
  if (lead_id <= 0) return;
  touch_company_lead_action_at_commit(job, [lead_id] { return lead_id; });
}

void CompanyHooks::touch_company_lead_action_at_commit(models::SearchJob& job, std::function<long long()> lead_id) {
  std::string empresa_id = util::text::trim_whitespace(job.company_id.value_or(""));
  if (empresa_id.empty()) return;
  // Taken when the action is queued, not at the commit, and used for both created_at and
  // updated_at.
  storage::DateTime now = storage::utc_now();
  // The CRM owns estado, usuario_id and its own columns: an existing row only
  // has its updated_at moved (MySQL), or is left alone (the local file).
  std::string sql = db_.dialect() == storage::Dialect::mysql
                        ? "INSERT INTO glants_empresas_acciones (empresa_id, glant_id, usuario_id, estado, created_at, "
                          "updated_at) VALUES (?, ?, NULL, 'nuevo', ?, ?) ON DUPLICATE KEY UPDATE updated_at = "
                          "VALUES(updated_at)"
                        : "INSERT OR IGNORE INTO glants_empresas_acciones (empresa_id, glant_id, usuario_id, estado, "
                          "created_at, updated_at) VALUES (?, ?, NULL, 'nuevo', ?, ?)";
  // The parameters are built in the callback because lead_id() may have no id to give until the
  // commit assigns it. The captures are by value since the callback outlives this call; whatever
  // the caller's lead_id refers to must live until the commit too. Both statements take these four
  // parameters in this order.
  db_.execute_at_commit(sql, [empresa_id, lead_id = std::move(lead_id), now] {
    return storage::Params{empresa_id, lead_id(), now, now};
  });
}

}  // namespace glants::services::jobs
