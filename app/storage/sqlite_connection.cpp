// The pre-update hook is declared only under this name; Debian's library is built with it.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1

#include "app/storage/sqlite_connection.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <vector>

#include "app/config/config.h"
#include "app/storage/driver_errors.h"
#include "app/storage/soci_session.h"
#include "app/util/private_files.h"

namespace glants::storage {
namespace {

namespace sq = sqlite_api;
// SQLite copies bound text before the call returns.
const auto kCopyText = reinterpret_cast<sq::sqlite3_destructor_type>(-1);

// Lets a unique_ptr own a prepared statement, so dropping a cache entry or unwinding through an
// exception finalizes it.
struct Finalize {
  void operator()(sq::sqlite3_stmt* statement) const { sq::sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sq::sqlite3_stmt, Finalize>;

// SQLite changes data_version when another connection commits, not for this connection's own
// writes. Both texts are constants because prepare() compares against them to keep the statements
// cached.
constexpr const char* kDataVersion = "PRAGMA data_version";
constexpr const char* kSchemaVersion = "PRAGMA schema_version";

// Every row changed through one connection, as the pre-update hook reports it
// (rowid tables; changes rolled back later stay noted), so that a reader can
// tell whether a result it keeps may have changed. Holds the newest changes
// only: a reader whose mark is older learns that the account is gone.
class ChangeLog {
 public:
  // Runs inside SQLite as a plain callback, with `log` being the pointer given at registration. An
  // update sets both rowids, and they differ when the row's key was changed.
  static void note(void* log, sq::sqlite3*, int operation, const char*, const char* table, sq::sqlite3_int64 before,
                   sq::sqlite3_int64 after) {
    RowChange change;
    if (operation != SQLITE_INSERT) change.before = before;  // undefined for an insert
    if (operation != SQLITE_DELETE) change.after = after;    // undefined for a delete
    static_cast<ChangeLog*>(log)->add(table, change);
  }

  // Counts every change noted so far, dropped ones included, so it never goes back: with first_ at
  // 10 and 2048 entries it is 2058.
  unsigned long long position() const { return first_ + entries_.size(); }

  // Absent means that the log cannot tell, while an empty list means that nothing in this table
  // changed. Callers must keep the two apart.
  std::optional<std::vector<RowChange>> since(unsigned long long position, const std::string& table) const {
    // With first_ at 10 and five entries, positions 10 to 15 are accepted. The change at 9 has
    // been dropped, 16 has not been reached, and 15 itself yields an empty list.
    if (position < first_ || position > this->position()) return std::nullopt;
    std::vector<RowChange> changes;
    auto wanted = std::find(tables_.begin(), tables_.end(), table);
    if (wanted == tables_.end()) return changes;
    auto index = static_cast<int>(wanted - tables_.begin());
    // Turns the running position into an index of the deque: position 12 with first_ at 10 starts
    // at entry 2.
    for (auto entry = entries_.begin() + static_cast<long>(position - first_); entry != entries_.end(); ++entry) {
      if (entry->table == index) changes.push_back(entry->change);
    }
    return changes;
  }

 private:
  static constexpr size_t kKept = 2048;  // a job checks its kept look-ups after every result
  struct Entry {
    int table;
    RowChange change;
  };

  // Stores each table name once and refers to it by index. Names are never removed from tables_,
  // so the indexes in older entries stay valid.
  void add(const char* table, const RowChange& change) {
    auto found = std::find(tables_.begin(), tables_.end(), table);
    if (found == tables_.end()) found = tables_.insert(tables_.end(), table);
    // Dropping the oldest entry and raising first_ belong together: they keep the positions of the
    // remaining entries unchanged.
    if (entries_.size() == kKept) {
      entries_.pop_front();
      ++first_;
    }
    entries_.push_back({static_cast<int>(found - tables_.begin()), change});
  }

  std::vector<std::string> tables_;  // the tables seen, by first change
  std::deque<Entry> entries_;
  unsigned long long first_ = 0;  // position of the oldest change kept
};

// Unlike an address, a serial is not handed out again after a connection closes, so an old mark
// cannot match a newer connection. Atomic, as connections may be opened on several threads.
std::atomic<unsigned long long> next_connection_serial{1};

// A connection is leased to one thread at a time (pool.h), so SQLite's own
// lock around every call on a connection, and its count of the memory it
// holds (another lock per allocation), only cost time: a large export spent a
// fifth of it there. Both are set once, before the library starts; where it
// had already started (another user in the process) they stay as they were.
void configure_library_once() {
  static const bool configured = [] {
    sq::sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sq::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

// Statements run straight on the driver. Row and transaction statements stay
// prepared for the life of the connection (a stored result runs BEGIN and
// COMMIT twice); schema statements are one-offs, finalized after each run.
class StatementCache {
 public:
  explicit StatementCache(sq::sqlite3* handle) : handle_(handle) {}

  std::vector<ResultRow> run(const std::string& sql, const Params& params, long long* changes) {
    std::vector<ResultRow> rows;
    ResultRow row;
    run_each(sql, params, changes, row, [&](ResultRow& values) { rows.push_back(std::move(values)); });
    return rows;
  }

  // Steps through the statement's rows, reading each into `row` in place.
  template <class Visit>
  void run_each(const std::string& sql, const Params& params, long long* changes, ResultRow& row, Visit&& visit) {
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
    while (true) {
      int result = sq::sqlite3_step(statement);
      if (result == SQLITE_DONE) break;
      if (result != SQLITE_ROW) fail(result);
      auto count = static_cast<size_t>(sq::sqlite3_column_count(statement));
      row.resize(count);
      for (size_t c = 0; c < count; ++c) read_column(statement, static_cast<int>(c), row[c]);
      visit(row);
    }
    if (changes) *changes = sq::sqlite3_changes(handle_);
  }

  long long last_insert_id() { return sq::sqlite3_last_insert_rowid(handle_); }
  bool in_transaction() { return sq::sqlite3_get_autocommit(handle_) == 0; }

 private:
  // The pointer returned stays owned by this class: a cached one lives as long as the cache, a
  // one-off only until the end of run(). The exact SQL text is the key.
  sq::sqlite3_stmt* prepare(const std::string& sql) {
    if (auto found = statements_.find(sql); found != statements_.end()) return found->second.get();
    sq::sqlite3_stmt* prepared = nullptr;
    int result = sq::sqlite3_prepare_v2(handle_, sql.c_str(), static_cast<int>(sql.size()), &prepared, nullptr);
    Statement statement(prepared);
    if (result != SQLITE_OK) fail(result);
    bool reusable = false;
    // A case-sensitive test at the very start of the text: "select ..." or a leading space makes
    // the statement a one-off.
    for (const char* verb : {"SELECT", "INSERT", "UPDATE", "BEGIN", "COMMIT", "ROLLBACK"}) {
      reusable = reusable || sql.rfind(verb, 0) == 0;
    }
    reusable = reusable || sql == kDataVersion || sql == kSchemaVersion;
    // At 256 entries nothing is evicted; further new texts are prepared and finalized on each run.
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
      // `formatted` dies at the end of this branch, before the statement is stepped, so SQLite
      // must take its own copy.
      sq::sqlite3_bind_text(statement, index, formatted.data(), static_cast<int>(formatted.size()), kCopyText);
    } else {
      sq::sqlite3_bind_null(statement, index);
    }
  }

  // A text column is written into the string the value already holds, so a
  // row read again and again keeps its texts' storage.
  static void read_column(sq::sqlite3_stmt* statement, int index, Value& out) {
    switch (sq::sqlite3_column_type(statement, index)) {
      case SQLITE_INTEGER: out = static_cast<long long>(sq::sqlite3_column_int64(statement, index)); return;
      case SQLITE_FLOAT: out = sq::sqlite3_column_double(statement, index); return;
      case SQLITE_NULL: out = std::monostate{}; return;
      default: {
        const auto* text = reinterpret_cast<const char*>(sq::sqlite3_column_text(statement, index));
        auto length = static_cast<size_t>(sq::sqlite3_column_bytes(statement, index));
        if (!text) text = "";
        if (auto* held = std::get_if<std::string>(&out)) {
          held->assign(text, length);
        } else {
          out.emplace<std::string>(text, length);
        }
      }
    }
  }

  // Keeps only the primary code: the extended unique-constraint code 2067 becomes 19. The step or
  // prepare result is used when the handle reports no error.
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
    configure_library_once();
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
    sq::sqlite3_preupdate_hook(backend->conn_, &ChangeLog::note, &changes_);
  }

  std::optional<ChangeMark> change_mark() override {
    if (statements_->in_transaction()) return std::nullopt;
    ChangeMark mark;
    mark.connection = serial_;
    mark.data_version = pragma_value(kDataVersion);
    mark.schema_version = pragma_value(kSchemaVersion);
    mark.position = changes_.position();
    return mark;
  }

  // The mark moves forward only on success, so the next call reports just the newer changes. When
  // the result is absent the mark is left as it was.
  std::optional<std::vector<RowChange>> changes_since(ChangeMark& mark, const std::string& table) override {
    if (mark.connection != serial_) return std::nullopt;
    std::optional<ChangeMark> now = change_mark();
    // A commit by another connection does not pass through this connection's hook, so the log
    // cannot account for it.
    if (!now || now->data_version != mark.data_version || now->schema_version != mark.schema_version) {
      return std::nullopt;
    }
    auto changes = changes_.since(mark.position, table);
    if (changes) mark = *now;
    return changes;
  }

  std::vector<ResultRow> query(const std::string& sql, const Params& params) override {
    return statements_->run(sql, params, nullptr);
  }

  void query_each(const std::string& sql, const Params& params, const RowVisitor& row) override {
    ResultRow values;
    statements_->run_each(sql, params, nullptr, values, row);
  }

  long long execute(const std::string& sql, const Params& params) override {
    long long changes = 0;
    statements_->run(sql, params, &changes);
    return changes;
  }

  long long last_insert_id() override { return statements_->last_insert_id(); }

  // Outside a transaction a ROLLBACK would fail, so it is skipped and the connection counts as
  // reset.
  bool reset() override { return !statements_->in_transaction() || run_quietly(session_, "ROLLBACK"); }
  bool ping() override { return run_quietly(session_, "SELECT 1"); }

 private:
  long long pragma_value(const char* sql) {
    std::vector<ResultRow> rows = statements_->run(sql, {}, nullptr);
    return rows.empty() || rows[0].empty() ? 0 : as_integer(rows[0][0]).value_or(0);
  }

  const unsigned long long serial_ = next_connection_serial++;
  ChangeLog changes_;  // declared before the session: the hook's target outlives it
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
    // A bare file name has no parent path, so there is no folder to create.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    // SQLite gives its -wal and -shm files the mode of the database file.
    util::ensure_private_file(file);
  }
  return "db=\"" + path + "\" timeout=30";
}

std::unique_ptr<Connection> open_sqlite_connection(const std::string& connect_string) {
  return std::make_unique<SqliteConnection>(connect_string);
}

}  // namespace glants::storage
