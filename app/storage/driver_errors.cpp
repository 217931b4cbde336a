#include "app/storage/driver_errors.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <cctype>

#include "app/util/ascii.h"

namespace glants::storage {
namespace {

bool contains(const std::string& lowered, const char* needle) { return lowered.find(needle) != std::string::npos; }

// The texts by which a connection-level failure counts as transient (worth
// another attempt): the server dropped the connection, the connection was lost
// during a query or reset by the peer, the pool had no free connection, a
// time-out, or a connection that still holds a failed transaction.
bool is_transient_text(const std::string& text) {
  static const char* const kTransient[] = {"server has gone away", "lost connection", "connectionreseterror",
                                           "queuepool limit", "timed out",
                                           "can't reconnect until invalid transaction is rolled back"};
  std::string lowered = util::ascii_lower(text);
  return std::any_of(std::begin(kTransient), std::end(kTransient),
                     [&](const char* needle) { return contains(lowered, needle); });
}

// A connection-level failure is transient when its text says so; otherwise a
// lock stays a lock and the rest is not worth another attempt.
ErrorKind connection_level_kind(const std::string& message, bool lock) {
  if (is_transient_text(message)) return ErrorKind::connection_lost;
  return lock ? ErrorKind::lock_busy : ErrorKind::other;
}

// MySQL error numbers of connection-level failures. A lost connection is
// reported with its transient text in front when the driver's message lacks it.
struct MysqlConnectionError {
  unsigned number;
  const char* transient_text;  // empty: not a lost connection
  bool lock;
};
const MysqlConnectionError kMysqlConnectionErrors[] = {
    {2006, "server has gone away", false}, {2013, "lost connection", false},
    {2055, "lost connection", false},      {1927, "lost connection", false},
    {1053, "server has gone away", false}, {2002, "lost connection", false},
    {2003, "lost connection", false},      {1040, "", false}};  // too many connections

// Lock wait time-out and deadlock: InnoDB rolled the statement (or the whole
// transaction) back while another transaction held the rows; another attempt
// of the transaction is the cure, as for a lost connection.
const unsigned kMysqlDeadlockErrors[] = {1205, 1213};

const unsigned kMysqlIntegrityErrors[] = {1062, 1451, 1452, 1048, 1364};

// The disk is full (ER_DISK_FULL), the table is full (ER_RECORD_FILE_FULL).
const unsigned kMysqlDiskFullErrors[] = {1021, 1114};

// A column added twice (ER_DUP_FIELDNAME).
const unsigned kMysqlDuplicateColumnErrors[] = {1060};
// SQLite reports a column added twice with its generic error code and this text.
constexpr const char* kSqliteDuplicateColumnText = "duplicate column name";

// SQLite primary result codes of connection-level failures.
const int kSqliteConnectionCodes[] = {SQLITE_ERROR, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_IOERR, SQLITE_FULL,
                                      SQLITE_CANTOPEN};

std::string first_line(const std::string& text) {
  auto end = text.find_first_of("\r\n");
  std::string line = end == std::string::npos ? text : text.substr(0, end);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// A driver error without a code: classified from its text.
DatabaseError generic_error(const std::string& message) {
  std::string lowered = util::ascii_lower(message);
  if (contains(lowered, "constraint") || contains(lowered, "duplicate")) {
    return DatabaseError(message, ErrorKind::integrity);
  }
  if (contains(lowered, "deadlock found") || contains(lowered, "lock wait timeout exceeded")) {
    return DatabaseError(message, ErrorKind::deadlock);
  }
  bool lock = contains(lowered, "locked");
  bool connection_level =
      lock || contains(lowered, "lost connection") || contains(lowered, "gone away") || contains(lowered, "connect");
  return DatabaseError(message, connection_level ? connection_level_kind(message, lock) : ErrorKind::other);
}

}  // namespace

DatabaseError sqlite_error(int result_code, const std::string& message) {
  int code = result_code & 0xFF;
  if (code == SQLITE_CONSTRAINT) return DatabaseError(message, ErrorKind::integrity);
  if (code == SQLITE_FULL) return DatabaseError(message, ErrorKind::disk_full);
  if (code == SQLITE_ERROR && contains(util::ascii_lower(message), kSqliteDuplicateColumnText)) {
    return DatabaseError(message, ErrorKind::duplicate_column);
  }
  bool connection_level = std::find(std::begin(kSqliteConnectionCodes), std::end(kSqliteConnectionCodes), code) !=
                          std::end(kSqliteConnectionCodes);
  if (!connection_level) return DatabaseError(message, ErrorKind::other);
  return DatabaseError(message, connection_level_kind(message, code == SQLITE_BUSY || code == SQLITE_LOCKED));
}

DatabaseError mysql_error(unsigned number, const std::string& message) {
  if (std::find(std::begin(kMysqlDeadlockErrors), std::end(kMysqlDeadlockErrors), number) !=
      std::end(kMysqlDeadlockErrors)) {
    return DatabaseError(message, ErrorKind::deadlock);
  }
  for (const auto& known : kMysqlConnectionErrors) {
    if (known.number != number) continue;
    std::string text = message;
    if (*known.transient_text && !contains(util::ascii_lower(text), known.transient_text)) {
      text = std::string(known.transient_text) + ": " + text;
    }
    return DatabaseError(text, connection_level_kind(text, known.lock));
  }
  if (std::find(std::begin(kMysqlDiskFullErrors), std::end(kMysqlDiskFullErrors), number) !=
      std::end(kMysqlDiskFullErrors)) {
    return DatabaseError(message, ErrorKind::disk_full);
  }
  if (std::find(std::begin(kMysqlDuplicateColumnErrors), std::end(kMysqlDuplicateColumnErrors), number) !=
      std::end(kMysqlDuplicateColumnErrors)) {
    return DatabaseError(message, ErrorKind::duplicate_column);
  }
  bool integrity = std::find(std::begin(kMysqlIntegrityErrors), std::end(kMysqlIntegrityErrors), number) !=
                   std::end(kMysqlIntegrityErrors);
  return DatabaseError(message, integrity ? ErrorKind::integrity : ErrorKind::other);
}

void rethrow_as_database_error() {
  try {
    throw;
  } catch (const DatabaseError&) {
    throw;
  } catch (const soci::mysql_soci_error& error) {
    throw mysql_error(error.err_num_, first_line(error.what()));
  } catch (const soci::sqlite3_soci_error& error) {
    throw sqlite_error(error.result(), first_line(error.what()));
  } catch (const soci::soci_error& error) {
    throw generic_error(first_line(error.what()));
  } catch (const std::exception& error) {
    throw DatabaseError(first_line(error.what()), ErrorKind::other);
  }
}

}  // namespace glants::storage
