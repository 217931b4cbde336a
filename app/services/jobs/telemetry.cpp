// The search plan of a job with coordinates and the live figures of the job pages.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/models/lead_tally.h"
#include "app/services/jobs/lead_query.h"
#include "app/services/jobs/job_telemetry.h"
#include "app/services/jobs/group_merge.h"
#include "app/services/jobs/job_store.h"
#include "app/services/jobs/search_plan.h"
#include "app/services/jobs/subzones.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/models/enums/review_status.h"

namespace glants::services::jobs {

using models::enums::ReviewStatus;
namespace {

// A missing key and a value that is not a string both come back as nullopt, so a number or null
// stored under the key never throws.
std::optional<std::string> optional_text(const nlohmann::json& event, const char* key) {
  auto found = event.find(key);
  if (found == event.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Gives 0 when the stored text does not parse or is not an array; job_live_metrics raises that 0
// to 1 before multiplying.
long long keyword_count(const models::SearchJob& job) {
  auto keywords = util::parse_json(job.keywords_json);
  return keywords && keywords->is_array() ? static_cast<long long>(keywords->size()) : 0;
}

}  // namespace

// Builds one of two queries, from the tally table when it is present and from the lead rows
// otherwise. Both must select the same eight figures in the same order and bind only the job id,
// because the result is read by column position below.
LiveMetrics JobTelemetry::job_lead_counts(long long job_id) {
  const storage::Dialect dialect = db_.dialect();
  // Byte for byte, as the lead lists compare: "Pending" is not "pending" on MySQL either.
  auto status_is = [&](ReviewStatus status) { return exact_is("review_status", to_text(status), dialect); };
  std::string sql;
  if (models::lead_tally::present(db_)) {
    // The few rows of the job in the jobs' tally instead of every lead of the job.
    auto sum_when = [](const std::string& condition) {
      // A tally row stands for several leads, so its `leads` value is summed instead of counting
      // rows: two matching rows with 3 and 2 leads give 5.
      return " SUM(CASE WHEN " + condition + " THEN leads ELSE 0 END)";
    };
    const std::string pending_with_phone = status_is(ReviewStatus::pending) + " AND with_phone = 1";
    // `historical` and `with_phone` act as 0/1 factors here: a row with historical = 1 and leads =
    // 4 adds 4 to the historical sum, one with historical = 0 adds nothing.
    sql = std::string("SELECT SUM(leads), SUM(historical * leads),") + sum_when(status_is(ReviewStatus::approved)) +
          "," + sum_when(status_is(ReviewStatus::discarded)) + "," + sum_when(status_is(ReviewStatus::pending)) +
          ", SUM(with_phone * leads)," + sum_when(pending_with_phone) + "," +
          sum_when(pending_with_phone + " AND historical = 1") + " FROM " + models::lead_tally::kJobTable +
          " WHERE job_id = ?";
  } else {
    // One pass of counts in the database instead of loading every lead row.
    auto count_when = [](const std::string& condition) { return " COUNT(CASE WHEN " + condition + " THEN 1 END)"; };
    const std::string historical = exact_is("duplicate_scope", "historical", dialect);
    // The leads approve_all_with_phone approves, so a page can say how many before it runs.
    const std::string pending_with_phone =
        status_is(ReviewStatus::pending) + " AND normalized_phone IS NOT NULL AND normalized_phone <> ''";
    // The CASE has no ELSE, so a lead that fails the condition yields NULL, which COUNT skips.
    sql = "SELECT COUNT(*)," + count_when(historical) + "," + count_when(status_is(ReviewStatus::approved)) + "," +
          count_when(status_is(ReviewStatus::discarded)) + "," + count_when(status_is(ReviewStatus::pending)) + "," +
          count_when("normalized_phone IS NOT NULL AND normalized_phone <> ''") + "," +
          count_when(pending_with_phone) + "," + count_when(pending_with_phone + " AND " + historical) +
          " FROM glants WHERE job_id = ?";
  }
  auto rows = _call_with_retry([&] { return db_.query(sql, {job_id}); });
  LiveMetrics metrics;
  if (!rows.empty()) {
    const storage::ResultRow& row = rows.front();
    // SUM over no rows is NULL, not 0, so a job without tally rows still returns one row; value_or
    // turns its missing figures into zeros.
    auto count = [&](size_t i) { return storage::as_integer(row.at(i)).value_or(0); };
    metrics.total = count(0);
    metrics.historical_count = count(1);
    // Derived rather than queried, so new and historical always add up to the total: 10 leads with
    // 3 historical give 7 new.
    metrics.new_count = metrics.total - metrics.historical_count;
    metrics.approved_count = count(2);
    metrics.discarded_count = count(3);
    metrics.pending_count = count(4);
    metrics.with_phone_count = count(5);
    metrics.pending_with_phone_count = count(6);
    metrics.historical_pending_with_phone_count = count(7);
  }
  return metrics;
}

LiveMetrics JobTelemetry::job_live_metrics(long long job_id) {
  LiveMetrics metrics = job_lead_counts(job_id);
  auto job = JobStore(ctx_).get_job(job_id);
  // Without both coordinates there is no plan to count, and the sub-zone figures keep their
  // initial values.
  if (job && job->latitude && job->longitude) {
    SearchPlan plan = search_plan_of(*job);
    // Every keyword is searched at every center: 5 centers and 3 keywords make 15. A job with no
    // readable keywords counts as one, so the total stays at the number of centers.
    metrics.subzones_total = static_cast<long long>(plan.centers.size()) * std::max(1LL, keyword_count(*job));
    // The keys form a set, so a sub-zone whose end was recorded twice counts once.
    metrics.subzones_completed = static_cast<long long>(completed_subzone_keys(*job).size());
  }
  return metrics;
}

// Returns the last `limit` stored events in their stored order, oldest of them first.
std::vector<ScanEvent> recent_scan_events(const models::SearchJob& job, int limit) {
  std::vector<ScanEvent> events;
  auto stored = util::parse_json(job.scan_events_json);
  // The limit is tested here because a negative one cast to size_t below would become huge and
  // select every event.
  if (!stored || !stored->is_array() || limit <= 0) return events;
  size_t count = stored->size();
  // With 12 events and a limit of 5 this starts at index 7 and reads 7 to 11. With 12 or fewer
  // allowed it starts at 0, which also keeps the unsigned subtraction from wrapping.
  size_t first = count > static_cast<size_t>(limit) ? count - static_cast<size_t>(limit) : 0;
  for (size_t i = first; i < count; ++i) {
    const nlohmann::json& event = (*stored)[i];
    // Skipped entries still used up a place in the window, so fewer than `limit` events can come
    // back.
    if (!event.is_object()) continue;
    events.push_back({optional_text(event, "type").value_or(""), optional_text(event, "message").value_or(""),
                      optional_text(event, "label"), optional_text(event, "keyword"),
                      optional_text(event, "created_at").value_or("")});
  }
  return events;
}

std::vector<MapPoint> JobTelemetry::job_map_points(long long job_id, int limit) {
  // The job's leads newest first until enough have a point; MySQL's planner
  // would rather read every point of the bank's map index and sort them.
  const char* hint = db_.dialect() == storage::Dialect::mysql ? " FORCE INDEX (ix_glants_job_recent)" : "";
  auto rows = _call_with_retry([&] {
    return db_.query(std::string("SELECT ") + kMapPointColumns + " FROM glants" + hint +
                         " WHERE job_id = ? AND latitude IS NOT NULL AND longitude IS NOT NULL "
                         "ORDER BY created_at DESC, id DESC LIMIT ?",
                     {job_id, static_cast<long long>(std::max(0, limit))});
  });
  std::vector<MapPoint> points;
  points.reserve(rows.size());
  for (const storage::ResultRow& row : rows) points.push_back(map_point_of(row));
  return points;
}

// Finds the lead that represents each duplicate group of the job. Groups with a single member are
// left out by the HAVING clause, so a key absent from the map has nothing to merge.
std::map<std::string, std::shared_ptr<models::Lead>> JobTelemetry::group_primary_leads(long long job_id) {
  // The same key expression is used to select, group, match and sort, so the subquery and the
  // outer query agree on which leads belong together.
  const std::string key = exact_key("duplicate_group_key", db_.dialect());
  auto members = _call_with_retry([&] {
    return db_.select<models::Lead>(
        "WHERE job_id = ? AND " + key + " IN (SELECT " + key + " FROM glants WHERE job_id = ? "
        "AND duplicate_group_key IS NOT NULL GROUP BY " + key + " HAVING COUNT(*) > 1) "
        "ORDER BY " + key + ", score DESC, id ASC",
        {job_id, job_id});
  });
  // The first lead of each group that was not folded into another one: merging
  // into an absorbed lead would turn the earlier merge around.
  std::map<std::string, std::shared_ptr<models::Lead>> primaries;
  for (const auto& lead : members) {
    auto [slot, added] = primaries.emplace(lead->duplicate_group_key.value_or(""), lead);
    // Members arrive by falling score, so the slot changes at most once, from an absorbed lead to
    // the first one that is not. With scores 90 (absorbed), 80 and 70, the 80 wins; if all are
    // absorbed, the 90 stays.
    if (!added && is_absorbed(*slot->second) && !is_absorbed(*lead)) slot->second = lead;
  }
  return primaries;
}

std::map<std::string, std::shared_ptr<models::Lead>> JobTelemetry::group_primary_leads(
    long long job_id, const std::vector<std::string>& keys) {
  std::map<std::string, std::shared_ptr<models::Lead>> primaries;
  // An empty list would produce "IN ()", which MySQL rejects as a syntax error.
  if (keys.empty()) return primaries;
  std::string marks;
  // The job id goes in first because its placeholder comes before those of the keys.
  storage::Params params = {job_id};
  for (const auto& key : keys) {
    // One placeholder per key, so three keys give "?, ?, ?" and the key texts are bound, never
    // pasted into the SQL.
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(key);
  }
  auto members = _call_with_retry([&] {
    return db_.select<models::Lead>("WHERE job_id = ? AND duplicate_group_key IN (" + marks +
                                        ") ORDER BY duplicate_group_key, score DESC, id ASC",
                                    params);
  });
  // emplace leaves an existing entry alone, so the first row of each key stays: the highest score,
  // and the lowest id among equal scores.
  for (const auto& lead : members) primaries.emplace(lead->duplicate_group_key.value_or(""), lead);
  return primaries;
}

}  // namespace glants::services::jobs
