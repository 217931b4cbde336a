#pragma once
// The SQL of the lead list filters, shared by the lead lists, their counts,
// the exports and the leads index, so that every one of them selects exactly
// the leads that list_leads returns.

#include <string>
#include <string_view>
#include <vector>

#include "app/storage/database.h"
#include "app/services/jobs/service.h"

namespace glants::services::jobs {

// A condition on `glants` rows: " WHERE ..." (empty when no filter applies) and
// the values of its "?" placeholders, in order.
struct LeadCondition {
  std::string where;
  storage::Params params;
};

// The LIKE pattern of a contains-filter: the trimmed text anywhere.
std::string contains_pattern(const std::string& text);

// The parts every condition of `filters` starts with: the job (a non-zero id) and
// the review status, appended to `parts` with their values bound in order.
void add_job_and_status(const LeadFilters& filters, storage::Dialect dialect, std::vector<std::string>& parts,
                        storage::Params& params);

// " WHERE a AND b ..." of `parts`; empty when there are none.
std::string where_of(const std::vector<std::string>& parts);

// The condition of `filters` as list_leads applies it.
LeadCondition lead_condition(const LeadFilters& filters, storage::Dialect dialect);

// The same condition over the rows of the lead tallies (lead_tally.h), or
// nothing when the filters need a lead's own columns (the free search reads
// name, phone, site and e-mail). A job's filter needs the jobs' tally.
std::optional<LeadCondition> tally_condition(const LeadFilters& filters, storage::Dialect dialect);

// `column = ?` compared byte for byte: MySQL's case-insensitive collations
// would otherwise let "APPROVED" equal "approved". On MySQL the collation's
// comparison comes first, so an index on the column still finds the rows: the
// value is then bound twice (bind_exact).
std::string exact_equals(const std::string& column, storage::Dialect dialect);

// Appends the value of one exact_equals condition to `params`.
void bind_exact(storage::Params& params, const std::string& value, storage::Dialect dialect);

// `column = 'word'` compared byte for byte, for a fixed word of the code (a
// status or scope, never outside input): counts then agree with the lists.
std::string exact_is(const std::string& column, std::string_view word, storage::Dialect dialect);

// The column as a grouping or IN key that keeps byte-different texts apart
// ("k1" and "K1" are two groups on MySQL too).
std::string exact_key(const std::string& column, storage::Dialect dialect);

// The columns of a map point, in the order map_point_of reads them.
inline constexpr const char* kMapPointColumns =
    "id, name, city, category_group, category_text, phone, latitude, longitude, review_status";
// A row of kMapPointColumns as a map point (the category text stands in for an empty group).
MapPoint map_point_of(const storage::ResultRow& row);

// The order of the lead lists: newest first, ties by the higher id.
inline constexpr const char* kNewestLeadsFirst = " ORDER BY created_at DESC, id DESC";

}  // namespace glants::services::jobs
