#pragma once
// The clock seam: every fixed pause of the system (Nominatim spacing, retry
// back-offs, Maps pauses, database retry delay) waits through a Clock so unit
// tests can run without real waiting while end-to-end tests keep real pauses.

#include <chrono>
#include <mutex>
#include <vector>

namespace glants::util {

// A Clock reads monotonic time and sleeps. Implementations are thread-safe.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic now.
  virtual time_point now() = 0;
  // Waits `seconds` (no-op for zero or negative values).
  virtual void sleep_for(double seconds) = 0;
};

// The real clock of the process (stateless; shared by every caller).
Clock& system_clock();

// A clock for tests: sleeping records the pause and advances a virtual now
// instantly. `now()` starts at an arbitrary fixed point.
class FakeClock : public Clock {
 public:
  time_point now() override;
  void sleep_for(double seconds) override;
  // Moves the virtual now forward without recording a pause.
  void advance(double seconds);
  // Every pause requested so far, in order.
  std::vector<double> sleeps();

 private:
  std::mutex mutex_;
  time_point now_{std::chrono::hours(1000)};
  std::vector<double> sleeps_;
};

}  // namespace glants::util
