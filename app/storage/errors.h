#pragma once
// Database failures. Every driver error is classified once, where the storage
// layer raises it, into a kind; callers decide retries from the kind and never
// from the message text.

#include <stdexcept>
#include <string>

namespace glants::storage {

enum class ErrorKind {
  connection_lost,  // a transient connection-level failure (server gone, connection lost or reset)
  pool_exhausted,   // no pooled connection became free within the pool time-out
  lock_busy,        // the database stayed locked (SQLite busy past its time-out)
  deadlock,         // the server rolled the work back to break a deadlock or a row-lock wait that timed
                    // out (MySQL): transient, the transaction is worth another attempt
  integrity,        // a constraint refused the change (unique, foreign key, not null)
  disk_full,        // the disk (or the table) has no room left for the change
  duplicate_column, // a column added to a table that already has it
  other,            // anything else: statement errors, and connection failures that are not
                    // transient (cannot open the file, too many connections)
};

// A database failure in the system's own words, with its kind.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& what, ErrorKind kind) : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace glants::storage
