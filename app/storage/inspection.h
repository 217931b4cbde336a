#pragma once
// Schema inspection: the tables and columns that a database holds right now.

#include <string>
#include <vector>

#include "app/storage/unit_of_work.h"

namespace glants::db {

// Table names present in the database, sorted. Throws DatabaseError.
std::vector<std::string> table_names(UnitOfWork& uow);
// Column names of a table in their defined order; empty when the table is absent. Throws DatabaseError.
std::vector<std::string> column_names(UnitOfWork& uow, const std::string& table);

}  // namespace glants::db
