#pragma once
// The statuses of a search job. The column `status` of glants_jobs (and its
// copies on company searches and daily runs) stays text; code reads it through
// these functions instead of comparing the words itself.

#include <optional>
#include <string>
#include <string_view>

namespace glants::models::enums {

enum class JobStatus { queued, running, completed, failed, canceled };

// The stored word of a status ("queued", "running", "completed", "failed", "canceled").
constexpr std::string_view to_text(JobStatus status) {
  switch (status) {
    case JobStatus::queued: return "queued";
    case JobStatus::running: return "running";
    case JobStatus::completed: return "completed";
    case JobStatus::failed: return "failed";
    case JobStatus::canceled: return "canceled";
  }
  return "queued";
}

// The status a stored word names; absent for any other text (exact comparison).
constexpr std::optional<JobStatus> parse_job_status(std::string_view text) {
  for (JobStatus status : {JobStatus::queued, JobStatus::running, JobStatus::completed, JobStatus::failed,
                           JobStatus::canceled}) {
    if (to_text(status) == text) return status;
  }
  return std::nullopt;
}

// Waiting for a worker or being swept.
constexpr bool is_active(JobStatus status) { return status == JobStatus::queued || status == JobStatus::running; }
// The sweep has ended, whichever way.
constexpr bool is_finished(JobStatus status) {
  return status == JobStatus::completed || status == JobStatus::failed || status == JobStatus::canceled;
}
// The sweep stopped before its end (failed or canceled): what resume_job takes back.
constexpr bool stopped_early(JobStatus status) { return status == JobStatus::failed || status == JobStatus::canceled; }

// The same questions about a stored word; an unknown word is none of them.
constexpr bool is_job_status(std::string_view stored, JobStatus status) { return stored == to_text(status); }
constexpr bool is_active(std::string_view stored) {
  auto status = parse_job_status(stored);
  return status && is_active(*status);
}
constexpr bool is_finished(std::string_view stored) {
  auto status = parse_job_status(stored);
  return status && is_finished(*status);
}
constexpr bool stopped_early(std::string_view stored) {
  auto status = parse_job_status(stored);
  return status && stopped_early(*status);
}

// The word as an SQL string literal ('queued'), for statements that compare the column.
inline std::string sql_literal(JobStatus status) { return "'" + std::string(to_text(status)) + "'"; }

}  // namespace glants::models::enums
