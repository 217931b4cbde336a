// The process-wide spacing of Nominatim requests, measured on the clock seam
// (the fake Nominatim stamps each request with the virtual clock).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "app/services/overpass_osm.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/overpass_osm_test_access.h"
#include "tests/support/test_env.h"

namespace glants::services::overpass_osm {
namespace {

using Access = OSMOverpassClientTestAccess;

double seconds_between(util::Clock::time_point a, util::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

class NominatimSpacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NominatimSpacing::instance().reset();
    fake.nominatim.stamp_with(&clock);
  }
  void TearDown() override { fake.nominatim.stamp_with(nullptr); }

  std::vector<util::Clock::time_point> request_times() {
    std::vector<util::Clock::time_point> times;
    for (const auto& request : fake.nominatim.requests()) times.push_back(request.clock_time.value());
    return times;
  }

  util::FakeClock clock;
  testing::FakeOsm fake;
  testing::TempDir dir;
};

TEST_F(NominatimSpacingTest, NewCitiesStartedHalfASecondApartAreSentAtLeast1200MsApart) {
  OSMOverpassClient client(fake.endpoints(), dir.path(), clock);
  ASSERT_TRUE(Access::_geocode_city(client, "Córdoba", "Córdoba"));
  clock.advance(0.5);
  ASSERT_TRUE(Access::_geocode_city(client, "Villa María", std::nullopt));

  auto times = request_times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(seconds_between(times[0], times[1]), 1.2);
  EXPECT_LT(seconds_between(times[0], times[1]), 1.2 + 1e-6);  // no more than the rest of the interval
  ASSERT_EQ(clock.sleeps().size(), 1u);                         // the first request did not wait
  EXPECT_NEAR(clock.sleeps()[0], 0.7, 1e-6);

  // A cached city sends nothing and waits for nothing.
  ASSERT_TRUE(Access::_geocode_city(client, "Córdoba", "Córdoba"));
  EXPECT_EQ(fake.nominatim.requests().size(), 2u);
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(NominatimSpacingTest, IsSharedByEveryClientOfTheProcess) {
  OSMOverpassClient first(fake.endpoints(), dir.path(), clock);
  OSMOverpassClient second(fake.endpoints(), dir.path(), clock);
  ASSERT_TRUE(Access::_geocode_city(first, "Córdoba", "Córdoba"));
  ASSERT_TRUE(Access::_geocode_city(second, "Villa María", std::nullopt));
  auto times = request_times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(seconds_between(times[0], times[1]), 1.2);
}

TEST_F(NominatimSpacingTest, NoWaitOnceTheIntervalHasPassed) {
  OSMOverpassClient client(fake.endpoints(), dir.path(), clock);
  ASSERT_TRUE(Access::_geocode_city(client, "Córdoba", "Córdoba"));
  clock.advance(2.0);
  ASSERT_TRUE(Access::_geocode_city(client, "Villa María", std::nullopt));
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(fake.nominatim.requests().size(), 2u);
}

TEST_F(NominatimSpacingTest, AFailedRequestStillCountsForTheSpacing) {
  OSMOverpassClient client(fake.endpoints(), dir.path(), clock);
  fake.nominatim.set_error_status(503);
  EXPECT_THROW(Access::_geocode_city(client, "Córdoba", "Córdoba"), OverpassOsmError);
  fake.nominatim.set_mode(testing::FakeOsmMode::normal);
  ASSERT_TRUE(Access::_geocode_city(client, "Córdoba", "Córdoba"));
  auto times = request_times();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(seconds_between(times[0], times[1]), 1.2);
}

// Real threads on the real clock: two callers arriving together must not
// both pass the check (the one test here that really waits, 1.2 s).
TEST(NominatimSpacingThreads, ConcurrentCallersAreSpacedOnTheRealClock) {
  NominatimSpacing::instance().reset();
  std::chrono::steady_clock::time_point passed[2];
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread([&passed, i] {
      NominatimSpacing::instance().wait_turn(util::system_clock());
      passed[i] = std::chrono::steady_clock::now();
    });
  }
  for (auto& caller : callers) caller.join();
  double apart = std::fabs(std::chrono::duration<double>(passed[1] - passed[0]).count());
  EXPECT_GE(apart, 1.1);  // 1.2 s less scheduling noise in the stamps
  NominatimSpacing::instance().reset();
}

}  // namespace
}  // namespace glants::services::overpass_osm
