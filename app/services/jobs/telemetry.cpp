// The search plan of a job with coordinates and the live figures of the job pages.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/models/lead_tally.h"
#include "app/services/jobs/lead_query.h"
#include "app/services/jobs/service.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/models/enums/review_status.h"

namespace glants::jobs {

using enums::ReviewStatus;
namespace {

constexpr double kMetersPerDegree = 111320.0;
constexpr double kPi = 3.14159265358979323846;

// int(radius × factor): the product truncated towards zero.
int scaled(int radius_meters, double factor) { return static_cast<int>(radius_meters * factor); }

std::optional<std::string> optional_text(const nlohmann::json& event, const char* key) {
  auto found = event.find(key);
  if (found == event.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A letter of a word: ASCII letters and every byte of a non-ASCII character.
bool is_word_byte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) || byte >= 0x80;
}

// True when `word` occurs in `text` with no letter right before or after it, so
// that "este" is not found inside "sudoeste" or "noroeste".
bool contains_word(const std::string& text, const std::string& word) {
  if (word.empty()) return false;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    size_t end = at + word.size();
    bool starts = at == 0 || !is_word_byte(text[at - 1]);
    bool ends = end == text.size() || !is_word_byte(text[end]);
    if (starts && ends) return true;
  }
  return false;
}

long long keyword_count(const models::SearchJob& job) {
  auto keywords = util::parse_json(job.keywords_json);
  return keywords && keywords->is_array() ? static_cast<long long>(keywords->size()) : 0;
}

}  // namespace

void SearchJobService::add_ring(SearchPlan& plan, double latitude, double longitude, int distance,
                                const std::vector<int>& bearings, const std::string& suffix) {
  for (int bearing : bearings) {
    auto [lat, lng] = _offset_point(latitude, longitude, distance, bearing);
    plan.centers.push_back({lat, lng, _angle_label(bearing) + suffix});
  }
}

SearchPlan SearchJobService::_build_search_plan(double latitude, double longitude, int radius_meters,
                                                int desired_results) {
  SearchPlan plan;
  plan.centers.push_back({latitude, longitude, "centro"});
  if (radius_meters <= 4000 && desired_results <= 20) {
    plan.sector_radius_meters = radius_meters;
    return plan;
  }
  if (radius_meters <= 12000 && desired_results <= 80) {
    add_ring(plan, latitude, longitude, std::max(1200, scaled(radius_meters, 0.42)), {0, 90, 180, 270}, "");
    plan.sector_radius_meters = std::max(1500, scaled(radius_meters, 0.55));
    return plan;
  }
  int inner = std::max(1200, scaled(radius_meters, 0.36));
  add_ring(plan, latitude, longitude, inner, {0, 45, 90, 135, 180, 225, 270, 315}, "");
  if (desired_results > 120 || radius_meters > 18000) {
    int outer = std::max(inner + 800, scaled(radius_meters, 0.68));
    add_ring(plan, latitude, longitude, outer, {0, 90, 180, 270}, " exterior");
  }
  plan.sector_radius_meters = std::max(1500, scaled(radius_meters, plan.centers.size() <= 9 ? 0.38 : 0.3));
  return plan;
}

std::pair<double, double> SearchJobService::_offset_point(double latitude, double longitude, int distance,
                                                          int bearing) {
  double b = bearing * kPi / 180.0;
  double latitude_change = distance * std::cos(b) / kMetersPerDegree;
  // The floor keeps the longitude change finite near the poles.
  double c = std::max(0.2, std::cos(latitude * kPi / 180.0));
  double longitude_change = distance * std::sin(b) / (kMetersPerDegree * c);
  return {latitude + latitude_change, longitude + longitude_change};
}

std::string SearchJobService::_angle_label(int bearing) {
  static const std::pair<int, const char*> kWords[] = {{0, "norte"},   {45, "noreste"},  {90, "este"},
                                                       {135, "sudeste"}, {180, "sur"},     {225, "sudoeste"},
                                                       {270, "oeste"},   {315, "noroeste"}};
  for (const auto& [degrees, word] : kWords) {
    if (degrees == bearing) return word;
  }
  throw std::invalid_argument("rumbo sin nombre: " + std::to_string(bearing));
}

SearchPlan SearchJobService::get_search_plan_preview(const models::SearchJob& job) {
  return _build_search_plan(job.latitude.value_or(0), job.longitude.value_or(0), job.radius_meters,
                            job.max_results_per_keyword);
}

