/*
 * Stores mapped rows in SQLite or MySQL behind one interface. An Engine parses the database URL
 * and lends pooled connections; a UnitOfWork borrows one on first use, tracks the row objects it
 * loaded or was given, and on flush or commit compares them with their last known values to
 * produce INSERT and UPDATE statements. Loading rows opens no transaction; the first flushed
 * change does, and commit or rollback hands the connection back. SQLite statements go straight to
 * the driver through a statement cache, MySQL ones through SOCI, and driver errors from both
 * surface as DatabaseError.
 */
#include "app/database.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "app/util/ascii.h"
#include "app/config.h"
#include "app/util/url.h"
#include "app/util/private_files.h"

namespace glants::db {
namespace {

std::string lower(std::string value) { return util::ascii_lower(std::move(value)); }

// Splits the time as UTC. With from_tm it forms an exact pair, independent of the machine's time
// zone.
std::tm to_tm(DateTime value) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(value);
  std::tm out{};
  gmtime_r(&seconds, &out);
  return out;
}

DateTime from_tm(const std::tm& value) {
  // timegm normalises the structure it is given, so it works on a copy.
  std::tm copy = value;
  return DateTime(std::chrono::seconds(timegm(&copy)));
}

// MySQL error numbers of connection-level failures, and the transient text
// each is reported with so the retry routines recognise it.
struct MysqlConnectionError {
  // An empty transient text means the error is reported as operational with its message unchanged.
  unsigned number;
  const char* transient_text;
};
const MysqlConnectionError kMysqlConnectionErrors[] = {
    {2006, "server has gone away"}, {2013, "lost connection"}, {2055, "lost connection"},
    {1927, "lost connection"},      {1053, "server has gone away"}, {2002, "lost connection"},
    {2003, "lost connection"},      {1040, ""}, {1205, ""}, {1213, ""}};

// Primary result codes treated as operational. UnitOfWork marks its connection as broken on such
// an error, so the pool discards it.
const int kSqliteOperationalCodes[] = {SQLITE_ERROR, SQLITE_BUSY, SQLITE_LOCKED, SQLITE_IOERR, SQLITE_FULL,
                                       SQLITE_CANTOPEN};

std::string first_line(const std::string& text) {
  auto end = text.find_first_of("\r\n");
  std::string line = end == std::string::npos ? text : text.substr(0, end);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// The one mapping from driver errors onto DatabaseError.
[[noreturn]] void rethrow_as_database_error() {
  try {
    throw;
  } catch (const DatabaseError&) {
    // Already translated, so its flags pass through unchanged.
    throw;
  } catch (const soci::mysql_soci_error& error) {
    std::string message = first_line(error.what());
    for (const auto& known : kMysqlConnectionErrors) {
      if (known.number != error.err_num_) continue;
      // The prefix is added only when the text lacks it: "Can't connect to MySQL server" under
      // 2003 becomes "lost connection: Can't connect to MySQL server", while a message that
      // already says "Lost connection" stays as it is.
      if (*known.transient_text && lower(message).find(known.transient_text) == std::string::npos) {
        message = std::string(known.transient_text) + ": " + message;
      }
      throw DatabaseError(message, true);
    }
    bool integrity = error.err_num_ == 1062 || error.err_num_ == 1451 || error.err_num_ == 1452 ||
                     error.err_num_ == 1048 || error.err_num_ == 1364;
    throw DatabaseError(message, false, false, integrity);
  } catch (const soci::sqlite3_soci_error& error) {
    std::string message = first_line(error.what());
    // The low byte is the primary code: an extended 517 gives 517 & 0xFF = 5, which is
    // SQLITE_BUSY.
    int code = error.result() & 0xFF;
    bool operational = std::find(std::begin(kSqliteOperationalCodes), std::end(kSqliteOperationalCodes), code) !=
                       std::end(kSqliteOperationalCodes);
    throw DatabaseError(message, operational, false, code == SQLITE_CONSTRAINT);
  } catch (const soci::soci_error& error) {
    std::string message = first_line(error.what());
    std::string lowered = lower(message);
    bool integrity = lowered.find("constraint") != std::string::npos || lowered.find("duplicate") != std::string::npos;
    // Without a numeric code only the wording is left. Integrity is decided first, so a constraint
    // message that also mentions a lock is not reported as operational.
    bool operational = !integrity && (lowered.find("lost connection") != std::string::npos ||
                                      lowered.find("gone away") != std::string::npos ||
                                      lowered.find("locked") != std::string::npos ||
                                      lowered.find("connect") != std::string::npos);
    throw DatabaseError(message, operational, false, integrity);
  } catch (const std::exception& error) {
    throw DatabaseError(first_line(error.what()), false);
  }
}

// Turns "?" placeholders into SOCI's ":pN", leaving quoted text alone.
std::string convert_placeholders(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  // Holds the quote character that is open, or 0 outside quotes. For a = ? AND b = '?' the result
  // is a = :p1 AND b = '?'. A doubled quote inside a text closes and reopens it, which leaves the
  // state right.
  char quote = 0;
  int index = 0;
  for (char c : sql) {
    if (quote) {
      out.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      out += ":p" + std::to_string(++index);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps the bound values alive while a statement runs.
struct Binder {
  // Deques, because soci::use keeps a reference to the bound variable and push_back on a deque
  // does not move existing elements; a vector could reallocate and leave earlier bindings
  // dangling.
  std::deque<long long> integers;
  std::deque<double> doubles;
  std::deque<std::string> texts;
  std::deque<std::tm> times;
  std::deque<soci::indicator> indicators;

  void bind(soci::details::prepare_temp_type& statement, const Params& params) {
    for (const Value& value : params) {
      if (std::holds_alternative<std::monostate>(value)) {
        // A null still needs a variable to bind, so an empty text is paired with the null
        // indicator.
        texts.emplace_back();
        indicators.push_back(soci::i_null);
        statement, soci::use(texts.back(), indicators.back());
      } else if (auto* integer = std::get_if<long long>(&value)) {
        integers.push_back(*integer);
        statement, soci::use(integers.back());
      } else if (auto* real = std::get_if<double>(&value)) {
        doubles.push_back(*real);
        statement, soci::use(doubles.back());
      } else if (auto* text = std::get_if<std::string>(&value)) {
        texts.push_back(*text);
        statement, soci::use(texts.back());
      } else if (auto* time = std::get_if<DateTime>(&value)) {
        times.push_back(to_tm(*time));
        statement, soci::use(times.back());
      }
    }
  }
};

Value read_column(const soci::row& row, std::size_t index) {
  // The indicator is checked first because SOCI throws when a null column is read as a plain
  // value.
  if (row.get_indicator(index) == soci::i_null) return std::monostate{};
  switch (row.get_properties(index).get_data_type()) {
    // The integer types are widened to long long, so the rest of the code meets a single integer
    // alternative in Value.
    case soci::dt_integer:
      return static_cast<long long>(row.get<int>(index));
    case soci::dt_long_long:
      return static_cast<long long>(row.get<long long>(index));
    case soci::dt_unsigned_long_long:
      return static_cast<long long>(row.get<unsigned long long>(index));
    case soci::dt_double:
      return row.get<double>(index);
    case soci::dt_date:
      return from_tm(row.get<std::tm>(index));
    default:
      return row.get<std::string>(index);
  }
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// ---- Values ------------------------------------------------------------------

DateTime utc_now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Carries the local clock reading in a type otherwise treated as UTC: at 15:30 local and 18:30 UTC
// this prints 15:30 and utc_now prints 18:30. The two must not be compared or subtracted.
DateTime local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return from_tm(local);
}

std::string format_datetime(DateTime value) {
  std::tm parts = to_tm(value);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

std::optional<DateTime> parse_datetime(const std::string& text) {
  std::tm parts{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The separator, blanks or "T", is matched but not counted. A date alone matches 3 fields and
  // means midnight, and a fraction after the seconds is ignored.
  int matched = std::sscanf(text.c_str(), "%d-%d-%d%*[ T]%d:%d:%d", &year, &month, &day, &hour, &minute, &second);
  if (matched < 3) return std::nullopt;
  // tm counts years from 1900 and months from 0.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return from_tm(parts);
}

bool is_null(const Value& value) { return std::holds_alternative<std::monostate>(value); }

// Returns nullopt for null, for a date and time, and for text that is not numeric; callers choose
// the fallback.
std::optional<long long> as_integer(const Value& value) {
  if (auto* integer = std::get_if<long long>(&value)) return *integer;
  if (auto* real = std::get_if<double>(&value)) return static_cast<long long>(*real);
  if (auto* text = std::get_if<std::string>(&value)) {
    try {
      size_t used = 0;
      long long parsed = std::stoll(*text, &used);
      // "12" is consumed whole and returned. "12.7" stops after 2 of its 4 characters, so it is
      // read again as a double and cut to 12.
      if (used == text->size()) return parsed;
      return static_cast<long long>(std::stod(*text));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> as_double(const Value& value) {
  if (auto* real = std::get_if<double>(&value)) return *real;
  if (auto* integer = std::get_if<long long>(&value)) return static_cast<double>(*integer);
  if (auto* text = std::get_if<std::string>(&value)) {
    try {
      return std::stod(*text);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> as_text(const Value& value) {
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  if (auto* integer = std::get_if<long long>(&value)) return std::to_string(*integer);
  if (auto* real = std::get_if<double>(&value)) {
    // Uses the stream's default of six significant digits, so 0.5 gives "0.5" and 1234567.0 gives
    // "1.23457e+06".
    std::ostringstream out;
    out << *real;
    return out.str();
  }
  if (auto* time = std::get_if<DateTime>(&value)) return format_datetime(*time);
  return std::nullopt;
}

// SQLite hands times back as text, which is parsed here; MySQL date columns already arrive as
// DateTime.
std::optional<DateTime> as_datetime(const Value& value) {
  if (auto* time = std::get_if<DateTime>(&value)) return *time;
  if (auto* text = std::get_if<std::string>(&value)) return parse_datetime(*text);
  return std::nullopt;
}

void to_value(const int& field, Value& out) { out = static_cast<long long>(field); }
void to_value(const long long& field, Value& out) { out = field; }
void to_value(const double& field, Value& out) { out = field; }
void to_value(const std::string& field, Value& out) { out = field; }
void to_value(const DateTime& field, Value& out) { out = field; }
// In these overloads a null or unreadable value becomes the zero of the field type, so such a
// field cannot tell null from 0 or from empty text.
void from_value(const Value& in, int& field) { field = static_cast<int>(as_integer(in).value_or(0)); }
void from_value(const Value& in, long long& field) { field = as_integer(in).value_or(0); }
void from_value(const Value& in, double& field) { field = as_double(in).value_or(0.0); }
void from_value(const Value& in, std::string& field) { field = as_text(in).value_or(""); }
void from_value(const Value& in, DateTime& field) { field = as_datetime(in).value_or(DateTime{}); }

// Returns -1 when the table lacks the column. Callers rely on that to treat created_at and
// updated_at as optional.
int TableBase::index_of(const std::string& column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

// The order follows columns, the same order extract and assign use for a row's values. Reordering
// only one side would put values in the wrong fields.
std::string TableBase::column_list() const {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += column.name;
  }
  return out;
}

bool is_transient_text(const std::string& text) {
  // Entries must be lower case, since they are searched for in lowered text. The message
  // Engine::acquire builds on a timeout matches "queuepool limit".
  static const char* kTransient[] = {"server has gone away", "lost connection", "connectionreseterror",
                                     "queuepool limit", "timed out",
                                     "can't reconnect until invalid transaction is rolled back"};
  std::string lowered = lower(text);
  return std::any_of(std::begin(kTransient), std::end(kTransient),
                     [&](const char* needle) { return lowered.find(needle) != std::string::npos; });
}

// ---- Connections and the pool ------------------------------------------------------

namespace sq = sqlite_api;
// SQLite copies bound text before the call returns.
const auto kCopyText = reinterpret_cast<sq::sqlite3_destructor_type>(-1);

// SQLite statements run straight on the driver with a cache of prepared
// statements: the sweep runs the same handful of statements for every result.
class SqliteStatementCache {
 public:
  // Borrows the handle; the SOCI session still owns and closes it. Cached statements have to be
  // finalized before that happens.
  explicit SqliteStatementCache(sq::sqlite3* handle) : handle_(handle) {}
  ~SqliteStatementCache() {
    for (auto& [_, statement] : statements_) sq::sqlite3_finalize(statement);
  }

  std::vector<ResultRow> run(const std::string& sql, const Params& params, long long* changes) {
    sq::sqlite3_stmt* statement = prepare(sql);
    // Resets on leaving, even when a step throws. A cached statement that is not reset could hold
    // its read lock, and clearing the bindings stops old values from reaching the next run.
    struct Reset {
      sq::sqlite3_stmt* statement;
      ~Reset() {
        sq::sqlite3_reset(statement);
        sq::sqlite3_clear_bindings(statement);
      }
    } reset{statement};
    // SQLite numbers its parameters from 1, the vector from 0.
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
    // SQLite updates this count for INSERT, UPDATE and DELETE; after another kind of statement it
    // still shows the earlier number.
    if (changes) *changes = sq::sqlite3_changes(handle_);
    return rows;
  }

  long long last_insert_id() { return sq::sqlite3_last_insert_rowid(handle_); }
  // SQLite switches autocommit off between BEGIN and its end, so 0 means a transaction is open.
  bool in_transaction() { return sq::sqlite3_get_autocommit(handle_) == 0; }

 private:
  sq::sqlite3_stmt* prepare(const std::string& sql) {
    // The key is the exact SQL text, so values should be passed as parameters: putting them into
    // the text would create a new entry for each value.
    if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
    sq::sqlite3_stmt* statement = nullptr;
    int result = sq::sqlite3_prepare_v2(handle_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    if (result != SQLITE_OK) fail(result);
    // Only row statements are kept; schema and transaction statements are one-offs.
    bool reusable = sql.rfind("SELECT", 0) == 0 || sql.rfind("INSERT", 0) == 0 || sql.rfind("UPDATE", 0) == 0;
    // Nothing is evicted. Once 256 statements are kept, further ones are prepared for a single use
    // and finalized by finish_transient.
    if (reusable && statements_.size() < 256) statements_[sql] = statement;
    else transient_.push_back(statement);
    return statement;
  }

  static void bind(sq::sqlite3_stmt* statement, int index, const Value& value) {
    if (auto* integer = std::get_if<long long>(&value)) {
      sq::sqlite3_bind_int64(statement, index, *integer);
    } else if (auto* real = std::get_if<double>(&value)) {
      sq::sqlite3_bind_double(statement, index, *real);
    } else if (auto* text = std::get_if<std::string>(&value)) {
      sq::sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()), kCopyText);
    } else if (auto* time = std::get_if<DateTime>(&value)) {
      // SQLite has no date type, so times are stored as text such as 2024-03-05 10:20:30, which
      // sorts in time order.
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
        // The text is fetched before its length because this call may convert the value, and the
        // byte count must describe the converted form. Using the count also preserves zero bytes
        // inside the text.
        const auto* text = reinterpret_cast<const char*>(sq::sqlite3_column_text(statement, index));
        return std::string(text ? text : "", static_cast<size_t>(sq::sqlite3_column_bytes(statement, index)));
      }
    }
  }

  [[noreturn]] void fail(int result) {
    std::string message = sq::sqlite3_errmsg(handle_);
    // Reduces an extended code to its primary one: 2067, a unique violation, gives 2067 & 0xFF =
    // 19, which is SQLITE_CONSTRAINT. If the handle reports no error, the result of the failed
    // call decides.
    int code = sq::sqlite3_extended_errcode(handle_) & 0xFF;
    if (code == SQLITE_OK) code = result & 0xFF;
    bool operational = std::find(std::begin(kSqliteOperationalCodes), std::end(kSqliteOperationalCodes), code) !=
                       std::end(kSqliteOperationalCodes);
    for (auto* statement : transient_) sq::sqlite3_finalize(statement);
    transient_.clear();
    throw DatabaseError(message, operational, false, code == SQLITE_CONSTRAINT);
  }

 public:
  // Finalizes the statements that are not cached.
  void finish_transient() {
    for (auto* statement : transient_) sq::sqlite3_finalize(statement);
    transient_.clear();
  }

 private:
  sq::sqlite3* handle_;
  std::map<std::string, sq::sqlite3_stmt*> statements_;
  std::vector<sq::sqlite3_stmt*> transient_;
};

// One database session, used by one borrower at a time. For SQLite sqlite_ is set and runs the
// statements; for MySQL it stays null, and that null selects the SOCI path in the methods below.
class Connection {
 public:
  Connection(Dialect dialect, const std::string& connect_string) : dialect_(dialect) {
    try {
      if (dialect == Dialect::sqlite) {
        session_.open(soci::sqlite3, connect_string);
        // Apart from the WAL mode, which the file remembers, these settings belong to the
        // connection and must be repeated for each new one. The busy timeout is 30000 ms, or 30 s,
        // and a negative cache size counts KiB, so -16384 is 16 MiB.
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                                   "PRAGMA busy_timeout=30000", "PRAGMA cache_size=-16384", "PRAGMA wal_autocheckpoint=4000"}) {
          session_ << pragma;
        }
        auto* backend = static_cast<soci::sqlite3_session_backend*>(session_.get_backend());
        sqlite_ = std::make_unique<SqliteStatementCache>(backend->conn_);
      } else {
        session_.open(soci::mysql, connect_string);
        session_ << "SET NAMES utf8mb4";
        // Makes the server's own time functions work in UTC, in line with utc_now.
        session_ << "SET time_zone = '+00:00'";
      }
    } catch (...) {
      rethrow_as_database_error();
    }
    opened_ = std::chrono::steady_clock::now();
  }

  std::vector<ResultRow> query(const std::string& sql, const Params& params) {
    if (sqlite_) {
      auto rows = sqlite_->run(sql, params, nullptr);
      // Comes after run has returned, when its guard has already reset the statement that is
      // finalized here.
      sqlite_->finish_transient();
      return rows;
    }
    std::vector<ResultRow> rows;
    try {
      soci::row row;
      // Declared before the statement so that it is destroyed after it; the statement refers to
      // the binder's values while it runs.
      Binder binder;
      soci::details::prepare_temp_type prepared = (session_.prepare << convert_placeholders(sql));
      prepared, soci::into(row);
      binder.bind(prepared, params);
      soci::statement statement(prepared);
      // Executing also fetches the first row, hence the do loop that reads before it fetches
      // again. False means an empty result.
      if (!statement.execute(true)) return rows;
      do {
        ResultRow values(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) values[i] = read_column(row, i);
        rows.push_back(std::move(values));
      } while (statement.fetch());
    } catch (...) {
      rethrow_as_database_error();
    }
    return rows;
  }

  // Returns the number of affected rows. The transaction flag is updated before the statement
  // runs, so even a failed BEGIN leads to a ROLLBACK attempt in reset.
  long long execute(const std::string& sql, const Params& params) {
    track_transaction(sql);
    if (sqlite_) {
      long long changes = 0;
      sqlite_->run(sql, params, &changes);
      sqlite_->finish_transient();
      return changes;
    }
    try {
      Binder binder;
      soci::details::prepare_temp_type prepared = (session_.prepare << convert_placeholders(sql));
      binder.bind(prepared, params);
      soci::statement statement(prepared);
      statement.execute(true);
      return statement.get_affected_rows();
    } catch (...) {
      rethrow_as_database_error();
    }
  }

  // Only meaningful right after an INSERT on this same connection, since both databases keep the
  // last id per connection.
  long long last_insert_id() {
    if (sqlite_) return sqlite_->last_insert_id();
    auto rows = query(dialect_ == Dialect::sqlite ? "SELECT last_insert_rowid()" : "SELECT LAST_INSERT_ID()", {});
    if (rows.empty() || rows[0].empty()) throw DatabaseError("no se obtuvo el id insertado", false);
    return as_integer(rows[0][0]).value_or(0);
  }

  // Ends any transaction left open, as a connection goes back to the pool.
  // Returns false when the connection is not usable any more.
  bool reset() {
    try {
      // SQLite is asked directly; for MySQL the flag kept by track_transaction is used.
      bool open = sqlite_ ? sqlite_->in_transaction() : open_transaction_;
      if (open) session_ << "ROLLBACK";
      open_transaction_ = false;
      return true;
    } catch (...) {
      return false;
    }
  }

  bool ping() {
    try {
      session_ << "SELECT 1";
      return true;
    } catch (...) {
      return false;
    }
  }

  // Follows explicit transactions so a connection is never pooled inside one.
  void track_transaction(const std::string& sql) {
    // Looks at the start of the text in upper case only, so transaction statements must be written
    // exactly in that form.
    if (sql.rfind("BEGIN", 0) == 0 || sql.rfind("START TRANSACTION", 0) == 0) open_transaction_ = true;
    else if (sql.rfind("COMMIT", 0) == 0 || sql.rfind("ROLLBACK", 0) == 0) open_transaction_ = false;
  }

  // Measured on the steady clock, so changes to the system time neither expire a connection nor
  // keep one alive.
  double age_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
  }
  Dialect dialect() const { return dialect_; }

 private:
  Dialect dialect_;
  soci::session session_;
  std::unique_ptr<SqliteStatementCache> sqlite_;  // declared after the session: finalized first
  bool open_transaction_ = false;
  std::chrono::steady_clock::time_point opened_;
};

// The mutex guards all fields. open counts idle connections, lent ones and those still being
// opened, so it can exceed the size of idle.
struct Engine::Pool {
  std::mutex mutex;
  std::condition_variable freed;
  std::deque<Connection*> idle;
  int open = 0;
};

// Closes idle connections only. Lent ones belong to units of work, whose shared pointer keeps the
// engine alive until they are done.
Engine::~Engine() {
  if (!pool_) return;
  for (Connection* connection : pool_->idle) delete connection;
}

std::shared_ptr<Engine> Engine::create(const std::string& url, PoolOptions options) {
  std::shared_ptr<Engine> engine(new Engine());
  engine->url_ = url;
  engine->options_ = options;
  engine->pool_ = std::make_unique<Pool>();
  if (starts_with(url, "sqlite")) {
    engine->dialect_ = Dialect::sqlite;
    std::string path = starts_with(url, "sqlite:///") ? url.substr(10) : url.substr(url.find(':') + 1);
    if (starts_with(url, "sqlite:///")) {
      util::ensure_private_directory(config::base_dir() / "data");
      std::filesystem::path file(path);
      if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
      // SQLite gives its -wal and -shm files the mode of the database file.
      util::ensure_private_file(file);
    }
    // SQLite has no connection-level pool settings; keep enough for every thread.
    engine->options_.pool_size = 8;
    engine->options_.max_overflow = 200;
    engine->options_.pre_ping = false;
    engine->options_.recycle_seconds = 0;
    engine->connect_string_ = "db=\"" + path + "\" timeout=30";
    return engine;
  }
  if (!starts_with(url, "mysql")) throw DatabaseError("tipo de base de datos no soportado: " + url, false);
  engine->dialect_ = Dialect::mysql;
  auto parts = util::parse_url(url);
  if (!parts) throw DatabaseError("direccion de base de datos invalida", false);
  // user:password come form-encoded inside the URL's authority.
  std::string authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find('/'));
  // The last "@" separates user data from the host and the first ":" separates user from password.
  // Splitting comes before decoding, so a user a%40b is cut correctly and only then becomes a@b.
  std::string user_info = authority.find('@') != std::string::npos ? authority.substr(0, authority.rfind('@')) : "";
  std::string user = user_info.substr(0, user_info.find(':'));
  std::string password = user_info.find(':') != std::string::npos ? user_info.substr(user_info.find(':') + 1) : "";
  // Escapes quotes and backslashes so that a value with blanks or quotes stays one field of the
  // connect string: it's becomes 'it\'s'.
  auto quote = [](const std::string& value) {
    std::string out = "'";
    for (char c : value) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  };
  std::string database = parts->path.size() > 1 ? parts->path.substr(1) : "";
  std::ostringstream connect;
  connect << "host=" << quote(parts->host) << " port=" << (parts->port.empty() ? "3306" : parts->port)
          << " dbname=" << quote(util::percent_decode(database)) << " user=" << quote(util::percent_decode(user, true))
          << " password=" << quote(util::percent_decode(password, true)) << " charset=utf8mb4"
          << " connect_timeout=10";
  engine->connect_string_ = connect.str();
  return engine;
}

Connection* Engine::acquire() {
  std::unique_lock lock(pool_->mutex);
  // Fixed once, so repeated wake-ups cannot stretch the total wait beyond timeout_seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(options_.timeout_seconds));
  while (true) {
    while (!pool_->idle.empty()) {
      // Takes the oldest idle connection while release appends at the back, so use rotates through
      // the pool. Expired or dead ones are closed and the search goes on.
      Connection* connection = pool_->idle.front();
      pool_->idle.pop_front();
      bool expired = options_.recycle_seconds > 0 && connection->age_seconds() > options_.recycle_seconds;
      if (!expired && (!options_.pre_ping || connection->ping())) return connection;
      delete connection;
      --pool_->open;
    }
    if (pool_->open < options_.pool_size + options_.max_overflow) {
      // The slot is reserved before unlocking. Opening can take seconds and must not block the
      // other threads, yet they have to see the slot as taken or the limit would be exceeded.
      ++pool_->open;
      lock.unlock();
      try {
        return new Connection(dialect_, connect_string_);
      } catch (...) {
        lock.lock();
        // Gives the reserved slot back and wakes a waiter, which may now try to open a connection
        // itself.
        --pool_->open;
        pool_->freed.notify_one();
        throw;
      }
    }
    // A timeout alone is not an error: if a connection or a slot became free at the last moment,
    // the loop goes round and takes it.
    if (pool_->freed.wait_until(lock, deadline) == std::cv_status::timeout && pool_->idle.empty() &&
        pool_->open >= options_.pool_size + options_.max_overflow) {
      std::ostringstream message;
      message << "QueuePool limit of size " << options_.pool_size << " overflow " << options_.max_overflow
              << " reached, connection timed out, timeout " << options_.timeout_seconds;
      throw DatabaseError(message.str(), true, true);
    }
  }
}

void Engine::release(Connection* connection, bool reusable) {
  if (!connection) return;
  // The rollback talks to the database, so it is done before the pool is locked.
  if (reusable) reusable = connection->reset();
  std::lock_guard lock(pool_->mutex);
  // At most pool_size connections are kept; overflow ones are closed on return. In both cases room
  // has appeared, so one waiter is woken.
  if (reusable && static_cast<int>(pool_->idle.size()) < options_.pool_size) {
    pool_->idle.push_back(connection);
  } else {
    delete connection;
    --pool_->open;
  }
  pool_->freed.notify_one();
}

void Engine::dispose() {
  std::lock_guard lock(pool_->mutex);
  for (Connection* connection : pool_->idle) delete connection;
  // Lent connections stay counted, and their release adjusts the count later. Must come before
  // clear, which would make the size 0.
  pool_->open -= static_cast<int>(pool_->idle.size());
  pool_->idle.clear();
  pool_->freed.notify_all();
}

int Engine::open_connections() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->open;
}

// ---- Unit of work ------------------------------------------------------------

UnitOfWork::UnitOfWork(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

// Changes that were not committed are dropped here; nothing is written on destruction.
UnitOfWork::~UnitOfWork() {
  if (in_transaction_) abandon_transaction();
  if (connection_) engine_->release(connection_, !broken_);
}

Dialect UnitOfWork::dialect() const { return engine_->dialect(); }

// Borrows lazily, so a unit of work that never touches the database takes no place in the pool. A
// new connection starts with a clean broken_ flag.
Connection& UnitOfWork::connection() {
  if (!connection_) {
    connection_ = engine_->acquire();
    broken_ = false;
  }
  return *connection_;
}

// Closes the connection instead of pooling it; the next statement borrows another. Tracked rows
// are kept, so a later commit can write them again.
void UnitOfWork::discard_connection() {
  if (in_transaction_) abandon_transaction();
  if (connection_) engine_->release(connection_, false);
  connection_ = nullptr;
}

std::vector<ResultRow> UnitOfWork::query(const std::string& sql, const Params& params) {
  try {
    return connection().query(sql, params);
  } catch (const DatabaseError& error) {
    // After a connection-level failure the session cannot be relied on, so it will be closed
    // rather than pooled.
    if (error.operational()) broken_ = true;
    throw;
  }
}

// nullopt means that no row came back; a row whose first column is null gives a Value holding
// null.
std::optional<Value> UnitOfWork::scalar(const std::string& sql, const Params& params) {
  auto rows = query(sql, params);
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

// Does not begin a transaction itself, because begin_if_needed sends its BEGIN through this
// method.
void UnitOfWork::execute(const std::string& sql, const Params& params) {
  try {
    connection().execute(sql, params);
  } catch (const DatabaseError& error) {
    if (error.operational()) broken_ = true;
    throw;
  }
}

// The parameters come from a function that runs during commit, after the rows are written, so it
// can use ids the inserts have just assigned.
void UnitOfWork::execute_at_commit(std::string sql, std::function<Params()> params) {
  at_commit_.emplace_back(std::move(sql), std::move(params));
}

// Null once a weakly held row has been freed. Callers keep the returned pointer while they work,
// so the row cannot disappear under them.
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

// Ensures one object per table and id. If the row is already loaded, that object is returned as it
// stands and the fresh values are ignored, which protects unsaved edits; refresh_erased is the way
// to overwrite them. Column 0 must be the id.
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
  // Held strongly until the first commit, so edits survive even if the caller drops its own
  // pointer.
  tracked->strong = row;
  tracked->weak = row;
  // Read back from the object instead of copying the query result, so that both sides of later
  // comparisons have gone through the same conversions. Otherwise a null read into a plain field
  // could look like a change.
  tracked->committed = table.extract(row.get());
  tracked_.push_back(tracked);
  identity_[key] = tracked;
  by_address_[row.get()] = tracked;
  return row;
}

// A row already tracked is returned without a query, so changes made elsewhere are not seen.
std::shared_ptr<void> UnitOfWork::get_erased(const TableBase& table, long long id) {
  if (auto found = identity_.find({&table, id}); found != identity_.end()) {
    if (auto row = found->second->row()) return row;
  }
  auto rows = select_erased(table, "WHERE id = ?", {id});
  return rows.empty() ? nullptr : rows.front();
}

std::vector<std::shared_ptr<void>> UnitOfWork::select_erased(const TableBase& table, const std::string& clause,
                                                             const Params& params) {
  std::string sql = "SELECT " + table.column_list() + " FROM " + table.name;
  if (!clause.empty()) sql += " " + clause;
  std::vector<std::shared_ptr<void>> rows;
  for (const ResultRow& values : query(sql, params)) rows.push_back(adopt(table, values));
  return rows;
}

void UnitOfWork::add_erased(const TableBase& table, std::shared_ptr<void> row) {
  // Adding the same object twice has no effect, and neither has adding one that was loaded from
  // the database.
  if (find_tracked(row.get())) return;
  auto tracked = std::make_shared<Tracked>();
  tracked->table = &table;
  // Copied before the move on the next line empties row.
  tracked->weak = row;
  tracked->strong = std::move(row);
  tracked->pending_insert = true;
  tracked_.push_back(tracked);
  by_address_[tracked->strong.get()] = tracked;
}

// Overwrites unsaved edits with the stored values and makes those the new base for comparison.
// Returns false, leaving the object untouched, when the row no longer exists.
bool UnitOfWork::refresh_erased(const TableBase& table, const std::shared_ptr<void>& row) {
  long long id = as_integer(table.extract(row.get()).at(0)).value_or(0);
  auto rows = query("SELECT " + table.column_list() + " FROM " + table.name + " WHERE id = ?", {id});
  if (rows.empty()) return false;
  table.assign(row.get(), rows.front());
  if (auto tracked = find_tracked(row.get())) {
    tracked->committed = table.extract(row.get());
    tracked->flushed.reset();
  }
  return true;
}

// Unsaved changes are forgotten, since nothing is written first. The three containers describe the
// same rows and must be cleared together.
void UnitOfWork::expunge_all() {
  tracked_.clear();
  identity_.clear();
  by_address_.clear();
}

void UnitOfWork::begin_if_needed() {
  if (in_transaction_) return;
  // IMMEDIATE takes SQLite's write lock at once, so a busy database shows up here and not halfway
  // through the writes.
  execute(dialect() == Dialect::sqlite ? "BEGIN IMMEDIATE" : "START TRANSACTION");
  // Set only after the statement succeeded; if it throws, there is no transaction to roll back.
  in_transaction_ = true;
}

void UnitOfWork::write_tracked(Tracked& tracked, void* row) {
  const TableBase& table = *tracked.table;
  ResultRow current = table.extract(row);
  int created_index = table.index_of("created_at");
  int updated_index = table.index_of("updated_at");
  // A new row is inserted once. After a flush in the same transaction flushed is set, and further
  // edits become an UPDATE against those values.
  if (tracked.pending_insert && !tracked.flushed) {
    DateTime now = utc_now();
    if (created_index >= 0 && is_null(current[created_index])) current[created_index] = now;
    if (updated_index >= 0 && is_null(current[updated_index])) current[updated_index] = now;
    std::string names, marks;
    Params params;
    // An id of 0 or null means the database assigns it, so column 0 is left out of the statement.
    // A non-zero id is inserted as given.
    bool explicit_id = as_integer(current[0]).value_or(0) != 0;
    for (size_t i = explicit_id ? 0 : 1; i < current.size(); ++i) {
      names += (names.empty() ? "" : ", ") + table.columns[i].name;
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(current[i]);
    }
    execute("INSERT INTO " + table.name + " (" + names + ") VALUES (" + marks + ")", params);
    if (!explicit_id) current[0] = connection().last_insert_id();
    // Puts the generated id and the default times into the caller's object; without it the next
    // comparison would report them as changes.
    table.assign(row, current);
    tracked.flushed = current;
    identity_[{&table, as_integer(current[0]).value_or(0)}] = find_tracked(row);
    return;
  }
  // Inside a transaction the base is what was last sent, otherwise what was last committed. Using
  // the committed values after a flush would send the same changes again.
  const ResultRow& base = tracked.flushed ? *tracked.flushed : tracked.committed;
  std::vector<size_t> changed;
  // Starts at 1 because the id is the key of the WHERE clause and is never updated.
  for (size_t i = 1; i < current.size(); ++i) {
    if (i >= base.size() || !(current[i] == base[i])) changed.push_back(i);
  }
  if (changed.empty()) return;
  // The time is refreshed only if something else changed and the caller did not set updated_at; an
  // explicit value is kept.
  if (updated_index >= 0 &&
      std::find(changed.begin(), changed.end(), static_cast<size_t>(updated_index)) == changed.end()) {
    current[updated_index] = utc_now();
    changed.push_back(static_cast<size_t>(updated_index));
    table.assign(row, current);
  }
  std::string assignments;
  Params params;
  for (size_t i : changed) {
    assignments += (assignments.empty() ? "" : ", ") + table.columns[i].name + " = ?";
    params.push_back(current[i]);
  }
  // The id goes last, matching the final "?" in the WHERE clause.
  params.push_back(current[0]);
  execute("UPDATE " + table.name + " SET " + assignments + " WHERE id = ?", params);
  tracked.flushed = current;
}

void UnitOfWork::write_all() {
  auto snapshot = tracked_;  // writing registers ids, never new rows
  for (auto& tracked : snapshot) {
    if (auto row = tracked->row()) write_tracked(*tracked, row.get());
  }
}

// Sends pending changes but leaves the transaction open, so generated ids are available before
// commit. On failure the whole transaction is abandoned, including what earlier flushes sent.
void UnitOfWork::flush() {
  if (!has_pending_changes()) return;
  try {
    begin_if_needed();
    write_all();
  } catch (...) {
    abandon_transaction();
    throw;
  }
}

// Compares current values with the last known ones, so a field changed and then set back does not
// count. Its cost grows with the number of tracked rows.
bool UnitOfWork::has_pending_changes() {
  if (!at_commit_.empty()) return true;
  for (auto& tracked : tracked_) {
    auto row = tracked->row();
    if (!row) continue;
    if (tracked->pending_insert && !tracked->flushed) return true;
    const ResultRow& base = tracked->flushed ? *tracked->flushed : tracked->committed;
    if (!(tracked->table->extract(row.get()) == base)) return true;
  }
  return false;
}

void UnitOfWork::release_connection() {
  // An open transaction pins the connection: giving it back would roll the transaction back in
  // reset.
  if (!connection_ || in_transaction_) return;
  engine_->release(connection_, !broken_);
  connection_ = nullptr;
}

// Order matters: rows first, then the deferred statements that may need their ids, then COMMIT.
// With nothing to write it just returns the connection, so read-only work can call it cheaply.
void UnitOfWork::commit() {
  if (!in_transaction_ && !has_pending_changes()) {
    release_connection();
    return;
  }
  try {
    begin_if_needed();
    write_all();
    // An empty function means that the statement takes no parameters.
    for (auto& [sql, params] : at_commit_) execute(sql, params ? params() : Params{});
    execute("COMMIT");
  } catch (...) {
    abandon_transaction();
    rethrow_as_database_error();
  }
  in_transaction_ = false;
  // Committed rows are held weakly from now on: a row nobody references can no
  // longer change, so the unit of work forgets it (as long jobs store thousands).
  std::vector<std::shared_ptr<Tracked>> alive;
  for (auto& tracked : tracked_) {
    auto row = tracked->row();
    if (!row) continue;
    // The stored state becomes the new base for comparison, so the next commit sends only later
    // edits.
    tracked->committed = tracked->table->extract(row.get());
    tracked->flushed.reset();
    tracked->pending_insert = false;
    tracked->strong.reset();
    alive.push_back(tracked);
  }
  tracked_ = std::move(alive);
  // Drops index entries whose row was freed, so the maps do not grow with each row a long job
  // stores.
  for (auto it = identity_.begin(); it != identity_.end();) {
    it = it->second->row() ? std::next(it) : identity_.erase(it);
  }
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    it = it->second->row() ? std::next(it) : by_address_.erase(it);
  }
  at_commit_.clear();
  release_connection();
}

void UnitOfWork::abandon_transaction() {
  if (in_transaction_ && connection_) {
    try {
      connection_->execute("ROLLBACK", {});
    } catch (...) {
      // If even the rollback fails, the state of the session is unknown and it must not return to
      // the pool.
      broken_ = true;
    }
  }
  in_transaction_ = false;
  // Rows inserted by the failed transaction do not exist: forget their ids so
  // the next commit inserts them again.
  for (auto& tracked : tracked_) {
    auto row = tracked->row();
    if (row && tracked->pending_insert && tracked->flushed) {
      const TableBase& table = *tracked->table;
      identity_.erase({&table, as_integer((*tracked->flushed)[0]).value_or(0)});
      ResultRow current = table.extract(row.get());
      // With id 0 the next write takes the database-assigned path again.
      current[0] = 0LL;
      table.assign(row.get(), current);
    }
    // The flushed values were undone, so comparison falls back to the committed ones and the next
    // commit sends those edits again.
    tracked->flushed.reset();
  }
  if (broken_ && connection_) {
    engine_->release(connection_, false);
    connection_ = nullptr;
  }
}

// Goes further than abandon_transaction: objects loaded before get their last committed values
// back, and rows never committed stop being tracked, though the caller's object itself lives on.
void UnitOfWork::rollback() {
  abandon_transaction();
  std::vector<std::shared_ptr<Tracked>> kept;
  for (auto& tracked : tracked_) {
    auto row = tracked->row();
    if (!row) continue;
    if (tracked->pending_insert) {
      // Removes the address entry as well, so the same object can be added again later.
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

// ---- Process-wide engine ---------------------------------------------------------

namespace {
std::mutex engine_mutex;
std::shared_ptr<Engine> process_engine;
}  // namespace

// Created on first use under the lock, so concurrent callers share one engine. If creation throws,
// nothing is stored and the next call tries again.
std::shared_ptr<Engine> engine() {
  std::lock_guard lock(engine_mutex);
  if (!process_engine) process_engine = Engine::create(config::get_settings().resolved_database_url());
  return process_engine;
}

// Units of work already running hold their own shared pointer and finish on the old engine; later
// ones use the replacement.
void set_engine(std::shared_ptr<Engine> replacement) {
  std::lock_guard lock(engine_mutex);
  process_engine = std::move(replacement);
}

std::unique_ptr<UnitOfWork> SessionLocal() { return std::make_unique<UnitOfWork>(engine()); }

std::vector<std::string> table_names(UnitOfWork& uow) {
  std::vector<std::string> names;
  const char* sql = uow.dialect() == Dialect::sqlite
                        ? "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"
                        : "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                          "ORDER BY TABLE_NAME";
  for (const auto& row : uow.query(sql)) names.push_back(as_text(row.at(0)).value_or(""));
  return names;
}

std::vector<std::string> column_names(UnitOfWork& uow, const std::string& table) {
  std::vector<std::string> names;
  if (uow.dialect() == Dialect::sqlite) {
    for (const auto& row : uow.query("SELECT name FROM pragma_table_info(?)", {table})) {
      names.push_back(as_text(row.at(0)).value_or(""));
    }
  } else {
    for (const auto& row : uow.query("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                                     "DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                                     {table})) {
      names.push_back(as_text(row.at(0)).value_or(""));
    }
  }
  return names;
}

}  // namespace glants::db
