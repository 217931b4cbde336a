#pragma once
// The unit of work: one database session with explicit commits, no automatic
// flush and no expiry on commit, over one connection leased from the engine.
//
// A UnitOfWork belongs to one thread at a time. Reads run at once; changes to
// rows it hands out and rows it is given with add() are buffered and written
// at commit() inside one transaction. When a commit fails, nothing buffered is
// lost: the unit of work still holds every change and a later commit() applies
// all of them again in a fresh transaction. rollback() drops them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/storage/engine.h"
#include "app/storage/errors.h"
#include "app/storage/table.h"
#include "app/storage/value.h"

namespace glants::storage {

class UnitOfWork {
 public:
  explicit UnitOfWork(std::shared_ptr<Engine> engine);
  // Rolls back an open transaction and gives the connection back.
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

  // Raw statements with "?" placeholders, run at once; execute returns the
  // number of rows the statement changed. Throw DatabaseError.
  std::vector<ResultRow> query(const std::string& sql, const Params& params = {});
  // The same rows one at a time (Connection::query_each), for long reads.
  void query_each(const std::string& sql, const Params& params, const Connection::RowVisitor& row);
  std::optional<Value> scalar(const std::string& sql, const Params& params = {});
  long long execute(const std::string& sql, const Params& params = {});

  // The connection's account of changes, for results kept between reads (see
  // Connection::change_mark and Connection::changes_since): absent while a
  // transaction is open and for drivers without one. Throw DatabaseError.
  std::optional<ChangeMark> change_mark();
  std::optional<std::vector<RowChange>> changes_since(ChangeMark& mark, const std::string& table);

  // A raw statement run at the next commit, after the row changes, in order.
  // `params` is called at that moment (so it can read ids assigned by the commit).
  void execute_at_commit(std::string sql, std::function<Params()> params);

  // Opens the transaction now (nothing when one is open), so that locking reads
  // hold their locks until the next commit or rollback.
  void begin();
  // begin(), then `statement` (one that returns no rows, a locking read into a
  // variable say) inside the transaction, then `query` when not empty, whose
  // rows it returns: in one round trip on MariaDB. Throws DatabaseError; on
  // failure the transaction is rolled back.
  std::vector<ResultRow> begin_with(const std::string& statement, const Params& params, const std::string& query = "",
                                    const Params& query_params = {});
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
  // True when the open transaction has written something (a rollback would take it away).
  bool wrote_in_transaction() const { return in_transaction_ && wrote_in_transaction_; }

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
  void note_failure(const DatabaseError& error);
  void begin_if_needed();
  // How many statements commit() would write, counted up to `enough`.
  size_t pending_statements(size_t enough);
  // One buffered change as the statement that writes it.
  struct PlannedWrite {
    std::shared_ptr<Tracked> tracked;  // null for a statement run at commit
    std::shared_ptr<void> row;
    Connection::Write statement;
    ResultRow values;  // the row as written (its id filled in by finish_write for an insert)
  };
  std::optional<PlannedWrite> plan_write(const std::shared_ptr<Tracked>& tracked);
  std::vector<PlannedWrite> plan_writes();
  void finish_write(PlannedWrite& write, long long assigned_id);
  void run_one_by_one(std::vector<PlannedWrite>& writes);
  bool run_together(std::vector<PlannedWrite>& writes, bool commit);
  std::vector<PlannedWrite> at_commit_statements();
  void write_all();
  void abandon_transaction();
  void release_connection();
  std::shared_ptr<Tracked> find_tracked(const void* address);

  std::shared_ptr<Engine> engine_;
  ConnectionPool::Lease lease_;  // declared after the engine: given back first
  bool in_transaction_ = false;
  bool wrote_in_transaction_ = false;  // a statement ran inside the open transaction
  std::vector<std::shared_ptr<Tracked>> tracked_;  // in order of loading/adding
  std::map<std::pair<const TableBase*, long long>, std::shared_ptr<Tracked>> identity_;
  std::map<const void*, std::shared_ptr<Tracked>> by_address_;
  std::vector<std::pair<std::string, std::function<Params()>>> at_commit_;
};

}  // namespace glants::storage
