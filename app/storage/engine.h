#pragma once
// The database engine: parses the database location, opens connections to
// SQLite or MySQL and pools them. Shared by all threads. Also the engine of
// the process, installed by the launcher, and SessionLocal, which makes a
// unit of work on it.

#include <memory>
#include <string>

#include "app/storage/pool.h"

namespace glants::db {

class UnitOfWork;

class Engine {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Opens an engine for "sqlite:///path" or "mysql://user:pass@host:port/db?charset=utf8mb4".
  // Creates the folder of a SQLite file when missing. SQLite ignores the pool
  // options and keeps enough connections for every thread. Throws DatabaseError.
  static std::shared_ptr<Engine> create(const std::string& url, PoolOptions options = {});

  Dialect dialect() const { return dialect_; }
  const std::string& url() const { return url_; }

  // Leases a connection (waits up to the pool time-out). Throws DatabaseError.
  ConnectionPool::Lease acquire() { return pool_->acquire(); }
  // Closes every idle pooled connection.
  void dispose() { pool_->dispose(); }
  // Connections open right now (leased plus idle).
  int open_connections() const { return pool_->open_connections(); }

  // Made by create() only (the token is private).
  Engine(Token, Dialect dialect, std::string url, const std::string& connect_string, PoolOptions options);

 private:
  Dialect dialect_;
  std::string url_;
  std::unique_ptr<ConnectionPool> pool_;
};

// The engine of the process: the one installed last. Throws std::logic_error
// when none is installed (the launcher installs it at start-up).
std::shared_ptr<Engine> engine();
// Makes `engine` the process engine (null uninstalls it); returns the one it
// replaces (null when none was installed).
std::shared_ptr<Engine> set_engine(std::shared_ptr<Engine> engine);
// Opens an engine for `url` (Engine::create) and makes it the process engine.
// Throws DatabaseError like Engine::create, keeping the previous engine.
void install_process_engine(const std::string& url);

// A new unit of work on the process engine.
std::unique_ptr<UnitOfWork> SessionLocal();

}  // namespace glants::db
