// Lead review: the read side of the lead store (filtered lists, groups,
// distinct values, counts) and the review changes with the job totals.
#include <algorithm>
#include <set>

#include "app/models/group_tally.h"
#include "app/models/lead_tally.h"
#include "app/services/jobs/lead_query.h"
#include "app/services/jobs/lead_review.h"
#include "app/services/jobs/job_store.h"
#include "app/services/jobs/job_telemetry.h"
#include "app/util/text.h"
#include "app/models/enums/review_status.h"

namespace glants::services::jobs {

using models::enums::ReviewStatus;
namespace {

// Blanks count as given: a city of "  " still adds a condition, with the effect described at
// contains_pattern.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// Tests the normalized phone and not the phone as shown, the same test that approve_all_with_phone
// makes in SQL.
bool has_phone(const models::Lead& lead) { return lead.normalized_phone && !lead.normalized_phone->empty(); }

// The lower-cased column LIKE the lower-cased pattern, both folded by the database.
std::string contains(const std::string& column) { return "lower(" + column + ") LIKE lower(?)"; }

long long count_of(const storage::Value& value) { return storage::as_integer(value).value_or(0); }

}  // namespace

// The MySQL form has two placeholders and the other form one, so each use needs one bind_exact
// call at the same place in the value order.
std::string exact_equals(const std::string& column, storage::Dialect dialect) {
  return dialect == storage::Dialect::mysql ? "(" + column + " = ? AND BINARY " + column + " = ?)" : column + " = ?";
}

void bind_exact(storage::Params& params, const std::string& value, storage::Dialect dialect) {
  params.emplace_back(std::in_place_type<std::string>, value);
  if (dialect == storage::Dialect::mysql) params.emplace_back(std::in_place_type<std::string>, value);
}

// The word is pasted into the SQL unescaped, so it must not contain a quote. The MySQL parentheses
// let a caller put NOT in front and negate both comparisons together.
std::string exact_is(const std::string& column, std::string_view word, storage::Dialect dialect) {
  std::string equals = column + " = '" + std::string(word) + "'";
  // The collation's comparison first, so an index on the column still finds the rows.
  return dialect == storage::Dialect::mysql ? "(" + equals + " AND BINARY " + equals + ")" : equals;
}

std::string exact_key(const std::string& column, storage::Dialect dialect) {
  return dialect == storage::Dialect::mysql ? "BINARY " + column : column;
}

// " Rosario " gives "%Rosario%". A text of blanks gives "%%", which matches any non-null value, so
// such a filter still drops rows whose column is null.
std::string contains_pattern(const std::string& text) { return "%" + util::text::trim_whitespace(text) + "%"; }

void add_job_and_status(const LeadFilters& filters, storage::Dialect dialect, std::vector<std::string>& parts,
                        storage::Params& params) {
  if (filters.job_id && *filters.job_id != 0) {
    // Here and in lead_condition a part and its values are appended together. Placeholders are
    // matched by position, so splitting the two or changing the order of one alone would bind
    // values to the wrong columns.
    parts.push_back("job_id = ?");
    params.emplace_back(std::in_place_type<long long>, *filters.job_id);
  }
  if (given(filters.review_status)) {
    parts.push_back(exact_equals("review_status", dialect));
    bind_exact(params, *filters.review_status, dialect);
  }
}

std::string where_of(const std::vector<std::string>& parts) {
  std::string where;
  // {"a", "b"} gives " WHERE a AND b". Parts are joined as they are, so a part that contains OR
  // must bring its own parentheses.
  for (size_t i = 0; i < parts.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + parts[i];
  return where;
}

LeadCondition lead_condition(const LeadFilters& filters, storage::Dialect dialect) {
  std::vector<std::string> parts;
  LeadCondition condition;
  add_job_and_status(filters, dialect, parts, condition.params);
  if (given(filters.city)) {
    parts.push_back(contains("city"));
    condition.params.emplace_back(std::in_place_type<std::string>, contains_pattern(*filters.city));
  }
  if (given(filters.category_group)) {
    parts.push_back(contains("category_group"));
    condition.params.emplace_back(std::in_place_type<std::string>, contains_pattern(*filters.category_group));
  }
  if (given(filters.search)) {
    // The parentheses keep the ORs together; without them the AND of the neighbouring parts would
    // bind tighter, and a match on name could get past the job filter.
    parts.push_back("(" + contains("name") + " OR " + contains("phone") + " OR " + contains("website_domain") + " OR " +
                    contains("email") + ")");
    // One value for each of the four placeholders above: a city and a search filter together bind
    // five values.
    for (int i = 0; i < 4; ++i) condition.params.emplace_back(std::in_place_type<std::string>, contains_pattern(*filters.search));
  }
  if (filters.only_new) {
    // The null test is needed because NOT over a comparison with null yields null, and WHERE would
    // drop leads that have no scope.
    parts.push_back("(duplicate_scope IS NULL OR NOT " + exact_is("duplicate_scope", "historical", dialect) + ")");
  }
  if (filters.verified_email) {
    parts.push_back("email IS NOT NULL AND email <> '' AND " + exact_is("email_status", "valido", dialect));
  }
  if (filters.mobile_phone) {
    // A lead whose phone was not checked has a null phone_valid, which fails this test just as 0
    // does.
    parts.push_back("normalized_phone IS NOT NULL AND normalized_phone <> '' AND " +
                    exact_is("phone_type", "movil", dialect) + " AND phone_valid = 1");
  }
  condition.where = where_of(parts);
  return condition;
}

std::vector<std::shared_ptr<models::Lead>> LeadReview::list_leads(const LeadFilters& filters) {
  // Built once outside the retry, so a repeated attempt runs with the same text and values.
  LeadCondition condition = lead_condition(filters, db_.dialect());
  return _call_with_retry(
      [&] { return db_.select<models::Lead>(condition.where + kNewestLeadsFirst, condition.params); });
}

std::vector<storage::ResultRow> LeadReview::list_lead_columns(const LeadFilters& filters, const std::string& columns) {
  LeadCondition condition = lead_condition(filters, db_.dialect());
  return _call_with_retry([&] {
    return db_.query("SELECT " + columns + " FROM glants" + condition.where + kNewestLeadsFirst, condition.params);
  });
}

std::shared_ptr<models::Lead> LeadReview::get_lead(long long lead_id) { return db_.get<models::Lead>(lead_id); }

std::vector<std::shared_ptr<models::Lead>> LeadReview::recent_leads(long long job_id, int limit) {
  return _call_with_retry([&] {
    // A negative limit is raised to 0 and gives no rows; SQLite would read it as no limit and
    // MySQL would refuse it.
    return db_.select<models::Lead>(std::string("WHERE job_id = ?") + kNewestLeadsFirst + " LIMIT ?",
                                    {job_id, static_cast<long long>(std::max(limit, 0))});
  });
}

std::vector<std::shared_ptr<models::Lead>> LeadReview::group_leads(const std::string& duplicate_group_key,
                                                                   long long job_id) {
  storage::Params params = {job_id};
  bind_exact(params, duplicate_group_key, db_.dialect());
  return _call_with_retry([&] {
    // GroupMerge relies on this order: it folds the leads in as they come, so the score decides
    // whose contacts are taken first.
    return db_.select<models::Lead>(
        "WHERE job_id = ? AND " + exact_equals("duplicate_group_key", db_.dialect()) + " ORDER BY score DESC, id ASC",
        params);
  });
}

// A limit of -1 stands for all groups, because the paged version adds LIMIT just for 0 and above.
std::vector<DuplicateGroup> LeadReview::duplicate_groups(long long job_id) { return duplicate_groups(job_id, 0, -1); }

std::vector<DuplicateGroup> LeadReview::duplicate_groups(long long job_id, long long offset, int limit) {
  storage::Params params = {job_id};
  std::string page;
  if (limit >= 0) {
    // The two values follow the job id, as the page text stands at the end of either query below.
    page = " LIMIT ? OFFSET ?";
    params.emplace_back(std::in_place_type<long long>, limit);
    params.emplace_back(std::in_place_type<long long>, std::max(0LL, offset));
  }
  // Both queries give key, count and sample name in that order, since the loop at the end reads
  // the columns by position.
  std::string sql;
  if (models::lead_tally::present(db_)) {
    // The groups that the database keeps counted (group_tally.h); ties in the
    // key's order, as the grouping below gives them on SQLite.
    sql = "SELECT " + models::group_tally::key_text(db_.dialect()) + ", leads, sample_name FROM " +
          models::group_tally::kTable + " WHERE job_id = ? ORDER BY leads DESC, sample_name ASC, group_key ASC" + page;
  } else {
    // Grouped byte for byte, as group_leads and the merge read a group; every
    // key of a group is then the same text, so MIN gives it back.
    const std::string key = exact_key("duplicate_group_key", db_.dialect());
    // Leads without a key are left out first, or they would form one large group of their own;
    // HAVING then drops keys held by a single lead.
    sql = "SELECT MIN(duplicate_group_key), COUNT(*), MAX(name) FROM glants "
          "WHERE job_id = ? AND duplicate_group_key IS NOT NULL GROUP BY " + key +
          " HAVING COUNT(*) > 1 ORDER BY COUNT(*) DESC, MAX(name) ASC" + page;
  }
  auto rows = _call_with_retry([&] { return db_.query(sql, params); });
  std::vector<DuplicateGroup> groups;
  groups.reserve(rows.size());
  for (const auto& row : rows) {
    groups.push_back({storage::as_text(row[0]).value_or(""), count_of(row[1]), storage::as_text(row[2]).value_or("")});
  }
  return groups;
}

std::shared_ptr<models::Lead> LeadReview::update_review_status(models::Lead& lead, const std::string& status,
                                                               const std::optional<std::string>& notes) {
  // Only the unit of work's own copy is saved; a lead read elsewhere hands its id over.
  auto held = db_.get<models::Lead>(lead.id);
  // The lead was deleted in the meantime: nothing is written and the caller's copy stays
  // unchanged.
  if (!held) return nullptr;
  held->review_status = status;
  held->notes = notes;
  _commit_with_retry();
  db_.refresh(held);
  // A caller with a separate copy gets the reloaded values in it too; when it passed the held
  // object there is nothing to copy.
  if (held.get() != &lead) lead = *held;
  _refresh_job_totals(held->job_id);
  return held;
}

int LeadReview::approve_recent_with_phone(long long job_id, int limit) {
  int approved = 0;
  // The limit picks the newest leads before status and phone are looked at. With a limit of 16 and
  // 10 of those already approved, at most 6 are approved, however many older ones are pending.
  for (const auto& lead : recent_leads(job_id, limit)) {
    if (!is_review_status(lead->review_status, ReviewStatus::pending) || !has_phone(*lead)) continue;
    lead->review_status = to_text(ReviewStatus::approved);
    ++approved;
  }
  _commit_with_retry();
  _refresh_job_totals(job_id);
  return approved;
}

int LeadReview::approve_all_with_phone(long long job_id) {
  storage::Params params = {job_id};
  bind_exact(params, std::string(to_text(ReviewStatus::pending)), db_.dialect());
  auto leads = _call_with_retry([&] {
    return db_.select<models::Lead>("WHERE job_id = ? AND " + exact_equals("review_status", db_.dialect()) +
                                        " AND normalized_phone IS NOT NULL AND normalized_phone <> ''",
                                    params);
  });
  // No check is needed in the loop, as the query selected just pending leads with a phone; the
  // number of rows is therefore the number approved.
  for (const auto& lead : leads) lead->review_status = to_text(ReviewStatus::approved);
  _commit_with_retry();
  _refresh_job_totals(job_id);
  return static_cast<int>(leads.size());
}

int LeadReview::approve_filtered_with_phone(const LeadFilters& filters) {
  LeadFilters across_jobs = filters;
  across_jobs.job_id.reset();
  across_jobs.only_new = false;
  // Only the four list filters choose: a lead with any phone counts, valid or not.
  across_jobs.verified_email = false;
  across_jobs.mobile_phone = false;
  int approved = 0;
  std::set<long long> jobs;
  for (const auto& lead : list_leads(across_jobs)) {
    // Noted before the skip below, so a job whose matching leads all stay unchanged has its totals
    // refreshed as well.
    jobs.insert(lead->job_id);
    if (!is_review_status(lead->review_status, ReviewStatus::pending) || !has_phone(*lead)) continue;
    lead->review_status = to_text(ReviewStatus::approved);
    ++approved;
  }
  // One commit stores the approvals of all jobs, then each refresh commits for its own job: leads
  // from three existing jobs mean four commits.
  _commit_with_retry();
  for (long long job_id : jobs) _refresh_job_totals(job_id);
  return approved;
}

// Callers commit their lead changes first, because the counts come from the database. The job is
// held by the same unit of work, so the commit at the end writes the new totals.
void LeadReview::_refresh_job_totals(long long job_id) {
  auto job = JobStore(ctx_).get_job(job_id);
  if (!job) return;
  LiveMetrics counts = JobTelemetry(ctx_).job_lead_counts(job_id);
  job->total_processed = static_cast<int>(counts.total);
  job->total_review_pending = static_cast<int>(counts.pending_count);
  // Counts groups and not leads: one group of three and one of two give 2.
  job->total_duplicates = static_cast<int>(duplicate_groups(job_id).size());
  _commit_with_retry();
}

}  // namespace glants::services::jobs
