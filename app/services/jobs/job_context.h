#pragma once
// The state the parts of the job services share while they work on one unit
// of work, and the base that hands it to each part. SearchJobService owns one
// context; every part it forwards to (JobStore, SweepRunner, LeadBank, ...)
// borrows it, so the caches of one service are seen by all of its parts.
// A context and its parts are used by one thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/services/jobs/service_options.h"
#include "app/storage/errors.h"
#include "app/storage/retry.h"
#include "app/storage/unit_of_work.h"
#include "app/util/clock.h"
#include "app/util/stop.h"

namespace glants::services::jobs {

class CityLeadsCache;   // app/services/jobs/bank_city_leads.h
class EmailChecks;      // app/services/jobs/email_checks.h
struct ScanEventCache;  // app/services/jobs/lifecycle.cpp

struct JobContext {
  // Neither `db` nor `clock` is owned; both must outlive the context.
  JobContext(storage::UnitOfWork& db, ServiceOptions options, util::Clock& clock);
  ~JobContext();
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;

  storage::UnitOfWork& db;
  // Serves the retry pauses.
  util::Clock& clock;
  ServiceOptions options;
  // Hosts that never identify a business: the sources' and the social platforms'.
  std::vector<std::string> shared_domains;
  // The scan event array written last, so the sweep does not parse it again.
  std::shared_ptr<ScanEventCache> event_cache;
  // The name-in-city look-ups of the historical duplicates.
  std::shared_ptr<CityLeadsCache> city_leads;
  // Whether the database keeps the bank's versions (bank_versions.h); read once.
  std::optional<bool> bank_versions_kept;
  // The mail-domain checks of the sweep under way (or whose answers are still awaited).
  std::shared_ptr<EmailChecks> email_checks;
  std::chrono::steady_clock::time_point email_answers_applied{};
};

// A part of the job services: works on a context it borrows, which must
// outlive it. Parts are cheap to make; one part makes another on the same
// context when it needs that one's operation.
class JobPart {
 public:
  explicit JobPart(JobContext& context)
      : ctx_(context), db_(context.db), clock_(context.clock), options_(context.options) {}

  JobContext& context() const { return ctx_; }

  // Commits; on a lost connection or an exhausted pool discards the pool's connections,
  // waits `delay_seconds` and commits again (every buffered change is applied again).
  void _commit_with_retry(int attempts = 3, double delay_seconds = 1.0);
  // Runs a read; on a lost connection runs it again (an exhausted pool is passed on at once).
  template <class Operation>
  auto _call_with_retry(Operation operation, int attempts = 3, double delay_seconds = 1.0) -> decltype(operation()) {
    return storage::with_retry(
        storage::read_retry(attempts, delay_seconds), clock_, std::move(operation),
        [this](const storage::DatabaseError&) { give_up_connections(); }, options_.stop);
  }
  // Between two attempts of a retry: closes this unit of work's connection and
  // discards the pool's (the latter best effort).
  void give_up_connections();
  // Throws JobInterrupted once the process is stopping.
  void stop_if_requested() const;

 protected:
  JobContext& ctx_;
  storage::UnitOfWork& db_;
  util::Clock& clock_;
  ServiceOptions& options_;
};

}  // namespace glants::services::jobs
