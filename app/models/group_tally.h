#pragma once
// The group tally: the duplicate groups of every job (a key that two or more of
// the job's leads share), each with its number of leads and the greatest name
// of its leads, kept by triggers on `glants` beside the lead tally
// (lead_tally.h creates, fills and checks both). A trigger counts the group of
// the written row again from the index of the job's groups, so the tally
// holds exactly the groups of more than one lead and never drifts; a job page
// then reads its 50 largest groups from a few rows instead of grouping all of
// its leads.

#include <string>
#include <vector>

#include "app/storage/unit_of_work.h"

namespace glants::models::group_tally {

inline constexpr const char* kTable = "glants_group_tally";

// The names of the three triggers (insert, update, delete).
std::vector<std::string> trigger_names();

// The statements that create the table and its index when missing.
std::vector<std::string> table_statements(storage::UnitOfWork& uow);

// The statements that create the triggers, in the order of trigger_names().
std::vector<std::string> trigger_statements(storage::UnitOfWork& uow);

// The statement that fills the (emptied) table from the leads.
std::string rebuild_statement(storage::Dialect dialect);

// The text of the stored key as the leads hold it (MySQL stores its bytes).
std::string key_text(storage::Dialect dialect);

}  // namespace glants::models::group_tally
