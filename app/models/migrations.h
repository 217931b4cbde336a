#pragma once
// In-place schema upgrades of older databases, run twice at start-up
// (before and after the row-class tables are created).

#include <memory>

#include "app/storage/engine.h"
#include "app/storage/unit_of_work.h"

namespace glants::models::migrations {

// Creates the tables older databases lack and adds missing columns, without
// losing data. Throws storage::DatabaseError on any database error other than an
// already existing column.
void run_lightweight_migrations(const std::shared_ptr<storage::Engine>& engine);

// Adds a column unless it exists already (on MySQL checked first; a
// duplicate-column error, ErrorKind::duplicate_column, is ignored in both dialects).
void add_column_if_missing(storage::UnitOfWork& uow, const std::string& table, const std::string& column,
                           const std::string& statement);

}  // namespace glants::models::migrations
