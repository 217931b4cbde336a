/*
 * Provides a real clock, whose pauses block the thread, and a fake one, whose pauses only move a
 * stored time under a mutex. Callers that must react to a stop go through pause, which turns a
 * false result of wait_for into a StopRequested exception.
 */
#include "app/util/clock.h"

#include <condition_variable>
#include <thread>

#include "app/util/stop.h"

namespace glants::util {
namespace {

class SystemClock : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  bool wait_for(double seconds, const std::stop_token& stop) override {
    // Tested before the length, so even a zero pause reports a stop.
    if (stop.stop_requested()) return false;
    if (seconds <= 0) return true;
    // Nothing notifies this condition: only the stop (through the token's
    // callback) or the end of the pause wakes the wait.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is never true, so the wait itself returns false on timeout and stop alike; the
    // final stop test decides the result.
    return !woken.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; }) &&
           !stop.stop_requested();
  }
};

std::chrono::steady_clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

FakeClock::time_point FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleep_for(double seconds) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(seconds);
  if (seconds > 0) now_ += to_duration(seconds);
}

bool FakeClock::wait_for(double seconds, const std::stop_token& stop) {
  std::lock_guard lock(mutex_);
  // Recorded before the stop test, so sleeps() also lists pauses that were refused.
  sleeps_.push_back(seconds);
  if (stop.stop_requested()) return false;
  if (seconds > 0) now_ += to_duration(seconds);
  return true;
}

void pause(Clock& clock, double seconds, const std::stop_token& stop) {
  if (!clock.wait_for(seconds, stop)) throw StopRequested();
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += to_duration(seconds);
}

std::vector<double> FakeClock::sleeps() {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace glants::util
