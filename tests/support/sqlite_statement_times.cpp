/*
 * Sums SQLite's run time per statement text through a profile trace callback. install() makes each
 * later connection attach record(), which adds to a shared map while recording is on. One mutex
 * guards the map, since connections may report from different threads; the recording flag is
 * atomic and read without it.
 */
#include "tests/support/sqlite_statement_times.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace glants::testing {
namespace {

std::mutex& times_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, SqliteStatementTimes::Entry>& times() {
  static std::map<std::string, SqliteStatementTimes::Entry> entries;
  return entries;
}

std::atomic<bool>& recording() {
  static std::atomic<bool> on{false};
  return on;
}

// SQLite reports each finished statement with its run time in nanoseconds.
int record(unsigned, void*, void* statement, void* nanoseconds) {
  // Checked before the lock, so statements outside a recording cost little.
  if (!recording()) return 0;
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  std::string text = sql ? sql : "";
  std::lock_guard lock(times_mutex());
  auto& entry = times()[text];
  entry.sql = text;
  entry.runs += 1;
  entry.seconds += static_cast<double>(*static_cast<sqlite3_int64*>(nanoseconds)) / 1e9;
  return 0;
}

int attach(sqlite3* db, const char**, const sqlite3_api_routines*) {
  // The callback stays on the connection for its lifetime; start() and stop() only change the
  // flag.
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &record, nullptr);
  return SQLITE_OK;
}

}  // namespace

void SqliteStatementTimes::install() {
  static std::once_flag once;
  // Registered once for the whole process, however often install() is called.
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&attach)); });
}

void SqliteStatementTimes::start() {
  std::lock_guard lock(times_mutex());
  times().clear();
  recording() = true;
}

void SqliteStatementTimes::stop() { recording() = false; }

std::vector<SqliteStatementTimes::Entry> SqliteStatementTimes::entries() {
  std::lock_guard lock(times_mutex());
  std::vector<Entry> sorted;
  // Entries are copied under the lock, so the result stays valid while recording goes on.
  for (const auto& [sql, entry] : times()) sorted.push_back(entry);
  std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.seconds > b.seconds; });
  return sorted;
}

}  // namespace glants::testing
