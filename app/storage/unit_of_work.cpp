/*
 * Buffers changes to rows and turns them into SQL over one leased connection. A loaded or added
 * row gets a Tracked entry, reachable by table and id and by address; the values last known to be
 * stored serve as its base. At flush or commit, plan_write compares the live row with that base
 * and builds an INSERT or UPDATE, and finish_write records what was written. If the transaction
 * fails, abandon_transaction drops those records, so the same comparison yields the same changes
 * again. A successful commit makes them the new base.
 */
#include "app/storage/unit_of_work.h"

#include <algorithm>

#include "app/storage/driver_errors.h"
#include "app/util/scope_guard.h"

namespace glants::storage {

UnitOfWork::UnitOfWork(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

UnitOfWork::~UnitOfWork() {
  // The ROLLBACK has to go out while the lease is still held; the members, and the lease with
  // them, are destroyed after this body.
  if (in_transaction_) abandon_transaction();
}

Dialect UnitOfWork::dialect() const { return engine_->dialect(); }

Connection& UnitOfWork::connection() {
  // The lease is taken at the first use, so a unit of work that has run nothing holds no
  // connection.
  if (!lease_) lease_ = engine_->acquire();
  return *lease_;
}

// A connection that failed for any reason but a refused change is not pooled
// again: its session state is not to be trusted.
void UnitOfWork::note_failure(const DatabaseError& error) {
  if (error.kind() != ErrorKind::integrity) lease_.mark_broken();
}

void UnitOfWork::discard_connection() {
  // Rolling back first also clears the written marks, so a retry plans every buffered change again
  // on the next connection. The broken mark must come before reset(), which hands the connection
  // back.
  if (in_transaction_) abandon_transaction();
  lease_.mark_broken();
  lease_.reset();
}

std::vector<ResultRow> UnitOfWork::query(const std::string& sql, const Params& params) {
  try {
    return connection().query(sql, params);
  } catch (const DatabaseError& error) {
    note_failure(error);
    throw;
  }
}

void UnitOfWork::query_each(const std::string& sql, const Params& params, const Connection::RowVisitor& row) {
  try {
    connection().query_each(sql, params, row);
  } catch (const DatabaseError& error) {
    note_failure(error);
    throw;
  }
}

std::optional<Value> UnitOfWork::scalar(const std::string& sql, const Params& params) {
  auto rows = query(sql, params);
  // An empty result means there was no row. A row whose first value is NULL gives a present Value
  // that is null, so callers can tell the two apart.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

long long UnitOfWork::execute(const std::string& sql, const Params& params) {
  long long changed = 0;
  try {
    changed = connection().execute(sql, params);
  } catch (const DatabaseError& error) {
    note_failure(error);
    throw;
  }
  // Outside a transaction of ours the statement committed on its own (or it
  // was a COMMIT of a transaction begun by hand): the engine's readers learn it.
  if (!in_transaction_) engine_->note_committed_write();
  else wrote_in_transaction_ = true;
  return changed;
}

std::optional<ChangeMark> UnitOfWork::change_mark() {
  if (in_transaction_) return std::nullopt;
  try {
    return connection().change_mark();
  } catch (const DatabaseError& error) {
    note_failure(error);
    throw;
  }
}

std::optional<std::vector<RowChange>> UnitOfWork::changes_since(ChangeMark& mark, const std::string& table) {
  if (in_transaction_) return std::nullopt;
  try {
    return connection().changes_since(mark, table);
  } catch (const DatabaseError& error) {
    note_failure(error);
    throw;
  }
}

void UnitOfWork::execute_at_commit(std::string sql, std::function<Params()> params) {
  at_commit_.emplace_back(std::move(sql), std::move(params));
}

// Null once the row was freed, which can happen only after a commit has dropped `strong`.
std::shared_ptr<void> UnitOfWork::Tracked::row() const { return strong ? strong : weak.lock(); }

std::shared_ptr<UnitOfWork::Tracked> UnitOfWork::find_tracked(const void* address) {
  auto found = by_address_.find(address);
  if (found == by_address_.end()) return nullptr;
  if (!found->second->row()) {  // freed: another object may now live at this address
    by_address_.erase(found);
    return nullptr;
  }
  return found->second;
}

// Expects the id as the first value. A live row with the same id wins over the values just read,
// so unsaved changes survive a select and two reads of id 7 give the same object. An entry whose
// row was freed is replaced.
std::shared_ptr<void> UnitOfWork::adopt(const TableBase& table, const ResultRow& values) {
  long long id = as_integer(values.at(0)).value_or(0);
  auto key = std::make_pair(&table, id);
  if (auto found = identity_.find(key); found != identity_.end()) {
    if (auto row = found->second->row()) return row;
    identity_.erase(found);
  }
  auto tracked = std::make_shared<Tracked>();
  tracked->table = &table;
  auto row = table.make();
  table.assign(row.get(), values);
  tracked->strong = row;
  tracked->weak = row;
  // The base is extracted from the row rather than copied from `values`. A column that arrives as
  // text but is extracted as an integer would otherwise differ from its own base and cause a
  // needless UPDATE.
  tracked->committed = table.extract(row.get());
  tracked_.push_back(tracked);
  identity_[key] = tracked;
  by_address_[row.get()] = tracked;
  return row;
}

std::shared_ptr<void> UnitOfWork::get_erased(const TableBase& table, long long id) {
  if (auto found = identity_.find({&table, id}); found != identity_.end()) {
    if (auto row = found->second->row()) return row;
  }
  // An absent row is not remembered, so asking again for the same id queries again.
  auto rows = select_erased(table, "WHERE id = ?", {id});
  return rows.empty() ? nullptr : rows.front();
}

std::vector<std::shared_ptr<void>> UnitOfWork::select_erased(const TableBase& table, const std::string& clause,
                                                             const Params& params) {
  // `clause` becomes part of the SQL text as it stands; only `params` are bound.
  std::string sql = "SELECT " + table.column_list() + " FROM " + table.name;
  if (!clause.empty()) sql += " " + clause;
  std::vector<std::shared_ptr<void>> rows;
  for (const ResultRow& values : query(sql, params)) rows.push_back(adopt(table, values));
  return rows;
}

void UnitOfWork::add_erased(const TableBase& table, std::shared_ptr<void> row) {
  if (find_tracked(row.get())) return;
  auto tracked = std::make_shared<Tracked>();
  tracked->table = &table;
  // `row` is empty after the move below, hence the address is read from `strong`. The entry joins
  // identity_ later, in finish_write, when the id is known.
  tracked->weak = row;
  tracked->strong = std::move(row);
  tracked->pending_insert = true;
  tracked_.push_back(tracked);
  by_address_[tracked->strong.get()] = tracked;
}

bool UnitOfWork::refresh_erased(const TableBase& table, const std::shared_ptr<void>& row) {
  long long id = as_integer(table.extract(row.get()).at(0)).value_or(0);
  auto rows = query("SELECT " + table.column_list() + " FROM " + table.name + " WHERE id = ?", {id});
  if (rows.empty()) return false;
  // Unlike adopt(), this overwrites the held object in place, so everyone who shares the pointer
  // sees the stored values. For a loaded row the base then equals the row, and nothing is written
  // until it changes again.
  table.assign(row.get(), rows.front());
  if (auto tracked = find_tracked(row.get())) {
    tracked->committed = table.extract(row.get());
    tracked->flushed.reset();
  }
  return true;
}

void UnitOfWork::expunge_all() {
  // The three containers share the same entries and are cleared together. Added rows that were not
  // written yet are forgotten too, while statements queued by execute_at_commit() stay.
  tracked_.clear();
  identity_.clear();
  by_address_.clear();
}

void UnitOfWork::begin_if_needed() {
  if (in_transaction_) return;
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so a busy database shows here and not
  // halfway through the writes. The flag is set after the statement succeeds; if it throws, there
  // is nothing to roll back.
  execute(dialect() == Dialect::sqlite ? "BEGIN IMMEDIATE" : "START TRANSACTION");
  in_transaction_ = true;
  wrote_in_transaction_ = false;
}

// Gives nothing for a row that was freed or is unchanged. A row still to be inserted becomes an
// INSERT, any other an UPDATE of just the columns that differ from the base. Planning can alter
// the live row: cut texts and a new updated_at are assigned back to it.
std::optional<UnitOfWork::PlannedWrite> UnitOfWork::plan_write(const std::shared_ptr<Tracked>& tracked) {
  std::shared_ptr<void> row = tracked->row();
  if (!row) return std::nullopt;
  const TableBase& table = *tracked->table;
  ResultRow current = table.extract(row.get());
  // An over-long text from outside is cut here rather than failing the whole change on MySQL.
  if (fit_to_columns(table, current)) table.assign(row.get(), current);
  int created_index = table.index_of("created_at");
  int updated_index = table.index_of("updated_at");
  PlannedWrite write{tracked, row, {}, {}};
  if (tracked->pending_insert && !tracked->flushed) {
    DateTime now = utc_now();
    // The times are filled in the copy only; finish_write assigns them to the row once the INSERT
    // has succeeded.
    if (created_index >= 0 && is_null(current[created_index])) current[created_index] = now;
    if (updated_index >= 0 && is_null(current[updated_index])) current[updated_index] = now;
    std::string names, marks;
    // Id 0 means not assigned yet. For columns id, name, created_at and id 0 the loop starts at 1,
    // giving two names, two marks and wants_id; with id 5 all three are sent and no id is asked
    // for.
    bool explicit_id = as_integer(current[0]).value_or(0) != 0;
    for (size_t i = explicit_id ? 0 : 1; i < current.size(); ++i) {
      names += (names.empty() ? "" : ", ") + table.columns[i].name;
      marks += marks.empty() ? "?" : ", ?";
      write.statement.params.push_back(current[i]);
    }
    write.statement.sql = "INSERT INTO " + table.name + " (" + names + ") VALUES (" + marks + ")";
    write.statement.wants_id = !explicit_id;
    write.values = std::move(current);
    return write;
  }
  // Values already written in the open transaction take precedence as the base, so a second flush
  // sends only what changed since the first.
  const ResultRow& base = tracked->flushed ? *tracked->flushed : tracked->committed;
  std::vector<size_t> changed;
  // The id at index 0 is the key and is not compared. With base {7, "a", 1} and current {7, "b",
  // 1}, `changed` is {1}: one assignment, plus updated_at if the table has it, and 7 bound last.
  for (size_t i = 1; i < current.size(); ++i) {
    if (i >= base.size() || !(current[i] == base[i])) changed.push_back(i);
  }
  if (changed.empty()) return std::nullopt;
  // A time set by the caller is kept. The new time goes into the row at once, so after a failed
  // commit it counts as changed and the retry writes that same time.
  if (updated_index >= 0 &&
      std::find(changed.begin(), changed.end(), static_cast<size_t>(updated_index)) == changed.end()) {
    current[updated_index] = utc_now();
    changed.push_back(static_cast<size_t>(updated_index));
    table.assign(row.get(), current);
  }
  std::string assignments;
  for (size_t i : changed) {
    assignments += (assignments.empty() ? "" : ", ") + table.columns[i].name + " = ?";
    write.statement.params.push_back(current[i]);
  }
  // Must stay last: the placeholder in WHERE follows all those in SET.
  write.statement.params.push_back(current[0]);
  write.statement.sql = "UPDATE " + table.name + " SET " + assignments + " WHERE id = ?";
  write.values = std::move(current);
  return write;
}

std::vector<UnitOfWork::PlannedWrite> UnitOfWork::plan_writes() {
  // All rows are read before the first statement runs, so a planned write cannot contain an id
  // that another insert of the same batch receives. Statements queued for the commit can, as their
  // parameters are computed later.
  std::vector<PlannedWrite> writes;
  for (auto& tracked : tracked_) {  // writing registers ids, never new rows
    if (auto write = plan_write(tracked)) writes.push_back(std::move(*write));
  }
  return writes;
}

void UnitOfWork::finish_write(PlannedWrite& write, long long assigned_id) {
  if (!write.tracked) return;
  if (write.tracked->pending_insert && !write.tracked->flushed) {
    // `assigned_id` counts only when the INSERT left the id out. The row gets its id before the
    // commit is final; abandon_transaction takes it back if the transaction fails.
    if (write.statement.wants_id) write.values[0] = assigned_id;
    write.tracked->table->assign(write.row.get(), write.values);
    identity_[{write.tracked->table, as_integer(write.values[0]).value_or(0)}] = write.tracked;
  }
  // Kept apart from `committed` until the commit succeeds, so a rollback can return to the old
  // base.
  write.tracked->flushed = std::move(write.values);
}

void UnitOfWork::run_one_by_one(std::vector<PlannedWrite>& writes) {
  for (PlannedWrite& write : writes) {
    execute(write.statement.sql, write.statement.params);
    // The id is read before the next statement runs on this connection, which could replace it.
    finish_write(write, write.statement.wants_id ? connection().last_insert_id() : 0);
  }
}

namespace {

// A batch stays well inside the server's packet limit (16 MiB by default).
constexpr size_t kMostWritesTogether = 32;
constexpr size_t kMostBytesTogether = 1 << 20;

// Estimates the size of a statement with its values filled in. SQL of 60 bytes with a text of 100
// bytes and one integer counts as 60 + 200 + 32 = 292.
size_t text_bytes(const Connection::Write& write) {
  size_t bytes = write.sql.size();
  for (const Value& value : write.params) {
    if (auto* text = std::get_if<std::string>(&value)) bytes += 2 * text->size();  // escaped
    else bytes += 32;
  }
  return bytes;
}

}  // namespace

// Every write of a result in one round trip on MariaDB instead of one each
// and another for the COMMIT: on a loaded machine with few cores each round
// trip costs the client and the server a switch of turns.
bool UnitOfWork::run_together(std::vector<PlannedWrite>& writes, bool commit) {
  // False tells the caller that the batch was not run and the writes are still to be made one by
  // one. True means all were written and recorded, and with `commit` also committed;
  // in_transaction_ is then still set, and commit() clears it.
  if (dialect() != Dialect::mysql || writes.size() > kMostWritesTogether) return false;
  std::vector<Connection::Write> statements;
  size_t bytes = 0;
  for (const PlannedWrite& write : writes) {
    bytes += text_bytes(write.statement);
    statements.push_back(write.statement);
  }
  if (bytes > kMostBytesTogether) return false;
  bool begin = !in_transaction_;
  std::optional<std::vector<long long>> ids;
  try {
    // Marked open first: a batch that fails after its START TRANSACTION leaves it to roll back.
    if (begin) in_transaction_ = true;
    ids = connection().run_writes(statements, begin, commit);
  } catch (const DatabaseError& error) {
    note_failure(error);
    throw;
  }
  // Without ids the batch counts as not run, so the flag is taken back; otherwise
  // begin_if_needed() would skip opening the transaction.
  if (!ids) {
    if (begin) in_transaction_ = false;
    return false;
  }
  if (begin) wrote_in_transaction_ = false;
  for (size_t i = 0; i < writes.size(); ++i) finish_write(writes[i], (*ids)[i]);
  if (!writes.empty()) wrote_in_transaction_ = true;
  return true;
}

std::vector<UnitOfWork::PlannedWrite> UnitOfWork::at_commit_statements() {
  std::vector<PlannedWrite> writes;
  // Each call computes the parameters afresh, so a commit tried again picks up the newly assigned
  // ids. An empty function means no parameters.
  for (auto& [sql, params] : at_commit_) writes.push_back({nullptr, nullptr, {sql, params ? params() : Params{}}, {}});
  return writes;
}

void UnitOfWork::write_all() {
  // Covers rows only; the statements queued for the commit stay queued.
  std::vector<PlannedWrite> writes = plan_writes();
  run_one_by_one(writes);
}

void UnitOfWork::begin() {
  util::ScopeGuard abandon_on_failure([this] { abandon_transaction(); });
  begin_if_needed();
  abandon_on_failure.dismiss();
}

std::vector<ResultRow> UnitOfWork::begin_with(const std::string& statement, const Params& params,
                                              const std::string& query_sql, const Params& query_params) {
  util::ScopeGuard abandon_on_failure([this] { abandon_transaction(); });
  std::optional<std::vector<ResultRow>> together;
  // Inside an open transaction, or when the connection returns nothing for the combined call, the
  // same steps run one after another below.
  if (!in_transaction_) {
    try {
      together = connection().begin_with(statement, params, query_sql, query_params);
    } catch (const DatabaseError& error) {
      note_failure(error);
      throw;
    }
  }
  std::vector<ResultRow> rows;
  if (together) {
    in_transaction_ = true;
    wrote_in_transaction_ = false;
    rows = std::move(*together);
  } else {
    begin_if_needed();
    execute(statement, params);
    wrote_in_transaction_ = false;  // the statement reads
    if (!query_sql.empty()) rows = query(query_sql, query_params);
  }
  abandon_on_failure.dismiss();
  return rows;
}

void UnitOfWork::flush() {
  if (!has_pending_changes()) return;
  // A failure undoes the whole transaction, including what earlier flushes wrote; all of it is
  // then pending again.
  util::ScopeGuard abandon_on_failure([this] { abandon_transaction(); });
  begin_if_needed();
  write_all();
  abandon_on_failure.dismiss();
}

bool UnitOfWork::has_pending_changes() { return pending_statements(2) > 0; }

// Starts with the queued statements and stops reading rows once `enough` is reached. commit() asks
// for 2 because it only needs to tell none, one and several apart.
size_t UnitOfWork::pending_statements(size_t enough) {
  size_t count = at_commit_.size();
  for (auto& tracked : tracked_) {
    if (count >= enough) break;
    auto row = tracked->row();
    if (!row) continue;
    if (tracked->pending_insert && !tracked->flushed) {
      ++count;
      continue;
    }
    // Has to be the same base as in plan_write, or the count and the planned writes would
    // disagree.
    const ResultRow& base = tracked->flushed ? *tracked->flushed : tracked->committed;
    if (!(tracked->table->extract(row.get()) == base)) ++count;
  }
  return count;
}

void UnitOfWork::release_connection() {
  // An open transaction lives on its connection, so the lease must be kept until it ends.
  if (!in_transaction_) lease_.reset();
}

void UnitOfWork::commit() {
  if (!in_transaction_ && !has_pending_changes()) {
    release_connection();
    return;
  }
  // On MySQL one statement outside a transaction commits on its own, as
  // atomically as inside one: START TRANSACTION and COMMIT would add two round
  // trips to the sweep's save of its job after every result. SQLite keeps its
  // BEGIN IMMEDIATE, whose write lock the busy handling relies on.
  bool one_statement = !in_transaction_ && dialect() == Dialect::mysql && pending_statements(2) == 1;
  try {
    std::vector<PlannedWrite> writes = plan_writes();
    if (one_statement) {
      run_one_by_one(writes);
      for (PlannedWrite& write : at_commit_statements()) execute(write.statement.sql, write.statement.params);
    } else {
      // Statements run at commit are planned after the rows' writes: they may read the ids those assign.
      bool committed = false;
      // COMMIT joins this batch only when nothing is queued. On MySQL, three changed rows with an
      // empty queue go out as one batch; with one queued statement, the first batch leaves the
      // transaction open and a second one carries that statement and COMMIT. Where run_together
      // declines, as on SQLite, the writes run one by one.
      if (!writes.empty() && run_together(writes, at_commit_.empty())) {
        committed = at_commit_.empty();
      } else if (!writes.empty()) {
        begin_if_needed();
        run_one_by_one(writes);
      }
      if (!committed) {
        std::vector<PlannedWrite> later = at_commit_statements();
        if (later.empty() || !run_together(later, true)) {
          begin_if_needed();
          run_one_by_one(later);
          execute("COMMIT");
        }
      }
    }
    // Inside a transaction execute() does not notify the engine, so it is told here, once the
    // changes are committed.
    engine_->note_committed_write();
  } catch (...) {
    try {
      rethrow_as_database_error();
    } catch (const DatabaseError& error) {
      // Comes before abandon_transaction(), which gives up the lease at its end if it is marked
      // broken.
      note_failure(error);
      abandon_transaction();
      throw;
    }
  }
  in_transaction_ = false;
  // Committed rows are held weakly from now on: a row nobody references can no
  // longer change, so the unit of work forgets it (as long jobs store thousands).
  std::vector<std::shared_ptr<Tracked>> alive;
  for (auto& tracked : tracked_) {
    auto row = tracked->row();
    if (!row) continue;
    // What was written is what is stored now; a row not written still equals its stored values.
    if (tracked->flushed) tracked->committed = std::move(*tracked->flushed);
    tracked->flushed.reset();
    tracked->pending_insert = false;
    tracked->strong.reset();
    alive.push_back(tracked);
  }
  tracked_ = std::move(alive);
  // Swept after `strong` was released, so rows that nobody else holds are already gone and leave
  // both maps now. Their entries in tracked_ were live when visited and go at the next commit.
  for (auto it = identity_.begin(); it != identity_.end();) {
    it = it->second->row() ? std::next(it) : identity_.erase(it);
  }
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    it = it->second->row() ? std::next(it) : by_address_.erase(it);
  }
  // Reached only on success; after a failure the queued statements remain for the next attempt.
  at_commit_.clear();
  release_connection();
}

void UnitOfWork::abandon_transaction() {
  if (in_transaction_ && lease_) {
    try {
      // Sent directly on the lease and not through execute(), so a failing ROLLBACK neither throws
      // nor hides the error that led here; it only costs the connection.
      lease_->execute("ROLLBACK", {});
    } catch (...) {
      lease_.mark_broken();
    }
  }
  in_transaction_ = false;
  // Rows inserted by the failed transaction do not exist: forget their ids so
  // the next commit inserts them again.
  for (auto& tracked : tracked_) {
    auto row = tracked->row();
    if (row && tracked->pending_insert && tracked->flushed) {
      const TableBase& table = *tracked->table;
      // Without this, get() with the undone id would return a row that the database does not have.
      identity_.erase({&table, as_integer((*tracked->flushed)[0]).value_or(0)});
      ResultRow current = table.extract(row.get());
      current[0] = 0LL;
      table.assign(row.get(), current);
    }
    // Applies to updated rows as well. With 1 stored and 2 flushed, the base is 1 again, so the 2
    // in the row is written by the next commit.
    tracked->flushed.reset();
  }
  if (lease_.broken()) lease_.reset();
}

void UnitOfWork::rollback() {
  // Must come first: it removes undone inserts from identity_, so the loop below has only their
  // address to erase. An object dropped that way keeps its values if the caller holds it, but is
  // no longer saved.
  abandon_transaction();
  std::vector<std::shared_ptr<Tracked>> kept;
  for (auto& tracked : tracked_) {
    auto row = tracked->row();
    if (!row) continue;
    if (tracked->pending_insert) {
      by_address_.erase(row.get());
      continue;
    }
    tracked->table->assign(row.get(), tracked->committed);
    kept.push_back(tracked);
  }
  tracked_ = std::move(kept);
  at_commit_.clear();
  release_connection();
}

}  // namespace glants::storage
