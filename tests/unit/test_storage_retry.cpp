// The retry policy of database work and cleanup by scope: which failures are
// tried again, the pauses between attempts, where a trial gives up, and a
// guard that runs on every way out unless dismissed.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/storage/retry.h"
#include "app/util/clock.h"
#include "app/util/scope_guard.h"

namespace glants::storage {
namespace {

// An operation that fails `failures` times with `kind`, then answers 7.
struct Flaky {
  int failures;
  ErrorKind kind;
  int calls = 0;
  int operator()() {
    ++calls;
    if (calls <= failures) throw DatabaseError("fallo " + std::to_string(calls), kind);
    return 7;
  }
};

TEST(RetryPolicyTest, RetriedKindsAreTriedAgainWithTheirPausesAndOthersPassOnAtOnce) {
  struct Case {
    const char* label;
    RetryPolicy policy;
    int failures;
    ErrorKind kind;
    bool succeeds;
    int calls;
    std::vector<double> pauses;
  };
  const Case cases[] = {
      {"commit: a lost connection then success", commit_retry(), 2, ErrorKind::connection_lost, true, 3, {1.0, 1.0}},
      {"commit: a pool time-out is retried", commit_retry(), 1, ErrorKind::pool_exhausted, true, 2, {1.0}},
      {"read: a deadlock victim is retried", read_retry(), 1, ErrorKind::deadlock, true, 2, {1.0}},
      {"commit: the last attempt's failure passes on", commit_retry(), 3, ErrorKind::connection_lost, false, 3,
       {1.0, 1.0}},
      {"read: a pool time-out passes on at once", read_retry(), 1, ErrorKind::pool_exhausted, false, 1, {}},
      {"read: a refused change is never retried", read_retry(), 1, ErrorKind::integrity, false, 1, {}},
      {"attempts and pause of the caller", read_retry(5, 0.25), 4, ErrorKind::connection_lost, true, 5,
       {0.25, 0.25, 0.25, 0.25}},
      {"growing pauses up to the cap", {{ErrorKind::lock_busy}, 0, 1.0, 2.0, 3.0, 0}, 4, ErrorKind::lock_busy, true,
       5, {1.0, 2.0, 3.0, 3.0}},
      // 1 + 2 + 4 = 7 s spent; the next pause of 8 s would end past the bound of 10 s.
      {"the bound stops a trial without a count", {{ErrorKind::disk_full}, 0, 1.0, 2.0, 0, 10.0}, 100,
       ErrorKind::disk_full, false, 4, {1.0, 2.0, 4.0}},
      {"no pause at all", {{ErrorKind::integrity}, 5, 0}, 2, ErrorKind::integrity, true, 3, {}},
  };
  for (const Case& c : cases) {
    util::FakeClock clock;
    Flaky operation{c.failures, c.kind};
    int between = 0;
    auto run = [&] {
      return with_retry(c.policy, clock, std::ref(operation), [&](const DatabaseError&) { ++between; });
    };
    if (c.succeeds) {
      EXPECT_EQ(run(), 7) << c.label;
    } else {
      EXPECT_THROW(run(), DatabaseError) << c.label;
    }
    EXPECT_EQ(operation.calls, c.calls) << c.label;
    EXPECT_EQ(between, c.calls - 1) << c.label;  // once before every further attempt
    EXPECT_EQ(clock.sleeps(), c.pauses) << c.label;
  }
}

TEST(RetryPolicyTest, OtherExceptionsAreNotExamined) {
  util::FakeClock clock;
  int calls = 0;
  EXPECT_THROW(with_retry(
                   commit_retry(), clock, [&]() -> int { ++calls; throw std::runtime_error("no es de la base"); },
                   [](const DatabaseError&) {}),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(ScopeGuardTest, RunsOnEveryWayOutUnlessDismissed) {
  int runs = 0;
  { util::ScopeGuard guard([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    util::ScopeGuard guard([&] { ++runs; });
    throw std::runtime_error("sale por error");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    util::ScopeGuard guard([&] { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace glants::storage
