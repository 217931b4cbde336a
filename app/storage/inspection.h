#pragma once
// Schema inspection: the tables and columns that a database holds right now.

#include <string>
#include <vector>

#include "app/storage/unit_of_work.h"

namespace glants::storage {

// Table names present in the database, sorted. Throws DatabaseError.
std::vector<std::string> table_names(UnitOfWork& uow);
// Column names of a table in their defined order; empty when the table is absent. Throws DatabaseError.
std::vector<std::string> column_names(UnitOfWork& uow, const std::string& table);
// Names of the triggers on a table, sorted. Throws DatabaseError.
std::vector<std::string> trigger_names(UnitOfWork& uow, const std::string& table);
// MySQL: a text column's type with its character set and collation, as a
// column definition writes it ("varchar(120) CHARACTER SET utf8mb4 COLLATE
// utf8mb4_bin"), so a column made with it compares as the original does.
// Throws DatabaseError when the column is absent.
std::string mysql_text_column_type(UnitOfWork& uow, const std::string& table, const std::string& column);

}  // namespace glants::storage
