#pragma once
// Every statement SQLite runs in this process, on each connection opened after
// install(), as SQLite itself reports it (with bound values expanded).

#include <string>
#include <vector>

namespace glants::testing {

class SqliteStatements {
 public:
  static void install();
  static void clear();
  // Statements containing `needle`.
  static int count(const std::string& needle);
  // Every statement recorded since the last clear(), with bound values.
  static std::vector<std::string> recorded();
};

}  // namespace glants::testing
