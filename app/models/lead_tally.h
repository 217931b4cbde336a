#pragma once
// The lead tally: how many leads the bank holds for each combination of what
// the leads index counts and offers (city, category group, review status,
// historical duplicate, phone, e-mail, verified e-mail, valid mobile). The
// database keeps it itself: triggers on `glants` add and take away one lead
// per inserted, changed or deleted row, in the transaction of the write, so
// every writer (this program through any path, another process on the same
// database, a script) keeps it exact. The index's counts, top lists and filter
// choices then read a few hundred tally rows instead of the whole bank.
// A second tally holds the same counts per job (column `job_id`), for the
// figures, counts and filter choices of a job's page.
//
// MySQL: several connections write at once, so each adds into rows of its own
// slot (its connection id modulo a few) and readers sum the slots; rows are
// keyed by a hash of the values' bytes, while the text columns keep the leads'
// own collation, so grouping and LIKE behave as on `glants`.

#include "app/storage/unit_of_work.h"

namespace glants::models::lead_tally {

inline constexpr const char* kTable = "glants_lead_tally";
inline constexpr const char* kJobTable = "glants_job_tally";

// Creates the tally and its triggers and fills it from the leads when any of
// them is missing (an upgraded bank counts its leads once). On MySQL, when the
// account may not create triggers, it leaves no tally behind and logs why: the
// counts then come from the leads themselves.
void ensure(storage::UnitOfWork& uow);

// Whether the database of this unit of work keeps both tallies (remembered
// per engine once seen).
bool present(storage::UnitOfWork& uow);

}  // namespace glants::models::lead_tally
