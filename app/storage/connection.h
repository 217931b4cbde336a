#pragma once
// One driver session to the database. Connections are made by the engine,
// handed out by the pool and used by one unit of work at a time.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/value.h"

namespace glants::storage {

enum class Dialect { sqlite, mysql };

// Where a connection stands in the changes it can account for (see
// Connection::changes_since). Plain data, compared by the connection only.
struct ChangeMark {
  unsigned long long connection = 0;  // the connection that took the mark
  long long data_version = 0;         // moves with commits of other connections and processes
  long long schema_version = 0;       // moves with every schema change
  unsigned long long position = 0;    // rows changed through this connection before the mark
};

// One row changed through a connection: its id before (none for an insert)
// and after the change (none for a delete).
struct RowChange {
  std::optional<long long> before;
  std::optional<long long> after;
};

class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement with "?" placeholders and returns its rows. Throws DatabaseError.
  virtual std::vector<ResultRow> query(const std::string& sql, const Params& params) = 0;
  // The same rows handed to `row` one at a time as they are read. The row is
  // the same object each time, its values overwritten in place (texts keep
  // their storage), so a long read allocates next to nothing; `row` may move
  // values out. Throws DatabaseError, also after some rows were handed over.
  using RowVisitor = std::function<void(ResultRow& row)>;
  virtual void query_each(const std::string& sql, const Params& params, const RowVisitor& row) {
    for (auto& values : query(sql, params)) row(values);
  }
  // Runs a statement with "?" placeholders; returns the rows it changed. Throws DatabaseError.
  virtual long long execute(const std::string& sql, const Params& params) = 0;
  // The id assigned by the last insert on this connection. Throws DatabaseError.
  virtual long long last_insert_id() = 0;
  // Ends any transaction left open, as the connection goes back to the pool.
  // Returns false when the connection is not usable any more.
  virtual bool reset() = 0;
  // True when the server still answers.
  virtual bool ping() = 0;
  // Opens a transaction and runs `statement` (one that returns no rows) in
  // it, then `query` when not empty, in one round trip where the server
  // allows it (MariaDB's compound statements): the query's rows (none without
  // one). Absent, having run nothing, where it does not. Throws DatabaseError.
  virtual std::optional<std::vector<ResultRow>> begin_with(const std::string& statement, const Params& params,
                                                           const std::string& query, const Params& query_params) {
    (void)statement;
    (void)params;
    (void)query;
    (void)query_params;
    return std::nullopt;
  }

  // One statement of a batch, which returns no rows; `wants_id` asks for the
  // id that it inserted.
  struct Write {
    std::string sql;
    Params params;
    bool wants_id = false;
  };
  // Runs `writes` in order in one round trip where the server allows it:
  // opening a transaction first when `begin`, committing after them when
  // `commit`. Returns one id per write (0 where none was asked for); absent,
  // having run nothing, where the server does not allow it. On failure
  // (DatabaseError) the transaction, when one was open or opened, is still
  // open: the caller rolls it back.
  virtual std::optional<std::vector<long long>> run_writes(const std::vector<Write>& writes, bool begin,
                                                           bool commit) {
    (void)writes;
    (void)begin;
    (void)commit;
    return std::nullopt;
  }

  // A mark of this moment, for a reader that keeps a result and wants to know
  // later whether it can still be trusted. Absent inside a transaction and for
  // drivers that keep no account of changes (MySQL). Throws DatabaseError.
  virtual std::optional<ChangeMark> change_mark() { return std::nullopt; }
  // The rows of `table` changed through this connection since `mark`, in
  // order (also changes rolled back later), when nothing else can have changed
  // the database; `mark` then moves to this moment. Absent, and `mark` left
  // as it was, when the mark is another connection's, when another connection
  // or process committed or the schema changed meanwhile, inside a
  // transaction, or when the account does not reach back to the mark.
  // Throws DatabaseError.
  virtual std::optional<std::vector<RowChange>> changes_since(ChangeMark& mark, const std::string& table) {
    (void)mark;
    (void)table;
    return std::nullopt;
  }

  double age_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
  }
  // Since the connection was last given back to its pool (since it was opened when never).
  double idle_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_since_).count();
  }
  void note_idle() { idle_since_ = std::chrono::steady_clock::now(); }

 protected:
  Connection() = default;

 private:
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since_ = opened_;
};

}  // namespace glants::storage
