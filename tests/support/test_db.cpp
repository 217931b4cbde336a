/*
 * Gives a test its own empty database and the means to reach it. The constructor settles url_ and
 * engine_: SQLite uses a file in dir_, while MariaDB first creates a freshly named database
 * through a separate admin engine. Without a configured server engine_ stays null, which
 * available() reports, so a test checks that before it builds the schema. The destructor drops the
 * MariaDB database; the SQLite file goes with dir_.
 */
#include "tests/support/test_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "app/models/migrations.h"
#include "app/models/models.h"
#include "app/util/http_client.h"

namespace glants::testing {
namespace {

std::string mysql_url(const MysqlServer& server, const std::string& database) {
  // Encoding keeps a ':' or '@' in the user or password from being read as a URL separator.
  return "mysql://" + util::form_encode(server.user) + ":" + util::form_encode(server.password) + "@" + server.host +
         ":" + std::to_string(server.port) + "/" + database + "?charset=utf8mb4";
}

}  // namespace

std::string db_kind_name(DbKind kind) { return kind == DbKind::sqlite ? "SQLite" : "MariaDB"; }

TestDatabase::TestDatabase(DbKind kind) : kind_(kind) {
  if (kind == DbKind::sqlite) {
    url_ = "sqlite:///" + (dir_.path() / "test.db").string();
    engine_ = storage::Engine::create(url_);
    return;
  }
  auto server = mysql_test_server();
  if (!server) {
    if (mysql_required()) ADD_FAILURE() << "MariaDB tests are required but GLANTS_TEST_MYSQL_HOST is not set";
    return;
  }
  static std::atomic<int> counter{0};
  std::random_device device;
  // The random part separates test processes that share a server, the counter separates databases
  // within one process.
  mysql_database_ = "glants_t" + std::to_string(device() % 1000000) + "_" + std::to_string(++counter);
  // The new database does not exist yet, so CREATE DATABASE runs through the server's configured
  // one.
  auto admin = storage::Engine::create(mysql_url(*server, server->database));
  {
    storage::UnitOfWork uow(admin);
    uow.execute("CREATE DATABASE " + mysql_database_ + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  }
  url_ = mysql_url(*server, mysql_database_);
  engine_ = storage::Engine::create(url_);
}

TestDatabase::~TestDatabase() {
  if (mysql_database_.empty() || !engine_) return;
  // An exception leaving a destructor would end the program, so a failed drop is swallowed.
  try {
    engine_->dispose();
    storage::UnitOfWork uow(engine_);
    uow.execute("DROP DATABASE IF EXISTS " + mysql_database_);
  } catch (...) {
  }
}

std::map<std::string, std::string> TestDatabase::program_environment() const {
  if (kind_ == DbKind::sqlite) return {{"DATABASE_URL", url_}};
  auto server = mysql_test_server();
  return {{"DB_HOST", server->host},
          {"DB_PORT", std::to_string(server->port)},
          {"DB_NAME", mysql_database_},
          {"DB_USER", server->user},
          {"DB_PASS", server->password}};
}

std::shared_ptr<storage::Engine> TestDatabase::another_engine() const { return storage::Engine::create(url_); }

void TestDatabase::create_schema() const {
  models::migrations::run_lightweight_migrations(engine_);
  models::create_all(engine_);
  models::migrations::run_lightweight_migrations(engine_);
}

}  // namespace glants::testing
