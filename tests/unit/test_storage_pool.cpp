// The connection pool's leases: given back on scope exit (also while an
// exception unwinds), reused while healthy, closed when broken, and bounded.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/storage/errors.h"
#include "app/storage/pool.h"

namespace glants::storage {
namespace {

// A connection that only counts how many of its kind are alive.
class CountedConnection : public Connection {
 public:
  // Takes the fixture's counter by reference, so the counter has to outlive the connections that
  // the pool owns.
  explicit CountedConnection(int& alive) : alive_(alive) { ++alive_; }
  ~CountedConnection() override { --alive_; }
  std::vector<ResultRow> query(const std::string&, const Params&) override { return {}; }
  long long execute(const std::string&, const Params&) override { return 0; }
  long long last_insert_id() override { return 0; }
  bool reset() override { return true; }
  // Both health answers are fixed at true, so these tests spoil a connection by hand through
  // mark_broken.
  bool ping() override { return true; }

 private:
  int& alive_;
};

class PoolTest : public ::testing::Test {
 protected:
  PoolOptions small() {
    PoolOptions options;
    // One regular place plus one overflow place allows two leases at once. A third acquire finds
    // no room and fails after the 0.05 s time-out, which keeps the exhaustion test short.
    options.pool_size = 1;
    options.max_overflow = 1;
    options.timeout_seconds = 0.05;
    options.pre_ping = false;
    options.recycle_seconds = 0;
    return options;
  }
  // Must stay declared before pool_: members are destroyed in reverse order, so connections closed
  // with the pool still find a living counter to decrement.
  int alive_ = 0;
  ConnectionPool pool_{[this] { return std::make_unique<CountedConnection>(alive_); }, small()};
};

TEST_F(PoolTest, LeaseComesBackOnScopeExitAndOnExceptions) {
  Connection* first = nullptr;
  {
    auto lease = pool_.acquire();
    // Kept only to compare addresses; it is not dereferenced once the lease has ended.
    first = &*lease;
    EXPECT_EQ(pool_.open_connections(), 1);
  }
  try {
    auto lease = pool_.acquire();
    EXPECT_EQ(&*lease, first);  // the idle connection is reused
    throw std::runtime_error("falla durante el uso");
  } catch (const std::runtime_error&) {
  }
  auto lease = pool_.acquire();
  EXPECT_EQ(&*lease, first);
  EXPECT_EQ(pool_.open_connections(), 1);
  EXPECT_EQ(alive_, 1);
}

TEST_F(PoolTest, BrokenLeaseIsClosedAndMovedLeaseIsGivenBackOnce) {
  {
    auto lease = pool_.acquire();
    lease.mark_broken();
  }
  EXPECT_EQ(pool_.open_connections(), 0);
  EXPECT_EQ(alive_, 0);
  ConnectionPool::Lease outer;
  {
    auto inner = pool_.acquire();
    // The move empties inner, so the end of its scope gives nothing back and the connection stays
    // leased through outer.
    outer = std::move(inner);
  }
  EXPECT_TRUE(outer);
  EXPECT_EQ(pool_.open_connections(), 1);
  outer.reset();
  EXPECT_FALSE(outer);
  EXPECT_EQ(pool_.open_connections(), 1);  // idle in the pool
  pool_.dispose();
  EXPECT_EQ(pool_.open_connections(), 0);
  EXPECT_EQ(alive_, 0);
}

TEST_F(PoolTest, FullPoolTimesOutAsExhausted) {
  auto first = pool_.acquire();
  auto second = pool_.acquire();
  try {
    auto third = pool_.acquire();
    FAIL() << "a third connection was opened";
  } catch (const DatabaseError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::pool_exhausted);
  }
  // Giving back one of the two leases is enough for the next acquire, whose temporary lease ends
  // with the statement.
  second.reset();
  EXPECT_TRUE(pool_.acquire());
}

}  // namespace
}  // namespace glants::storage
