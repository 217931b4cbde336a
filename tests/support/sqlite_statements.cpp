/*
 * Logs the SQL text of statements as SQLite starts them. An auto extension, registered once, puts
 * a trace callback on each connection opened later, and the callback appends to one process-wide
 * log. The readers and the callback take the same mutex, so connections on several threads can
 * write while a test counts or copies.
 */
#include "tests/support/sqlite_statements.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

namespace glants::testing {
namespace {

std::mutex& statements_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& statements_log() {
  static std::vector<std::string> statements;
  return statements;
}

int record(unsigned, void*, void* statement, void* sql) {
  std::string text = static_cast<const char*>(sql);
  // The expansion is null when memory runs out or the text exceeds SQLite's length limit; the
  // plain SQL is then logged instead.
  if (char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement))) {
    text = expanded;
    // The expanded text belongs to the caller and must go back through SQLite's own allocator.
    sqlite3_free(expanded);
  }
  std::lock_guard lock(statements_mutex());
  statements_log().push_back(std::move(text));
  return 0;
}

int attach(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &record, nullptr);
  return SQLITE_OK;
}

}  // namespace

void SqliteStatements::install() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&attach)); });
}

void SqliteStatements::clear() {
  std::lock_guard lock(statements_mutex());
  statements_log().clear();
}

int SqliteStatements::count(const std::string& needle) {
  std::lock_guard lock(statements_mutex());
  return static_cast<int>(std::count_if(statements_log().begin(), statements_log().end(),
                                        [&](const std::string& sql) { return sql.find(needle) != std::string::npos; }));
}

std::vector<std::string> SqliteStatements::recorded() {
  std::lock_guard lock(statements_mutex());
  return statements_log();
}

}  // namespace glants::testing
