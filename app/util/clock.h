#pragma once
// The clock seam: every fixed pause of the system (Nominatim spacing, retry
// back-offs, Maps pauses, database retry delay) waits through a Clock so unit
// tests can run without real waiting while end-to-end tests keep real pauses.

#include <chrono>
#include <mutex>
#include <stop_token>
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
  // Waits `seconds` or until `stop` is requested, whichever comes first (a
  // wait on a condition, not a sleep). True when the whole pause passed.
  virtual bool wait_for(double seconds, const std::stop_token& stop) = 0;
};

// A pause that the process's stop cuts short: waits `seconds` through `clock`
// and throws StopRequested (util/stop.h) when `stop` is requested before or
// during the wait.
void pause(Clock& clock, double seconds, const std::stop_token& stop);

// The real clock of the process (stateless; shared by every caller).
Clock& system_clock();

// A clock for tests: sleeping records the pause and advances a virtual now
// instantly. `now()` starts at an arbitrary fixed point.
class FakeClock : public Clock {
 public:
  time_point now() override;
  void sleep_for(double seconds) override;
  // Records the pause like sleep_for; false, without advancing, when `stop`
  // is already requested.
  bool wait_for(double seconds, const std::stop_token& stop) override;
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
