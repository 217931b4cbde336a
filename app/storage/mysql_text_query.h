#pragma once
// Statements on a MariaDB/MySQL client handle without the SOCI layer: the
// parameters are written into the text as escaped literals (as the SOCI MySQL
// driver itself does) and the rows are read straight from the client
// library. For the statements of every stored result, where SOCI's own
// parsing and binding cost more than the round trip. Internal to the storage
// layer.

#include <mysql.h>

#include <string>
#include <vector>

#include "app/storage/value.h"

namespace glants::storage {

// `sql` with each "?" outside quotes replaced by the literal of its parameter
// (NULL, a number, or a quoted text escaped for the handle's character set).
// Throws DatabaseError when the counts differ or a number is not finite.
std::string with_literals(MYSQL* handle, const std::string& sql, const Params& params);

// Runs one statement (a compound one may return several results) and returns
// the rows of its first result set; every later result is read and dropped,
// so that the handle is ready for the next statement. Throws DatabaseError
// (classified as every MySQL failure is) when the statement or any of its
// results fails.
std::vector<ResultRow> run_text_query(MYSQL* handle, const std::string& sql);

}  // namespace glants::storage
