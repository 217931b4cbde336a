#pragma once
// Fresh, empty databases for tests: a SQLite file in a temporary folder or a
// new database on the MariaDB test server (dropped afterwards).

#include <map>
#include <memory>
#include <string>

#include "app/storage/database.h"
#include "tests/support/test_env.h"

namespace glants::testing {

enum class DbKind { sqlite, mysql };

std::string db_kind_name(DbKind kind);

class TestDatabase {
 public:
  // Creates the empty database. For MySQL without a configured server it
  // fails the test when mysql_required(), otherwise `available()` is false.
  explicit TestDatabase(DbKind kind);
  ~TestDatabase();
  bool available() const { return engine_ != nullptr; }
  DbKind kind() const { return kind_; }
  const std::shared_ptr<storage::Engine>& engine() const { return engine_; }
  const std::string& url() const { return url_; }
  // The settings that point the real program at this database (DB_* for
  // MariaDB, DATABASE_URL for SQLite).
  std::map<std::string, std::string> program_environment() const;
  // A second engine on the same database (for a second "process" or connection).
  std::shared_ptr<storage::Engine> another_engine() const;
  // Tables, upgrades and defaults as at start-up.
  void create_schema() const;

 private:
  DbKind kind_;
  TempDir dir_;
  std::string url_;
  std::string mysql_database_;
  std::shared_ptr<storage::Engine> engine_;
};

// Skips (or fails, when MySQL is required) a test whose database is missing.
#define GLANTS_REQUIRE_DATABASE(database)                                              \
  do {                                                                                \
    if (!(database).available()) GTEST_SKIP() << "no MariaDB test server configured"; \
  } while (0)

}  // namespace glants::testing
