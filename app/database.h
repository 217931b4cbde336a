#pragma once
// Database access: the engine (one per process, a pool of connections to
// SQLite or MySQL) and the unit of work, a session with explicit commits,
// no automatic flush and no expiry on commit.
//
// A UnitOfWork belongs to one thread at a time. Reads run at once; changes to
// rows it hands out and rows it is given with add() are buffered and written
// at commit() inside one transaction. When a commit fails, nothing buffered is
// lost: the unit of work still holds every change and a later commit() applies
// all of them again in a fresh transaction. rollback() drops them.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace glants::db {

using DateTime = std::chrono::sys_seconds;  // naive date and time (UTC or local per column)
using Value = std::variant<std::monostate, long long, double, std::string, DateTime>;
using Params = std::vector<Value>;
using ResultRow = std::vector<Value>;

enum class Dialect { sqlite, mysql };

// A database failure in the system's own words. `operational` marks
// connection-level failures (lost connection, server gone, locked database,
// pool time-out) that callers may retry; `pool_timeout` marks the case where
// no pooled connection became free in time.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& what, bool operational, bool pool_timeout = false, bool integrity = false)
      : std::runtime_error(what), operational_(operational), pool_timeout_(pool_timeout), integrity_(integrity) {}
  bool operational() const { return operational_; }
  bool pool_timeout() const { return pool_timeout_; }
  bool integrity() const { return integrity_; }

 private:
  bool operational_;
  bool pool_timeout_;
  bool integrity_;
};

// ---- Value helpers ------------------------------------------------------

DateTime utc_now();
DateTime local_now();  // the local wall clock written as a naive date and time
std::string format_datetime(DateTime value);  // "YYYY-MM-DD HH:MM:SS"
std::optional<DateTime> parse_datetime(const std::string& text);

bool is_null(const Value& value);
std::optional<long long> as_integer(const Value& value);
std::optional<double> as_double(const Value& value);
std::optional<std::string> as_text(const Value& value);
std::optional<DateTime> as_datetime(const Value& value);

// ---- Table definitions ---------------------------------------------------

enum class ColumnType { integer, varchar, floating, text, json, datetime };

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::integer;
  int length = 0;  // VARCHAR(n)
  bool nullable = true;
  bool primary_key = false;
  bool indexed = false;
  bool unique = false;
  std::string references;  // "table(column)" for a foreign key
};

// Type-erased description of a row-class table.
class TableBase {
 public:
  virtual ~TableBase() = default;
  std::string name;
  std::vector<ColumnDef> columns;
  // Named unique constraints over several columns.
  std::vector<std::pair<std::string, std::vector<std::string>>> unique_constraints;
  // Created by the schema upgrades instead of the row-class definitions.
  bool created_by_upgrades = false;

  virtual std::shared_ptr<void> make() const = 0;
  virtual ResultRow extract(const void* row) const = 0;
  virtual void assign(void* row, const ResultRow& values) const = 0;
  int index_of(const std::string& column) const;  // -1 when absent
  std::string column_list() const;                 // "id, name, ..."
};

// Field conversion between C++ members and Values.
void to_value(const int& field, Value& out);
void to_value(const long long& field, Value& out);
void to_value(const double& field, Value& out);
void to_value(const std::string& field, Value& out);
void to_value(const DateTime& field, Value& out);
void from_value(const Value& in, int& field);
void from_value(const Value& in, long long& field);
void from_value(const Value& in, double& field);
void from_value(const Value& in, std::string& field);
void from_value(const Value& in, DateTime& field);
template <class T>
void to_value(const std::optional<T>& field, Value& out) {
  if (field) to_value(*field, out);
  else out = std::monostate{};
}
template <class T>
void from_value(const Value& in, std::optional<T>& field) {
  if (is_null(in)) {
    field.reset();
    return;
  }
  T value{};
  from_value(in, value);
  field = value;
}

// A row-class table: its columns bound to members of Row.
template <class Row>
class Table : public TableBase {
 public:
  explicit Table(std::string table_name) { name = std::move(table_name); }

  template <class Field>
  Table& column(ColumnDef def, Field Row::*member) {
    columns.push_back(std::move(def));
    getters_.push_back([member](const Row& row, Value& out) { to_value(row.*member, out); });
    setters_.push_back([member](Row& row, const Value& in) { from_value(in, row.*member); });
    return *this;
  }

  std::shared_ptr<void> make() const override { return std::make_shared<Row>(); }
  ResultRow extract(const void* row) const override {
    ResultRow values(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) getters_[i](*static_cast<const Row*>(row), values[i]);
    return values;
  }
  void assign(void* row, const ResultRow& values) const override {
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) setters_[i](*static_cast<Row*>(row), values[i]);
  }

 private:
  std::vector<std::function<void(const Row&, Value&)>> getters_;
  std::vector<std::function<void(Row&, const Value&)>> setters_;
};

// ---- Engine ----------------------------------------------------------------

class Connection;  // one driver session (defined in database.cpp)

struct PoolOptions {
  int pool_size = 20;
  int max_overflow = 40;
  double timeout_seconds = 60.0;
  double recycle_seconds = 180.0;
  bool pre_ping = true;
};

// The database engine: parses the location, opens connections and pools
// them. Shared by all threads.
class Engine {
 public:
  // Opens an engine for "sqlite:///path" or "mysql://user:pass@host:port/db?charset=utf8mb4".
  // Creates the folder of a SQLite file when missing. Throws DatabaseError.
  static std::shared_ptr<Engine> create(const std::string& url, PoolOptions options = {});
  ~Engine();

