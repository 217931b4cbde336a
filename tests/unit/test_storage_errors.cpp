// Driver failures classified into kinds: the codes and texts that make a
// failure transient, a lock, a refused change or anything else.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "app/storage/driver_errors.h"

namespace glants::storage {
namespace {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connection_lost: return "connection_lost";
    case ErrorKind::pool_exhausted: return "pool_exhausted";
    case ErrorKind::lock_busy: return "lock_busy";
    case ErrorKind::deadlock: return "deadlock";
    case ErrorKind::integrity: return "integrity";
    case ErrorKind::disk_full: return "disk_full";
    case ErrorKind::duplicate_column: return "duplicate_column";
    case ErrorKind::other: return "other";
  }
  return "?";
}

// One server error number with the driver's text, and the kind and final message expected from
// them. The two texts are kept apart because a lost connection may have its message extended.
struct MysqlCase {
  unsigned number;
  const char* message;
  ErrorKind kind;
  const char* text;  // the message the error carries
};

const MysqlCase kMysqlCases[] = {
    {2006, "MySQL server has gone away", ErrorKind::connection_lost, "MySQL server has gone away"},
    {2013, "Lost connection to server during query", ErrorKind::connection_lost,
     "Lost connection to server during query"},
    // A lost connection whose driver text lacks the transient words gets them in front.
    {1927, "Connection was killed", ErrorKind::connection_lost, "lost connection: Connection was killed"},
    {2003, "Can't connect to server on '127.0.0.1' (111)", ErrorKind::connection_lost,
     "lost connection: Can't connect to server on '127.0.0.1' (111)"},
    // Another process held the rows: the transaction was rolled back and is worth another attempt.
    {1205, "Lock wait timeout exceeded; try restarting transaction", ErrorKind::deadlock,
     "Lock wait timeout exceeded; try restarting transaction"},
    {1213, "Deadlock found when trying to get lock", ErrorKind::deadlock, "Deadlock found when trying to get lock"},
    {1040, "Too many connections", ErrorKind::other, "Too many connections"},
    {1062, "Duplicate entry '7' for key 'PRIMARY'", ErrorKind::integrity, "Duplicate entry '7' for key 'PRIMARY'"},
    {1452, "Cannot add or update a child row", ErrorKind::integrity, "Cannot add or update a child row"},
    {1048, "Column 'name' cannot be null", ErrorKind::integrity, "Column 'name' cannot be null"},
    {1064, "You have an error in your SQL syntax", ErrorKind::other, "You have an error in your SQL syntax"},
    {1021, "Disk full (/var/lib/mysql/x); waiting for someone to free some space...", ErrorKind::disk_full,
     "Disk full (/var/lib/mysql/x); waiting for someone to free some space..."},
    {1114, "The table 'glants' is full", ErrorKind::disk_full, "The table 'glants' is full"},
};

TEST(StorageErrors, MysqlNumbersGiveTheirKind) {
  for (const auto& c : kMysqlCases) {
    // The error is built straight from number and text, so no server is needed.
    DatabaseError error = mysql_error(c.number, c.message);
    EXPECT_STREQ(kind_name(error.kind()), kind_name(c.kind)) << c.number;
    // what() is copied into a std::string so that the contents are compared, not two pointers.
    EXPECT_EQ(std::string(error.what()), c.text) << c.number;
  }
}

// There is no field for the resulting text, unlike in the MySQL table: the message must come back
// unchanged in every row.
struct SqliteCase {
  int code;
  const char* message;
  ErrorKind kind;
};

// The codes mix primary and extended ones. An extended code carries its primary code in the low
// byte: SQLITE_IOERR_WRITE is 778, and 778 & 255 gives 10, SQLITE_IOERR. Both I/O rows therefore
// share a primary code, and the one whose text names a time-out becomes connection_lost while the
// other stays other.
const SqliteCase kSqliteCases[] = {
    {SQLITE_BUSY, "database is locked", ErrorKind::lock_busy},
    {SQLITE_LOCKED, "database table is locked", ErrorKind::lock_busy},
    {SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: category_aliases.alias", ErrorKind::integrity},
    {SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed: glants.name", ErrorKind::integrity},
    {SQLITE_IOERR_WRITE, "disk I/O error", ErrorKind::other},
    {SQLITE_FULL, "database or disk is full", ErrorKind::disk_full},
    {SQLITE_CANTOPEN, "unable to open database file", ErrorKind::other},
    {SQLITE_ERROR, "no such table: glants", ErrorKind::other},
    {SQLITE_MISMATCH, "datatype mismatch", ErrorKind::other},
    // A connection-level code whose text names a time-out is transient.
    {SQLITE_IOERR, "connection timed out", ErrorKind::connection_lost},
};

TEST(StorageErrors, SqliteCodesGiveTheirKind) {
  for (const auto& c : kSqliteCases) {
    DatabaseError error = sqlite_error(c.code, c.message);
    EXPECT_STREQ(kind_name(error.kind()), kind_name(c.kind)) << c.message;
    EXPECT_EQ(std::string(error.what()), c.message);
  }
}

// A column added twice is its own kind in both dialects (the upgrades ignore
// it), while other statement errors of the same codes stay "other".
TEST(StorageErrors, ColumnAddedTwiceIsItsOwnKind) {
  EXPECT_STREQ(kind_name(mysql_error(1060, "Duplicate column name 'progress_percent'").kind()), "duplicate_column");
  EXPECT_STREQ(kind_name(sqlite_error(SQLITE_ERROR, "duplicate column name: progress_percent").kind()),
               "duplicate_column");
  EXPECT_STREQ(kind_name(sqlite_error(SQLITE_ERROR, "no such table: no_such_table").kind()), "other");
  EXPECT_STREQ(kind_name(mysql_error(1146, "Table 'glants_test.no_such_table' doesn't exist").kind()), "other");
}

// Driver errors without a code and foreign exceptions are classified as they are rethrown.
TEST(StorageErrors, RethrowKeepsDatabaseErrorsAndClassifiesTheRest) {
  // Throws a value of any type, converts it in the inner handler and returns what the outer
  // handler catches. An exception of another type would escape the lambda and fail the test.
  auto rethrown = [](auto thrown) {
    try {
      try {
        throw thrown;
      } catch (...) {
        // Takes no argument because it works on the exception being handled, so it has to be
        // called inside a catch block.
        rethrow_as_database_error();
      }
    } catch (const DatabaseError& error) {
      return error;
    }
    // Reached only if nothing was thrown again. The kind alone would not reveal that for the
    // foreign error, which also expects other, but this text differs from the expected "first
    // line".
    return DatabaseError("not rethrown", ErrorKind::other);
  };
  // The kind given at construction must survive. Any other result would mean that the error had
  // been classified a second time.
  DatabaseError kept = rethrown(DatabaseError("QueuePool limit reached", ErrorKind::pool_exhausted));
  EXPECT_EQ(kept.kind(), ErrorKind::pool_exhausted);
  DatabaseError foreign = rethrown(std::runtime_error("first line\nsecond line"));
  EXPECT_EQ(foreign.kind(), ErrorKind::other);
  // Only the text before the first line break is kept.
  EXPECT_EQ(std::string(foreign.what()), "first line");
}

}  // namespace
}  // namespace glants::storage
