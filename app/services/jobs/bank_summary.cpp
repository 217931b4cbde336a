// The leads index's figures over the whole bank: counts under the filters, the
// top cities and categories, the filter choices. Read from the lead tally (a
// few hundred rows that the database keeps with every write) when the
// database keeps one and the filters can be told from it (all but the free
// search); from the leads themselves otherwise, with the same answers.
#include "app/models/lead_tally.h"
#include "app/services/jobs/lead_query.h"
#include "app/services/jobs/lead_review.h"
#include "app/models/enums/review_status.h"

namespace glants::services::jobs {

using models::enums::ReviewStatus;
namespace {

// An empty text counts as no filter, the same as an absent one, so "" adds no condition to the
// WHERE.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// SUM over no rows is NULL in SQL, so a value that does not read as an integer becomes 0 here and
// an empty bank shows zeros.
long long count_of(const storage::Value& value) { return storage::as_integer(value).value_or(0); }

// Reads the first column alone, so a query passed here must select the wanted text first.
std::vector<std::string> texts_of(const std::vector<storage::ResultRow>& rows) {
  std::vector<std::string> values;
  values.reserve(rows.size());
  for (const auto& row : rows) values.push_back(storage::as_text(row[0]).value_or(""));
  return values;
}

// Reads by position: the name from column 0, its count from column 1.
std::vector<NamedCount> named_counts(const std::vector<storage::ResultRow>& rows) {
  std::vector<NamedCount> counts;
  counts.reserve(rows.size());
  for (const auto& row : rows) counts.push_back({storage::as_text(row[0]).value_or(""), count_of(row[1])});
  return counts;
}

// The tally's texts of `column` that some lead still holds, each byte-exact
// value once (slots summed), then grouped as the leads' column groups them.
std::string live_values(const std::string& column, const std::string& missing, const std::string& also,
                        storage::Dialect dialect, const char* table = models::lead_tally::kTable) {
  // The rows of one group hold the same bytes, so MIN gives back that one spelling. HAVING drops a
  // text whose slots add up to 0, which no lead holds any more. The arguments go into the SQL as
  // text: a value belongs behind a ? in `also`, with its parameter bound by the caller, as
  // tallied_choices does for the job id.
  return "(SELECT MIN(" + column + ") AS " + column + ", SUM(leads) AS leads FROM " + table + " WHERE " + missing +
         " = 0" + also + " GROUP BY " + exact_key(column, dialect) + " HAVING SUM(leads) > 0) live";
}

// The tally's filter choices of `column` (city or category_group), of one job
// (from the jobs' tally) or of all, and the parameters of that query.
std::pair<std::string, storage::Params> tallied_choices(const std::string& column, const std::string& missing,
                                                   std::optional<long long> job_id, storage::Dialect dialect) {
  storage::Params params;
  // The empty text is left out here and missing values by live_values, which matches the IS NOT
  // NULL and <> '' of the direct query in distinct_values.
  std::string also = " AND " + column + " <> ''";
  const char* table = models::lead_tally::kTable;
  if (job_id) {
    // The ? and its parameter are added together, and the table changes with them, because the
    // filter needs a tally that has a job_id column.
    also += " AND job_id = ?";
    params.emplace_back(std::in_place_type<long long>, *job_id);
    table = models::lead_tally::kJobTable;
  }
  return {"SELECT " + column + " FROM " + live_values(column, missing, also, dialect, table) + " GROUP BY " + column +
              " ORDER BY " + column,
          params};
}

}  // namespace

// Returns no condition when a free search is given; lead_metrics then counts the leads themselves.
// The parameters are positional, so a part that contains a ? must push its value at the same point
// in the sequence as its text.
std::optional<LeadCondition> tally_condition(const LeadFilters& filters, storage::Dialect dialect) {
  if (given(filters.search)) return std::nullopt;
  std::vector<std::string> parts;
  LeadCondition condition;
  add_job_and_status(filters, dialect, parts, condition.params);
  if (given(filters.city)) {
    // The tally marks an absent city by a flag, so the flag is tested before the text is compared.
    // lower() on both sides makes the match ignore case, as for the category below.
    parts.push_back("city_missing = 0 AND lower(city) LIKE lower(?)");
    condition.params.emplace_back(std::in_place_type<std::string>, contains_pattern(*filters.city));
  }
  if (given(filters.category_group)) {
    parts.push_back("category_missing = 0 AND lower(category_group) LIKE lower(?)");
    condition.params.emplace_back(std::in_place_type<std::string>, contains_pattern(*filters.category_group));
  }
  if (filters.only_new) parts.push_back("historical = 0");
  if (filters.verified_email) parts.push_back("verified_email = 1");
  if (filters.mobile_phone) parts.push_back("mobile = 1");
  condition.where = where_of(parts);
  return condition;
}

std::vector<std::string> LeadReview::distinct_values(const std::string& column, const std::string& missing_column,
                                                     std::optional<long long> job_id) {
  // Job id 0 means all jobs, just like an absent id: both leave of_job false, and neither query
  // gets a job condition.
  bool of_job = job_id && *job_id != 0;
  if (models::lead_tally::present(db_)) {
    // Built once, outside the lambda, so a retry runs the same SQL with the same parameters.
    const auto query = tallied_choices(column, missing_column, of_job ? job_id : std::nullopt, db_.dialect());
    const std::string& sql = query.first;
    const storage::Params& params = query.second;
    return texts_of(_call_with_retry([&] { return db_.query(sql, params); }));
  }
  // Holds one value exactly when the SQL below contains its ?, since of_job decides both.
  storage::Params params;
  if (of_job) params.emplace_back(std::in_place_type<long long>, *job_id);
  return texts_of(_call_with_retry([&] {
    return db_.query("SELECT DISTINCT " + column + " FROM glants WHERE " + column + " IS NOT NULL AND " + column +
                         " <> ''" + (of_job ? " AND job_id = ?" : "") + " ORDER BY " + column,
                     params);
  }));
}

std::vector<std::string> LeadReview::distinct_cities(std::optional<long long> job_id) {
  return distinct_values("city", "city_missing", job_id);
}

std::vector<std::string> LeadReview::distinct_categories(std::optional<long long> job_id) {
  return distinct_values("category_group", "category_missing", job_id);
}

// The figures span all jobs: the job filter is dropped from a copy, while the other filters still
// apply. Both branches must select the same seven figures in the same order, because the rows are
// read by position at the end.
LeadMetrics LeadReview::lead_metrics(const LeadFilters& filters) {
  LeadFilters across_jobs = filters;
  across_jobs.job_id.reset();
  // One sum per status; the statuses are bound in this order.
  const std::string status = exact_equals("review_status", db_.dialect());
  storage::Params params;
  // The status placeholders stand in the SELECT list, ahead of those in the WHERE, so the statuses
  // are bound before the filters' parameters are appended. This order must also match the
  // approved, pending and discarded fields filled below.
  for (ReviewStatus each : {ReviewStatus::approved, ReviewStatus::pending, ReviewStatus::discarded}) {
    bind_exact(params, std::string(to_text(each)), db_.dialect());
  }
  std::string sql;
  std::optional<LeadCondition> tallied;
  // Stays empty when there is no tally or when the filters include a free search; either case
  // leads to the count over the leads.
  if (models::lead_tally::present(db_)) tallied = tally_condition(across_jobs, db_.dialect());
  if (tallied) {
    // A tally row stands for `leads` leads at once, so the sums add that number where the other
    // branch adds 1. A row with leads = 5, with_phone = 1 and with_email = 0 adds 5 to the total,
    // 5 to the phones and 0 to the emails.
    const std::string status_sum = "SUM(CASE WHEN " + status + " THEN leads ELSE 0 END)";
    sql = "SELECT SUM(leads), " + status_sum + ", " + status_sum + ", " + status_sum +
          ", SUM(with_phone * leads), SUM(with_email * leads), SUM(historical * leads) FROM " +
          models::lead_tally::kTable + tallied->where;
    params.insert(params.end(), tallied->params.begin(), tallied->params.end());
  } else {
    // Counted by the database over exactly the rows of list_leads.
    LeadCondition condition = lead_condition(across_jobs, db_.dialect());
    const std::string status_sum = "SUM(CASE WHEN " + status + " THEN 1 ELSE 0 END)";
    sql = "SELECT COUNT(*), " + status_sum + ", " + status_sum + ", " + status_sum +
          ", SUM(CASE WHEN normalized_phone IS NOT NULL AND normalized_phone <> '' THEN 1 ELSE 0 END)"
          ", SUM(CASE WHEN email IS NOT NULL AND email <> '' THEN 1 ELSE 0 END)"
          ", SUM(CASE WHEN " + exact_is("duplicate_scope", "historical", db_.dialect()) + " THEN 1 ELSE 0 END) FROM glants" +
          condition.where;
    params.insert(params.end(), condition.params.begin(), condition.params.end());
  }
  auto rows = _call_with_retry([&] { return db_.query(sql, params); });
  LeadMetrics metrics;
  // An aggregate without GROUP BY gives one row even when no lead matches; its sums are then NULL,
  // which count_of turns into 0.
  if (rows.empty()) return metrics;
  const auto& row = rows[0];
  metrics.total = count_of(row[0]);
  metrics.approved = count_of(row[1]);
  metrics.pending = count_of(row[2]);
  metrics.discarded = count_of(row[3]);
  metrics.with_phone = count_of(row[4]);
  metrics.with_email = count_of(row[5]);
  metrics.historical_duplicates = count_of(row[6]);
  return metrics;
}

// Unlike the filter choices, the ranking keeps the empty text and excludes missing values alone,
// in both branches. Ties are ordered by the text, so a cut at the limit falls at the same place
// from one call to the next.
std::vector<NamedCount> LeadReview::top_values(const std::string& column, const std::string& missing_column,
                                               int limit) {
  // A negative limit becomes 0 and gives no rows; SQLite would read a negative LIMIT as no limit
  // at all.
  storage::Params params = {static_cast<long long>(std::max(limit, 0))};
  if (models::lead_tally::present(db_)) {
    return named_counts(_call_with_retry([&] {
      // Sums again because the column's own grouping may be coarser than the byte-exact one
      // inside. Where the column ignores case, "Roma" with 3 leads and "ROMA" with 2 arrive as two
      // rows and leave as one with 5.
      return db_.query("SELECT " + column + ", SUM(leads) FROM " + live_values(column, missing_column, "", db_.dialect()) +
                           " GROUP BY " + column + " ORDER BY SUM(leads) DESC, " + column + " ASC LIMIT ?",
                       params);
    }));
  }
  return named_counts(_call_with_retry([&] {
    return db_.query("SELECT " + column + ", COUNT(*) FROM glants WHERE " + column + " IS NOT NULL GROUP BY " + column +
                         " ORDER BY COUNT(*) DESC, " + column + " ASC LIMIT ?",
                     params);
  }));
}

std::vector<NamedCount> LeadReview::top_cities(int limit) { return top_values("city", "city_missing", limit); }

std::vector<NamedCount> LeadReview::top_categories(int limit) {
  return top_values("category_group", "category_missing", limit);
}

}  // namespace glants::services::jobs