  Dialect dialect() const { return dialect_; }
  const std::string& url() const { return url_; }

  // Leases a connection (waits up to the pool time-out). Throws DatabaseError.
  Connection* acquire();
  // Gives a connection back; a broken one is closed instead of pooled.
  void release(Connection* connection, bool reusable);
  // Closes every idle pooled connection.
  void dispose();
  // Connections open right now (leased plus idle).
  int open_connections() const;

 private:
  Engine() = default;
  struct Pool;
  Dialect dialect_ = Dialect::sqlite;
  std::string url_;
  std::string connect_string_;
  PoolOptions options_;
  std::unique_ptr<Pool> pool_;
};

// ---- Unit of work ------------------------------------------------------------

class UnitOfWork {
 public:
  explicit UnitOfWork(std::shared_ptr<Engine> engine);
  ~UnitOfWork();
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;

  Dialect dialect() const;
  Engine& engine() { return *engine_; }

  // Loads the row with this id (the held copy when already loaded); null when absent.
  template <class Row>
  std::shared_ptr<Row> get(long long id) {
    return std::static_pointer_cast<Row>(get_erased(Row::table(), id));
  }

  // Loads rows: `clause` follows "SELECT columns FROM table " (WHERE/ORDER BY/LIMIT),
  // with "?" placeholders bound to `params`. Rows already held are returned as held.
  template <class Row>
  std::vector<std::shared_ptr<Row>> select(const std::string& clause = "", const Params& params = {}) {
    std::vector<std::shared_ptr<Row>> rows;
    for (auto& row : select_erased(Row::table(), clause, params)) rows.push_back(std::static_pointer_cast<Row>(row));
    return rows;
  }

  // Schedules a new row for insertion at the next commit; returns the held copy,
  // whose id is assigned by that commit.
  template <class Row>
  std::shared_ptr<Row> add(Row row) {
    auto held = std::make_shared<Row>(std::move(row));
    add_erased(Row::table(), held);
    return held;
  }

  // Reads the row again from the database, replacing the held values (unsaved
  // changes to it are lost). Returns false when the row no longer exists.
  template <class Row>
  bool refresh(const std::shared_ptr<Row>& row) {
    return refresh_erased(Row::table(), row);
  }

  // Forgets every held row (the next get/select reads fresh copies). Rows
  // still referenced by the caller keep their values but are no longer saved.
  void expunge_all();

  // Raw statements with "?" placeholders, run at once.
  std::vector<ResultRow> query(const std::string& sql, const Params& params = {});
  std::optional<Value> scalar(const std::string& sql, const Params& params = {});
  void execute(const std::string& sql, const Params& params = {});

  // A raw statement run at the next commit, after the row changes, in order.
  // `params` is called at that moment (so it can read ids assigned by the commit).
  void execute_at_commit(std::string sql, std::function<Params()> params);

  // Writes buffered changes inside the open transaction (starting one when needed).
  void flush();
  // Writes every buffered change and commits. Throws DatabaseError; on failure
  // the transaction is rolled back and every change stays buffered.
  void commit();
  // Drops buffered changes and restores held rows to their stored values.
  void rollback();
  // Closes the current connection instead of pooling it (used between retries).
  void discard_connection();
  // True when something would be written by commit().
  bool has_pending_changes();

 private:
  struct Tracked {
    const TableBase* table = nullptr;
    // Held strongly until the next successful commit, weakly afterwards.
    std::shared_ptr<void> strong;
    std::weak_ptr<void> weak;
    std::shared_ptr<void> row() const;
    ResultRow committed;  // values as stored by the last successful commit or load
    std::optional<ResultRow> flushed;  // values written in the open transaction
    bool pending_insert = false;
  };

  std::shared_ptr<void> get_erased(const TableBase& table, long long id);
  std::vector<std::shared_ptr<void>> select_erased(const TableBase& table, const std::string& clause,
                                                   const Params& params);
  void add_erased(const TableBase& table, std::shared_ptr<void> row);
  bool refresh_erased(const TableBase& table, const std::shared_ptr<void>& row);
  std::shared_ptr<void> adopt(const TableBase& table, const ResultRow& values);
  Connection& connection();
  void begin_if_needed();
  void write_tracked(Tracked& tracked, void* row);
  void write_all();
  void abandon_transaction();
  void release_connection();
  std::shared_ptr<Tracked> find_tracked(const void* address);

  std::shared_ptr<Engine> engine_;
  Connection* connection_ = nullptr;
  bool broken_ = false;
  bool in_transaction_ = false;
  std::vector<std::shared_ptr<Tracked>> tracked_;  // in order of loading/adding
  std::map<std::pair<const TableBase*, long long>, std::shared_ptr<Tracked>> identity_;
  std::map<const void*, std::shared_ptr<Tracked>> by_address_;
  std::vector<std::pair<std::string, std::function<Params()>>> at_commit_;
};

// ---- Process-wide engine -------------------------------------------------------

// The engine of the process, made on first use from the settings.
std::shared_ptr<Engine> engine();
// Replaces the process engine (tests and start-up).
void set_engine(std::shared_ptr<Engine> engine);
// A new unit of work on the process engine.
std::unique_ptr<UnitOfWork> SessionLocal();

// Table names present in the database.
std::vector<std::string> table_names(UnitOfWork& uow);
// Column names of a table.
std::vector<std::string> column_names(UnitOfWork& uow, const std::string& table);

// True when `error`'s lower-cased text names a transient connection failure.
bool is_transient_text(const std::string& text);

}  // namespace glants::db
