#include "app/storage/pool.h"

#include <sstream>

#include "app/storage/errors.h"
#include "app/util/scope_guard.h"

namespace glants::storage {
namespace {

// An idle connection is pinged before it is handed out unless it was given
// back less than this long ago: a failure of so fresh a connection meets the
// statement that uses it, which the retries take as a lost connection.
constexpr double kFreshSeconds = 1.0;

}  // namespace

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)), broken_(other.broken_) {
  other.pool_ = nullptr;
  other.broken_ = false;
}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this == &other) return *this;
  reset();
  pool_ = other.pool_;
  connection_ = std::move(other.connection_);
  broken_ = other.broken_;
  other.pool_ = nullptr;
  other.broken_ = false;
  return *this;
}

void ConnectionPool::Lease::reset() {
  if (connection_ && pool_) pool_->give_back(std::move(connection_), !broken_);
  connection_.reset();
  pool_ = nullptr;
  broken_ = false;
}

ConnectionPool::ConnectionPool(Opener open, PoolOptions options) : open_(std::move(open)), options_(options) {}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease ConnectionPool::acquire() {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(options_.timeout_seconds));
  int limit = options_.pool_size + options_.max_overflow;
  while (true) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection;
      if (options_.lifo) {
        connection = std::move(idle_.back());
        idle_.pop_back();
      } else {
        connection = std::move(idle_.front());
        idle_.pop_front();
      }
      bool expired = options_.recycle_seconds > 0 && connection->age_seconds() > options_.recycle_seconds;
      // A connection given back a moment ago answered then; a sweep that
      // saves after every result would otherwise ping twice per result.
      bool tested = !options_.pre_ping || connection->idle_seconds() < kFreshSeconds || connection->ping();
      if (!expired && tested) return Lease(this, std::move(connection));
      --open_count_;  // closed as it goes out of scope
    }
    if (open_count_ < limit) {
      ++open_count_;
      lock.unlock();
      // A connection that fails to open gives its place back.
      util::ScopeGuard give_back_place([&] {
        lock.lock();
        --open_count_;
        freed_.notify_one();
      });
      Lease lease(this, open_());
      give_back_place.dismiss();
      return lease;
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_count_ >= limit) {
      std::ostringstream message;
      message << "QueuePool limit of size " << options_.pool_size << " overflow " << options_.max_overflow
              << " reached, connection timed out, timeout " << options_.timeout_seconds;
      throw DatabaseError(message.str(), ErrorKind::pool_exhausted);
    }
  }
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection, bool reusable) {
  if (reusable) reusable = connection->reset();
  std::unique_ptr<Connection> closing;  // closed outside the lock
  {
    std::lock_guard lock(mutex_);
    if (reusable && static_cast<int>(idle_.size()) < options_.pool_size) {
      connection->note_idle();
      idle_.push_back(std::move(connection));
    } else {
      closing = std::move(connection);
      --open_count_;
    }
    freed_.notify_one();
  }
}

void ConnectionPool::dispose() {
  std::deque<std::unique_ptr<Connection>> closing;
  std::lock_guard lock(mutex_);
  closing.swap(idle_);
  open_count_ -= static_cast<int>(closing.size());
  freed_.notify_all();
}

int ConnectionPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_count_;
}

}  // namespace glants::storage
