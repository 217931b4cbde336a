#pragma once
// MySQL keeps no account of changes that a client could read, so the bank
// keeps one of its own there: triggers on `glants` count, in
// `glants_bank_versions`, every insert and delete of a lead and every change
// of what the name-in-city look-up reads (id, job, city, normalized name,
// category group, creation time), one counter per city key and job, moved for
// the row's city and job before the change and after it, and the city's total
// (job -1) moved with each of them. Whatever writes the row counts: this
// process, another one, a page, the CRM. The city's total less one job's
// counter is then a version of the rows that this job's look-up reads in the
// city: while it stays the same, those rows are unchanged, and the kept
// look-up (bank_city_leads.h) still holds. It is read from two rows, however
// many jobs stored leads in the city.
// Changes that fire no trigger (TRUNCATE, deletes cascaded by a foreign key
// of another schema, a dropped trigger, counters deleted by hand) are outside
// this account.

#include <string>

#include "app/storage/unit_of_work.h"

namespace glants::models::bank_versions {

// Creates the counters' table and the triggers when missing (MySQL; the key
// columns of bank_keys must exist). Safe when another process does the same
// at the same time. An account that may not create triggers (no TRIGGER
// right, or binary logging without the right to log them) leaves the bank
// without the account: look-ups then read their rows every time. Other
// failures throw DatabaseError.
void ensure(storage::UnitOfWork& uow);

// Whether the triggers are in place in the connection's database. Throws DatabaseError.
bool kept(storage::UnitOfWork& uow);

// A scalar subquery: the version of the other jobs' leads in a city. Its
// parameters are the lower-cased city (as models::bank_keys::city_equals) and the
// job's id.
std::string other_jobs_version();

}  // namespace glants::models::bank_versions