LiveMetrics SearchJobService::job_lead_counts(long long job_id) {
  const db::Dialect dialect = db_.dialect();
  // Byte for byte, as the lead lists compare: "Pending" is not "pending" on MySQL either.
  auto status_is = [&](ReviewStatus status) { return exact_is("review_status", to_text(status), dialect); };
  std::string sql;
  if (lead_tally::present(db_)) {
    // The few rows of the job in the jobs' tally instead of every lead of the job.
    auto sum_when = [](const std::string& condition) {
      return " SUM(CASE WHEN " + condition + " THEN leads ELSE 0 END)";
    };
    const std::string pending_with_phone = status_is(ReviewStatus::pending) + " AND with_phone = 1";
    sql = std::string("SELECT SUM(leads), SUM(historical * leads),") + sum_when(status_is(ReviewStatus::approved)) +
          "," + sum_when(status_is(ReviewStatus::discarded)) + "," + sum_when(status_is(ReviewStatus::pending)) +
          ", SUM(with_phone * leads)," + sum_when(pending_with_phone) + "," +
          sum_when(pending_with_phone + " AND historical = 1") + " FROM " + lead_tally::kJobTable + " WHERE job_id = ?";
  } else {
    // One pass of counts in the database instead of loading every lead row.
    auto count_when = [](const std::string& condition) { return " COUNT(CASE WHEN " + condition + " THEN 1 END)"; };
    const std::string historical = exact_is("duplicate_scope", "historical", dialect);
    // The leads approve_all_with_phone approves, so a page can say how many before it runs.
    const std::string pending_with_phone =
        status_is(ReviewStatus::pending) + " AND normalized_phone IS NOT NULL AND normalized_phone <> ''";
    sql = "SELECT COUNT(*)," + count_when(historical) + "," + count_when(status_is(ReviewStatus::approved)) + "," +
          count_when(status_is(ReviewStatus::discarded)) + "," + count_when(status_is(ReviewStatus::pending)) + "," +
          count_when("normalized_phone IS NOT NULL AND normalized_phone <> ''") + "," +
          count_when(pending_with_phone) + "," + count_when(pending_with_phone + " AND " + historical) +
          " FROM glants WHERE job_id = ?";
  }
  auto rows = _call_with_retry([&] { return db_.query(sql, {job_id}); });
  LiveMetrics metrics;
  if (!rows.empty()) {
    const db::ResultRow& row = rows.front();
    auto count = [&](size_t i) { return db::as_integer(row.at(i)).value_or(0); };
    metrics.total = count(0);
    metrics.historical_count = count(1);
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

LiveMetrics SearchJobService::job_live_metrics(long long job_id) {
  LiveMetrics metrics = job_lead_counts(job_id);
  auto job = get_job(job_id);
  if (job && job->latitude && job->longitude) {
    SearchPlan plan = get_search_plan_preview(*job);
    metrics.subzones_total = static_cast<long long>(plan.centers.size()) * std::max(1LL, keyword_count(*job));
    metrics.subzones_completed = static_cast<long long>(completed_subzone_keys(*job).size());
  }
  return metrics;
}

std::vector<ScanEvent> SearchJobService::recent_scan_events(const models::SearchJob& job, int limit) {
  std::vector<ScanEvent> events;
  auto stored = util::parse_json(job.scan_events_json);
  if (!stored || !stored->is_array() || limit <= 0) return events;
  size_t count = stored->size();
  size_t first = count > static_cast<size_t>(limit) ? count - static_cast<size_t>(limit) : 0;
  for (size_t i = first; i < count; ++i) {
    const nlohmann::json& event = (*stored)[i];
    if (!event.is_object()) continue;
    events.push_back({optional_text(event, "type").value_or(""), optional_text(event, "message").value_or(""),
                      optional_text(event, "label"), optional_text(event, "keyword"),
                      optional_text(event, "created_at").value_or("")});
  }
  return events;
}

std::vector<MapPoint> SearchJobService::job_map_points(long long job_id, int limit) {
  // The job's leads newest first until enough have a point; MySQL's planner
  // would rather read every point of the bank's map index and sort them.
  const char* hint = db_.dialect() == db::Dialect::mysql ? " FORCE INDEX (ix_glants_job_recent)" : "";
  auto rows = _call_with_retry([&] {
    return db_.query(std::string("SELECT ") + kMapPointColumns + " FROM glants" + hint +
                         " WHERE job_id = ? AND latitude IS NOT NULL AND longitude IS NOT NULL "
                         "ORDER BY created_at DESC, id DESC LIMIT ?",
                     {job_id, static_cast<long long>(std::max(0, limit))});
  });
  std::vector<MapPoint> points;
  points.reserve(rows.size());
  for (const db::ResultRow& row : rows) points.push_back(map_point_of(row));
  return points;
}

std::map<std::string, std::shared_ptr<models::Lead>> SearchJobService::group_primary_leads(long long job_id) {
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
    if (!added && SearchJobService::is_absorbed(*slot->second) && !SearchJobService::is_absorbed(*lead)) slot->second = lead;
  }
  return primaries;
}

std::map<std::string, std::shared_ptr<models::Lead>> SearchJobService::group_primary_leads(
    long long job_id, const std::vector<std::string>& keys) {
  std::map<std::string, std::shared_ptr<models::Lead>> primaries;
  if (keys.empty()) return primaries;
  std::string marks;
  db::Params params = {job_id};
  for (const auto& key : keys) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(key);
  }
  auto members = _call_with_retry([&] {
    return db_.select<models::Lead>("WHERE job_id = ? AND duplicate_group_key IN (" + marks +
                                        ") ORDER BY duplicate_group_key, score DESC, id ASC",
                                    params);
  });
  for (const auto& lead : members) primaries.emplace(lead->duplicate_group_key.value_or(""), lead);
  return primaries;
}

std::optional<std::string> SearchJobService::infer_current_scan_label(
    const std::optional<std::string>& progress_message, const std::vector<SearchCenter>& centers) {
  if (!progress_message || progress_message->empty()) return std::nullopt;
  std::string message = text::to_lower(*progress_message);
  for (const SearchCenter& center : centers) {
    if (contains_word(message, text::to_lower(center.label))) return center.label;
  }
  return std::nullopt;
}

}  // namespace glants::jobs
