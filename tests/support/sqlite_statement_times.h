#pragma once
// Time SQLite spends in each statement text, on each connection opened after
// install(), summed while recording is on. For benchmarks that show where the
// time of a path goes. A connection keeps one trace callback: do not install
// this and SqliteStatements in the same process.

#include <string>
#include <vector>

namespace glants::testing {

class SqliteStatementTimes {
 public:
  struct Entry {
    std::string sql;  // as prepared, with "?" placeholders
    long long runs = 0;
    double seconds = 0;
  };

  static void install();
  // Starts (or stops) summing; start() also forgets earlier sums.
  static void start();
  static void stop();
  // Every statement text timed since start(), the costliest first.
  static std::vector<Entry> entries();
};

}  // namespace glants::testing
