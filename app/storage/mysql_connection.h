#pragma once
// MySQL (MariaDB) connections in utf8mb4 with the UTC session time zone.

#include <memory>
#include <string>

#include "app/storage/connection.h"

namespace glants::storage {

// The driver's connect string for "mysql://user:pass@host:port/db?charset=utf8mb4"
// (user and password percent-encoded). Throws DatabaseError on a malformed URL.
std::string mysql_connect_string(const std::string& url);

// Opens a connection. Throws DatabaseError.
std::unique_ptr<Connection> open_mysql_connection(const std::string& connect_string);

}  // namespace glants::storage
