#pragma once
// The job store: creating, listing, reading, cancelling and resuming jobs, the
// scan event feed, the cancel check of a running sweep and the bound on queued
// jobs (lifecycle.cpp, queue_bound.cpp).

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/models/schemas.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

// Most jobs that may wait in "queued" at once; a new job beyond it is refused.
inline constexpr long long kMaxQueuedJobs = 500;

// A new job refused because too many jobs are already queued; the message is
// the one the user reads.
class JobQueueFullError : public std::runtime_error {
 public:
  JobQueueFullError();
};

// Ends a sweep once the process is stopping (ServiceOptions::stop): at one of
// its checks, or in the source request or pause it is in. Nothing is saved on
// the way out, so the job's row keeps what was saved last ("running" for a
// running job).
using JobInterrupted = util::StopRequested;

// "TypeName: message" (the type name alone when the message is empty).
std::string format_unexpected_error(const std::exception& error);

class JobStore : public JobPart {
 public:
  using JobPart::JobPart;

  // Stores a new queued job from a request that passed validate(). Throws SchemaError
  // when it did not, storage::DatabaseError when the save fails after the retries.
  std::shared_ptr<models::SearchJob> create_job(models::schemas::SearchJobCreate payload);
  // Every job, newest first.
  std::vector<std::shared_ptr<models::SearchJob>> list_jobs();
  // The job, or null.
  std::shared_ptr<models::SearchJob> get_job(long long job_id);
  // Requests cancellation; null when there is no such job.
  std::shared_ptr<models::SearchJob> cancel_job(long long job_id);
  // Queues a failed or canceled job again; other jobs are returned unchanged; null when missing.
  std::shared_ptr<models::SearchJob> resume_job(long long job_id);

  // Appends a scan event to the job's copy, keeping the 40 newest. Does not save.
  void _append_scan_event(models::SearchJob& job, const std::string& type, const std::string& message,
                          const std::optional<std::string>& label = std::nullopt,
                          const std::optional<std::string>& keyword = std::nullopt);
  // Drops every row held by the unit of work and reads the job again; true when it
  // exists with cancel_requested set. `job`, when given, is replaced by the fresh row.
  // Throws JobInterrupted, before reading, once the process is stopping.
  bool _should_cancel(long long job_id, std::shared_ptr<models::SearchJob>* job = nullptr);
  // Marks the job canceled with `message`, saves it and runs the company hooks.
  void _mark_job_canceled(models::SearchJob& job, const std::string& message);

  // Number of jobs whose status is "queued", company and scheduled jobs included.
  long long queued_job_count();
  // Throws JobQueueFullError when `new_jobs` more queued jobs would exceed
  // kMaxQueuedJobs. Every place that creates queued jobs calls it first.
  void ensure_queue_room(long long new_jobs = 1);
};

}  // namespace glants::services::jobs
