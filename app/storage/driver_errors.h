#pragma once
// The one mapping from driver failures onto DatabaseError and its kind, with
// the driver codes and the transient texts that name a lost connection.
// Internal to the storage layer: everything above it reads only the kind.

#include <string>

#include "app/storage/errors.h"

namespace glants::storage {

// A SQLite failure from its (extended) result code and message.
DatabaseError sqlite_error(int result_code, const std::string& message);
// A MySQL failure from its error number and message.
DatabaseError mysql_error(unsigned number, const std::string& message);
// Converts the exception being handled (a driver error or any other) into a
// DatabaseError and throws it; a DatabaseError is passed on unchanged.
[[noreturn]] void rethrow_as_database_error();

}  // namespace glants::storage
