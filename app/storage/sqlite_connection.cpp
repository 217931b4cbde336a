#include "app/storage/sqlite_connection.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <filesystem>
#include <map>
#include <vector>

#include "app/config.h"
#include "app/storage/driver_errors.h"
#include "app/storage/soci_session.h"
#include "app/util/private_files.h"

namespace glants::db {
namespace {

namespace sq = sqlite_api;
// SQLite copies bound text before the call returns.
const auto kCopyText = reinterpret_cast<sq::sqlite3_destructor_type>(-1);

struct Finalize {
  void operator()(sq::sqlite3_stmt* statement) const { sq::sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sq::sqlite3_stmt, Finalize>;

// Statements run straight on the driver. Row and transaction statements stay
// prepared for the life of the connection (a stored result runs BEGIN and
// COMMIT twice); schema statements are one-offs, finalized after each run.
class StatementCache {
 public:
  explicit StatementCache(sq::sqlite3* handle) : handle_(handle) {}

  std::vector<ResultRow> run(const std::string& sql, const Params& params, long long* changes) {
    struct FinishOneOffs {
      StatementCache& cache;
      ~FinishOneOffs() { cache.one_offs_.clear(); }
    } finish{*this};
    sq::sqlite3_stmt* statement = prepare(sql);
    struct Reset {
      sq::sqlite3_stmt* statement;
      ~Reset() {
        sq::sqlite3_reset(statement);
        sq::sqlite3_clear_bindings(statement);
      }
    } reset{statement};
    for (size_t i = 0; i < params.size(); ++i) bind(statement, static_cast<int>(i + 1), params[i]);
    std::vector<ResultRow> rows;
    while (true) {
      int result = sq::sqlite3_step(statement);
      if (result == SQLITE_DONE) break;
      if (result != SQLITE_ROW) fail(result);
      int count = sq::sqlite3_column_count(statement);
      ResultRow row(static_cast<size_t>(count));
      for (int c = 0; c < count; ++c) row[static_cast<size_t>(c)] = column(statement, c);
      rows.push_back(std::move(row));
    }
    if (changes) *changes = sq::sqlite3_changes(handle_);
    return rows;
  }

  long long last_insert_id() { return sq::sqlite3_last_insert_rowid(handle_); }
  bool in_transaction() { return sq::sqlite3_get_autocommit(handle_) == 0; }

 private:
  sq::sqlite3_stmt* prepare(const std::string& sql) {
    if (auto found = statements_.find(sql); found != statements_.end()) return found->second.get();
    sq::sqlite3_stmt* prepared = nullptr;
    int result = sq::sqlite3_prepare_v2(handle_, sql.c_str(), static_cast<int>(sql.size()), &prepared, nullptr);
    Statement statement(prepared);
    if (result != SQLITE_OK) fail(result);
    bool reusable = false;
    for (const char* verb : {"SELECT", "INSERT", "UPDATE", "BEGIN", "COMMIT", "ROLLBACK"}) {
      reusable = reusable || sql.rfind(verb, 0) == 0;
    }
    if (reusable && statements_.size() < 256) return (statements_[sql] = std::move(statement)).get();
    one_offs_.push_back(std::move(statement));
    return one_offs_.back().get();
  }

  static void bind(sq::sqlite3_stmt* statement, int index, const Value& value) {
    if (auto* integer = std::get_if<long long>(&value)) {
      sq::sqlite3_bind_int64(statement, index, *integer);
    } else if (auto* real = std::get_if<double>(&value)) {
      sq::sqlite3_bind_double(statement, index, *real);
    } else if (auto* text = std::get_if<std::string>(&value)) {
      sq::sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), kCopyText);
    } else if (auto* time = std::get_if<DateTime>(&value)) {
      std::string formatted = format_datetime(*time);
      sq::sqlite3_bind_text(statement, index, formatted.data(), static_cast<int>(formatted.size()), kCopyText);
    } else {
      sq::sqlite3_bind_null(statement, index);
    }
  }

  static Value column(sq::sqlite3_stmt* statement, int index) {
    switch (sq::sqlite3_column_type(statement, index)) {
      case SQLITE_INTEGER: return static_cast<long long>(sq::sqlite3_column_int64(statement, index));
      case SQLITE_FLOAT: return sq::sqlite3_column_double(statement, index);
      case SQLITE_NULL: return std::monostate{};
      default: {
        const auto* text = reinterpret_cast<const char*>(sq::sqlite3_column_text(statement, index));
        return std::string(text ? text : "", static_cast<size_t>(sq::sqlite3_column_bytes(statement, index)));
      }
    }
  }

  [[noreturn]] void fail(int result) {
    std::string message = sq::sqlite3_errmsg(handle_);
    int code = sq::sqlite3_extended_errcode(handle_) & 0xFF;
    if (code == SQLITE_OK) code = result & 0xFF;
    throw sqlite_error(code, message);
  }

  sq::sqlite3* handle_;
  std::map<std::string, Statement> statements_;
  std::vector<Statement> one_offs_;
};

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(const std::string& connect_string) {
    try {
      session_.open(soci::sqlite3, connect_string);
      for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                                 "PRAGMA busy_timeout=30000", "PRAGMA cache_size=-16384",
                                 "PRAGMA wal_autocheckpoint=4000"}) {
        session_ << pragma;
      }
    } catch (...) {
      rethrow_as_database_error();
    }
    auto* backend = static_cast<soci::sqlite3_session_backend*>(session_.get_backend());
    statements_ = std::make_unique<StatementCache>(backend->conn_);
  }

  std::vector<ResultRow> query(const std::string& sql, const Params& params) override {
    return statements_->run(sql, params, nullptr);
  }

  long long execute(const std::string& sql, const Params& params) override {
    long long changes = 0;
    statements_->run(sql, params, &changes);
    return changes;
  }

  long long last_insert_id() override { return statements_->last_insert_id(); }

  bool reset() override { return !statements_->in_transaction() || run_quietly(session_, "ROLLBACK"); }
  bool ping() override { return run_quietly(session_, "SELECT 1"); }

 private:
  soci::session session_;
  std::unique_ptr<StatementCache> statements_;  // declared after the session: finalized first
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::string sqlite_connect_string(const std::string& url) {
  bool absolute_form = starts_with(url, "sqlite:///");
  std::string path = absolute_form ? url.substr(10) : url.substr(url.find(':') + 1);
  if (absolute_form) {
    util::ensure_private_directory(config::base_dir() / "data");
    std::filesystem::path file(path);
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    // SQLite gives its -wal and -shm files the mode of the database file.
    util::ensure_private_file(file);
  }
  return "db=\"" + path + "\" timeout=30";
}

std::unique_ptr<Connection> open_sqlite_connection(const std::string& connect_string) {
  return std::make_unique<SqliteConnection>(connect_string);
}

}  // namespace glants::db
