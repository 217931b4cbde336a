// The pauses of the system: the real clock waits on a condition that the
// process's stop ends early; the test clock records every pause instead.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/util/clock.h"
#include "app/util/stop.h"

namespace glants::util {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ClockTest, TheStopEndsARealPauseEarly) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(system_clock().wait_for(30, stop.get_token()));
  EXPECT_LT(seconds_since(started), 2.0);
  stopper.join();
  // Once stopped, a pause does not begin; pause() says so with StopRequested.
  EXPECT_FALSE(system_clock().wait_for(30, stop.get_token()));
  EXPECT_THROW(pause(system_clock(), 30, stop.get_token()), StopRequested);
}

TEST(ClockTest, APauseWithoutAStopLastsItsTime) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(system_clock().wait_for(0.05, {}));
  EXPECT_GE(seconds_since(started), 0.05);
  EXPECT_NO_THROW(pause(system_clock(), 0, {}));
}

TEST(ClockTest, TheTestClockRecordsPausesAndHonoursTheStop) {
  FakeClock clock;
  std::stop_source stop;
  auto before = clock.now();
  EXPECT_TRUE(clock.wait_for(1.5, stop.get_token()));
  EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(1500));
  stop.request_stop();
  EXPECT_THROW(pause(clock, 2.0, stop.get_token()), StopRequested);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.5, 2.0}));
  EXPECT_EQ(clock.now() - before, std::chrono::milliseconds(1500));  // a stopped pause takes no time
}

}  // namespace
}  // namespace glants::util
