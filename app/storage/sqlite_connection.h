#pragma once
// SQLite connections: WAL journal, synchronous NORMAL, foreign keys on, a busy
// time-out of 30 s, and a cache of prepared statements (the sweep runs the same
// handful of statements for every result).

#include <memory>
#include <string>

#include "app/storage/connection.h"

namespace glants::storage {

// The driver's connect string for "sqlite:///path" (or "sqlite:path"). For the
// "sqlite:///" form it creates the data folder under BASE_DIR and the file's folder.
std::string sqlite_connect_string(const std::string& url);

// Opens a connection. Throws DatabaseError.
std::unique_ptr<Connection> open_sqlite_connection(const std::string& connect_string);

}  // namespace glants::storage
