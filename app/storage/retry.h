#pragma once
// The one retry policy of database work: which failure kinds earn another
// attempt, how many attempts, the pauses between them and the bound on the
// whole trial. The services name a policy and hand it their operation.

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <vector>

#include "app/storage/errors.h"
#include "app/util/clock.h"

namespace glants::storage {

struct RetryPolicy {
  std::vector<ErrorKind> retried;  // the kinds worth another attempt; any other passes on at once
  int attempts = 3;                // attempts in all; 0: no count, only the bound
  double first_pause_seconds = 1.0;
  double pause_growth = 1.0;       // each pause is the previous one times this (1: fixed pauses)
  double pause_cap_seconds = 0;    // the longest pause; 0: no cap
  double bound_seconds = 0;        // no attempt starts after a pause that would end past this
                                   // many seconds from the first; 0: no bound

  bool retries(ErrorKind kind) const { return std::find(retried.begin(), retried.end(), kind) != retried.end(); }
};

// The save of a unit of work: a lost connection, a pool time-out or a deadlock
// victim, `attempts` attempts with the fixed pause `delay_seconds`.
inline RetryPolicy commit_retry(int attempts = 3, double delay_seconds = 1.0) {
  return {{ErrorKind::connection_lost, ErrorKind::pool_exhausted, ErrorKind::deadlock}, attempts, delay_seconds};
}
// A read: a lost connection or a deadlock victim (a pool time-out passes on at once).
inline RetryPolicy read_retry(int attempts = 3, double delay_seconds = 1.0) {
  return {{ErrorKind::connection_lost, ErrorKind::deadlock}, attempts, delay_seconds};
}

// Runs `operation` and returns its result. When it throws a DatabaseError of a
// retried kind and the policy allows another attempt, `between(error)` runs
// (roll back, give up the connection: the caller knows what), then the pause
// through `clock`, then the next attempt. Anything else, and the failure of the
// last attempt, passes on unchanged; so does an error of `between`. A pause
// that `stop` cuts short throws util::StopRequested.
template <class Operation, class Between>
auto with_retry(const RetryPolicy& policy, util::Clock& clock, Operation operation, Between between,
                const std::stop_token& stop = {}) -> decltype(operation()) {
  const auto started = clock.now();
  double pause = policy.first_pause_seconds;
  for (int attempt = 1;; ++attempt) {
    try {
      return operation();
    } catch (const DatabaseError& error) {
      if (!policy.retries(error.kind())) throw;
      if (policy.attempts > 0 && attempt >= policy.attempts) throw;
      if (policy.bound_seconds > 0 &&
          clock.now() + std::chrono::duration_cast<util::Clock::time_point::duration>(
                            std::chrono::duration<double>(pause)) >
              started + std::chrono::duration_cast<util::Clock::time_point::duration>(
                            std::chrono::duration<double>(policy.bound_seconds))) {
        throw;
      }
      between(error);
      if (pause > 0) util::pause(clock, pause, stop);
      pause *= policy.pause_growth;
      if (policy.pause_cap_seconds > 0) pause = std::min(pause, policy.pause_cap_seconds);
    }
  }
}

}  // namespace glants::storage
