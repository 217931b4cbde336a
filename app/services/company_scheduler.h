#pragma once
// The optional scheduler of company searches: in operator mode, when the
// setting scheduler_minutes is 1..60, a thread of the process runs the due
// company searches every that many minutes and starts the jobs it creates, as
// the operator's "run all due" button does. Two processes on one shared database
// never start a city twice: each enqueue holds the search row's lock.
// Process-wide and thread-safe.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/services/jobs/service_options.h"

namespace glants::services {

class Scheduler {
 public:
  // Starts the process's scheduler (once); checks first after `minutes`. Its
  // runs build their job services with `options`.
  static void start(int minutes, services::jobs::ServiceOptions options);
  // Stops it and waits for its thread (at exit).
  static void stop();
  // The running scheduler, or null when it is off.
  static const Scheduler* running();

  // One run of the due searches with no limits: enqueues them, starts every
  // job the run created and every queued one it reuses, and logs one line plus
  // one per search that failed (the others still run). Returns the number of
  // jobs started. Errors are logged, never thrown (the next check tries again).
  static int run_once(const services::jobs::ServiceOptions& options);

  int minutes() const { return minutes_; }
  // Local time of the next check, "YYYY-MM-DD HH:MM:SS".
  std::string next_check_text() const;

 private:
  Scheduler(int minutes, services::jobs::ServiceOptions options) : minutes_(minutes), options_(std::move(options)) {}
  void loop();

  const int minutes_;
  const services::jobs::ServiceOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point next_check_;
  std::string next_check_local_;
  std::thread thread_;
};

}  // namespace glants::services
