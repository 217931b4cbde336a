#pragma once
// One driver session to the database. Connections are made by the engine,
// handed out by the pool and used by one unit of work at a time.

#include <chrono>
#include <string>
#include <vector>

#include "app/storage/value.h"

namespace glants::db {

enum class Dialect { sqlite, mysql };

class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement with "?" placeholders and returns its rows. Throws DatabaseError.
  virtual std::vector<ResultRow> query(const std::string& sql, const Params& params) = 0;
  // Runs a statement with "?" placeholders; returns the rows it changed. Throws DatabaseError.
  virtual long long execute(const std::string& sql, const Params& params) = 0;
  // The id assigned by the last insert on this connection. Throws DatabaseError.
  virtual long long last_insert_id() = 0;
  // Ends any transaction left open, as the connection goes back to the pool.
  // Returns false when the connection is not usable any more.
  virtual bool reset() = 0;
  // True when the server still answers.
  virtual bool ping() = 0;

  double age_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
  }

 protected:
  Connection() = default;

 private:
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
};

}  // namespace glants::db
