// The lead lists a page at a time: keyset pages in the lists' order, the count
// under the same filters, and the map of the filtered leads, bounded whatever
// the size of the list.
#include <algorithm>
#include <cmath>

#include "app/models/lead_tally.h"
#include "app/services/jobs/lead_query.h"
#include "app/services/jobs/lead_review.h"

namespace glants::services::jobs {
namespace {

constexpr const char* kHasPoint = "latitude IS NOT NULL AND longitude IS NOT NULL";

// `where` (" WHERE ..." or empty) with one more condition.
std::string and_also(const std::string& where, const std::string& condition) {
  return (where.empty() ? " WHERE " : where + " AND ") + condition;
}

bool usable(const MapArea& area) {
  return std::isfinite(area.south) && std::isfinite(area.north) && std::isfinite(area.west) &&
         std::isfinite(area.east) && area.south <= area.north && area.west <= area.east;
}

// The columns of a list row, in the order list_row_of reads them.
constexpr const char* kLeadListColumns =
    "id, name, category_group, category_text, city, phone, email, score, review_status, duplicate_scope, email_status, "
    "phone_valid";

// A text column's value; a NULL (or a value of another kind) is none.
std::optional<std::string> text_at(const storage::ResultRow& row, size_t column) {
  auto text = std::get_if<std::string>(&row[column]);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

LeadListRow list_row_of(const storage::ResultRow& row) {
  LeadListRow lead;
  lead.id = storage::as_integer(row[0]).value_or(0);
  lead.name = text_at(row, 1).value_or("");
  lead.category_group = text_at(row, 2);
  lead.category_text = text_at(row, 3);
  lead.city = text_at(row, 4);
  lead.phone = text_at(row, 5);
  lead.email = text_at(row, 6);
  lead.score = storage::as_integer(row[7]).value_or(0);
  lead.review_status = text_at(row, 8).value_or("");
  lead.duplicate_scope = text_at(row, 9);
  lead.email_status = text_at(row, 10);
  if (auto valid = storage::as_integer(row[11])) lead.phone_valid = static_cast<int>(*valid);
  return lead;
}

}  // namespace

MapPoint map_point_of(const storage::ResultRow& row) {
  MapPoint point;
  point.id = storage::as_integer(row[0]).value_or(0);
  point.name = storage::as_text(row[1]).value_or("");
  point.city = storage::as_text(row[2]);
  point.category_group = storage::as_text(row[3]);
  if (!point.category_group || point.category_group->empty()) point.category_group = storage::as_text(row[4]);
  point.phone = storage::as_text(row[5]);
  point.latitude = storage::as_double(row[6]).value_or(0);
  point.longitude = storage::as_double(row[7]).value_or(0);
  point.review_status = storage::as_text(row[8]).value_or("");
  return point;
}

LeadPage LeadReview::list_lead_page(const LeadFilters& filters, std::optional<long long> after_id, int limit) {
  limit = std::clamp(limit, 1, kMaxLeadPageRows);
  LeadCondition condition = lead_condition(filters, db_.dialect());
  std::string where = condition.where;
  storage::Params params = condition.params;
  if (after_id) {
    // The stored stamp of the last lead shown, bound back as read, so the comparison is
    // exact whatever fraction or form the column holds.
    auto stamp = _call_with_retry([&] { return db_.query("SELECT created_at FROM glants WHERE id = ?", {*after_id}); });
    if (stamp.empty()) return {};
    // Written as a range on created_at first, so both databases walk the index from there.
    where = and_also(where, "created_at <= ? AND (created_at < ? OR id < ?)");
    params.push_back(stamp[0][0]);
    params.push_back(stamp[0][0]);
    params.emplace_back(std::in_place_type<long long>, *after_id);
  }
  params.emplace_back(std::in_place_type<long long>, limit + 1);
  auto rows = _call_with_retry([&] {
    return db_.query(std::string("SELECT ") + kLeadListColumns + " FROM glants" + where + kNewestLeadsFirst + " LIMIT ?",
                     params);
  });
  LeadPage page;
  const bool more = static_cast<int>(rows.size()) > limit;
  if (more) rows.resize(static_cast<size_t>(limit));
  page.rows.reserve(rows.size());
  for (const auto& row : rows) page.rows.push_back(list_row_of(row));
  if (more) page.next_after = page.rows.back().id;
  return page;
}

long long LeadReview::count_leads(const LeadFilters& filters) {
  std::optional<LeadCondition> tallied;
  if (models::lead_tally::present(db_)) tallied = tally_condition(filters, db_.dialect());
  std::string sql;
  LeadCondition condition;
  if (tallied) {
    // The tally's few rows: a job's from the jobs' tally, the bank's from its own.
    condition = std::move(*tallied);
    bool of_job = filters.job_id && *filters.job_id != 0;
    sql = std::string("SELECT SUM(leads) FROM ") +
          (of_job ? models::lead_tally::kJobTable : models::lead_tally::kTable) + condition.where;
  } else {
    condition = lead_condition(filters, db_.dialect());
    sql = "SELECT COUNT(*) FROM glants" + condition.where;
  }
  auto rows = _call_with_retry([&] { return db_.query(sql, condition.params); });
  return rows.empty() ? 0 : storage::as_integer(rows[0][0]).value_or(0);
}

LeadMapData LeadReview::lead_map_data(const LeadFilters& filters, const std::optional<MapArea>& area, int max_points,
                                      int grid) {
  LeadCondition condition = lead_condition(filters, db_.dialect());
  std::string where = and_also(condition.where, kHasPoint);
  storage::Params params = condition.params;
  if (area && usable(*area)) {
    where += " AND latitude >= ? AND latitude <= ? AND longitude >= ? AND longitude <= ?";
    for (double bound : {area->south, area->north, area->west, area->east}) params.emplace_back(bound);
  }
  LeadMapData data;
  auto extent = _call_with_retry([&] {
    return db_.query("SELECT COUNT(*), MIN(latitude), MAX(latitude), MIN(longitude), MAX(longitude) FROM glants" + where,
                     params);
  });
  if (extent.empty()) return data;
  data.total = storage::as_integer(extent[0][0]).value_or(0);
  if (data.total == 0) return data;
  if (data.total <= max_points) {
    // The few points are read from the leads with a point and sorted then ("+"
    // keeps the order from choosing the index of every lead, newest first).
    auto rows = _call_with_retry([&] {
      return db_.query(std::string("SELECT ") + kMapPointColumns + " FROM glants" + where +
                           " ORDER BY +created_at DESC, +id DESC",
                       params);
    });
    data.points.reserve(rows.size());
    for (const auto& row : rows) data.points.push_back(map_point_of(row));
    return data;
  }
  // Too many to draw one by one: their counts on a grid over what they cover.
  double south = storage::as_double(extent[0][1]).value_or(0), north = storage::as_double(extent[0][2]).value_or(0);
  double west = storage::as_double(extent[0][3]).value_or(0), east = storage::as_double(extent[0][4]).value_or(0);
  grid = std::clamp(grid, 1, 256);
  double cell = std::max({(north - south) / grid, (east - west) / grid, 1e-6});
  // Cells numbered from the south-west corner; MySQL's CAST rounds, so it floors instead.
  const bool mysql = db_.dialect() == storage::Dialect::mysql;
  auto index = [&](const char* column) {
    std::string offset = std::string("(") + column + " - ?) / ?";
    return mysql ? "FLOOR(" + offset + ")" : "CAST(" + offset + " AS INTEGER)";
  };
  storage::Params grouped = params;  // the GROUP BY placeholders follow the WHERE ones
  grouped.insert(grouped.end(), {south, cell, west, cell});
  auto rows = _call_with_retry([&] {
    // The cells in any order: MySQL would otherwise sort them by the grouping.
    return db_.query("SELECT AVG(latitude), AVG(longitude), COUNT(*) FROM glants" + where + " GROUP BY " +
                         index("latitude") + ", " + index("longitude") + (mysql ? " ORDER BY NULL" : ""),
                     grouped);
  });
  data.cells.reserve(rows.size());
  for (const auto& row : rows) {
    data.cells.push_back({storage::as_double(row[0]).value_or(0), storage::as_double(row[1]).value_or(0),
                          storage::as_integer(row[2]).value_or(0)});
  }
  return data;
}

}  // namespace glants::services::jobs
