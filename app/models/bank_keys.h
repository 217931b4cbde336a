#pragma once
// The columns that the lead bank's look-ups compare, and the indexes that
// serve them, on each engine. Both engines must give the same answers:
// values compare byte for byte, and a city compares after folding ASCII
// letters only (what SQLite's lower() folds), never accents or trailing
// blanks. SQLite compares the columns themselves (the city through its NOCASE
// collation); MySQL's columns carry an accent- and pad-folding collation and
// MariaDB has no expression index, so there the look-ups compare generated
// key columns of a binary, no-pad collation that carry their own indexes.

#include <string>
#include <vector>

#include "app/storage/unit_of_work.h"

namespace glants::models::bank_keys {

// The column that an exact look-up of `column` ("google_place_id",
// "normalized_phone", "website_domain" or "normalized_name") compares with "= ?".
std::string exact_column(storage::Dialect dialect, const std::string& column);

// The MySQL index that serves the exact look-up of `column` (the columns of
// exact_column; "normalized_name" is looked up within the city). A look-up
// names it: the planner would otherwise weigh, for each result, a range over
// every index that starts with job_id (for job_id <> ?) and each key's index,
// a third of the look-up's time, to choose this one anyway.
std::string lookup_index(const std::string& column);

// The condition "the lead's city equals ?", where ? is the trimmed city
// lower-cased (util::text::to_lower); served by the bank's city indexes.
std::string city_equals(storage::Dialect dialect);

// `expression` with its ASCII capitals folded to small letters, compared byte
// for byte: SQLite's lower() and the same fold written out for MySQL.
std::string ascii_lower(storage::Dialect dialect, const std::string& expression);

// The bank's lock slots (MySQL): rows of `glants_bank_locks` that a store
// locks (SELECT ... FOR UPDATE) from its look-ups to its commit, so that two
// processes storing results with a key in common take turns.
constexpr long long kLockSlots = 1000;

// The distinct slots of these keys, ascending (the order in which they are
// locked, so that two stores never wait for each other in a circle).
std::vector<long long> lock_slots(const std::vector<std::string>& keys);

// Creates the key columns and the look-up indexes of `glants` that are
// missing (the table must exist), and on MySQL the lock slots. Safe when another process does the same at
// the same time. Throws DatabaseError.
void ensure(storage::UnitOfWork& uow);

}  // namespace glants::models::bank_keys
