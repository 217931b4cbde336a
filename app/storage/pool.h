#pragma once
// The connection pool: keeps idle connections for reuse, opens new ones up to
// its limit, and hands each out as a Lease. Shared by all threads.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "app/storage/connection.h"

namespace glants::storage {

struct PoolOptions {
  int pool_size = 20;       // idle connections kept for reuse
  int max_overflow = 40;    // connections opened beyond pool_size while busy
  double timeout_seconds = 60.0;   // wait for a free connection before failing
  double recycle_seconds = 180.0;  // older connections are replaced (0: never)
  bool pre_ping = true;     // check an idle connection before handing it out
  bool lifo = false;        // hand out the connection given back last (a thread keeps its connection)
};

class ConnectionPool {
 public:
  using Opener = std::function<std::unique_ptr<Connection>()>;

  // One leased connection. Gives it back to the pool when it goes out of scope
  // (also during stack unwinding), or closes it instead when marked broken.
  // Move-only; the pool must outlive its leases.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { reset(); }

    explicit operator bool() const { return connection_ != nullptr; }
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

    // The connection is not to be reused: it is closed when given back.
    void mark_broken() { broken_ = true; }
    bool broken() const { return broken_; }
    // Gives the connection back now; the lease is empty afterwards.
    void reset();

   private:
    friend class ConnectionPool;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    ConnectionPool* pool_ = nullptr;
    std::unique_ptr<Connection> connection_;
    bool broken_ = false;
  };

  ConnectionPool(Opener open, PoolOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Leases a connection, waiting up to the pool time-out for one to become
  // free. Throws DatabaseError (kind pool_exhausted on the time-out, or the
  // opener's error).
  Lease acquire();
  // Closes every idle connection.
  void dispose();
  // Connections open right now (leased plus idle).
  int open_connections() const;
  const PoolOptions& options() const { return options_; }

 private:
  void give_back(std::unique_ptr<Connection> connection, bool reusable);

  Opener open_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::deque<std::unique_ptr<Connection>> idle_;
  int open_count_ = 0;
};

}  // namespace glants::storage
