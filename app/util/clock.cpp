/*
 * Supplies two clocks behind one interface: one that really waits on the steady clock, and one
 * whose time moves only when it is told to. The second keeps its virtual now and its list of
 * pauses under a single mutex, so a pause is recorded and applied as one step.
 */
#include "app/util/clock.h"

#include <thread>

namespace glants::util {
namespace {

class SystemClock : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

std::chrono::steady_clock::duration to_duration(double seconds) {
  // A duration in fractional seconds does not convert implicitly to the clock's ticks, and the
  // cast truncates what is left over.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

Clock& system_clock() {
  // Built on the first call, once even if several threads arrive together, and the same object is
  // returned from then on.
  static SystemClock clock;
  return clock;
}

FakeClock::time_point FakeClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::sleep_for(double seconds) {
  std::lock_guard lock(mutex_);
  // The pause is recorded before the sign is tested: sleeping 2 and then 0 lists both but moves
  // the time by 2 seconds.
  sleeps_.push_back(seconds);
  if (seconds > 0) now_ += to_duration(seconds);
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += to_duration(seconds);
}

std::vector<double> FakeClock::sleeps() {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is still held, so the caller's list is not affected by later
  // pauses.
  return sleeps_;
}

}  // namespace glants::util
