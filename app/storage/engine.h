#pragma once
// The database engine: parses the database location, opens connections to
// SQLite or MySQL and pools them. Shared by all threads. Also the engine of
// the process, installed by the launcher, and SessionLocal, which makes a
// unit of work on it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/storage/pool.h"

namespace glants::storage {

class UnitOfWork;

// Where an engine's data stands: two equal stamps taken one after the other
// mean nothing was committed in between. `writes` counts the commits made
// through this engine's units of work; `outside` is SQLite's data version as a
// connection of its own sees it, which also moves with the commits of other
// processes on the same file. MySQL has no such version: there `outside` stays
// 0 and `sees_outside_writes` is false, so commits made by another process
// (the CRM, a second instance) do not show in the stamp.
struct ChangeStamp {
  std::uint64_t engine = 0;  // the engine's serial: stamps of two engines never match
  std::uint64_t writes = 0;
  long long outside = 0;
  bool sees_outside_writes = false;
  bool known = false;  // false when the data version could not be read: matches nothing

  bool same_as(const ChangeStamp& other) const {
    return known && other.known && engine == other.engine && writes == other.writes && outside == other.outside;
  }
};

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
  // Unique among the engines of the process, also after one is gone.
  std::uint64_t serial() const { return serial_; }
  const std::string& url() const { return url_; }

  // Leases a connection (waits up to the pool time-out). Throws DatabaseError.
  ConnectionPool::Lease acquire() { return pool_->acquire(); }
  // Closes every idle pooled connection.
  void dispose() { pool_->dispose(); }
  // Connections open right now (leased plus idle).
  int open_connections() const { return pool_->open_connections(); }

  // Called by a unit of work after each commit (and each statement run outside
  // a transaction), once the change is visible to other connections.
  void note_committed_write() { writes_.fetch_add(1, std::memory_order_acq_rel); }
  // The stamp of now. Take it before reading what it is to vouch for: a
  // commit that lands during the read then shows in the next stamp. Once the
  // first call has opened the watching connection, it never waits on a lock:
  // a data version that cannot be read at once gives a stamp that is not known.
  ChangeStamp change_stamp();

  // Made by create() only (the token is private).
  Engine(Token, Dialect dialect, std::string url, const std::string& connect_string, PoolOptions options);

 private:
  Dialect dialect_;
  std::string url_;
  std::string connect_string_;
  std::uint64_t serial_;
  std::unique_ptr<ConnectionPool> pool_;
  std::atomic<std::uint64_t> writes_{0};
  std::mutex watch_mutex_;
  std::unique_ptr<Connection> watch_;  // SQLite: reads the data version only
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

}  // namespace glants::storage
