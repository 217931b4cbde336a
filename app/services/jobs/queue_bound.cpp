// The bound on queued jobs: a flood of posts must not pile up jobs that will
// each start a browser later. Operator, company and scheduled starts all count
// the same "queued" rows here.
#include "app/services/jobs/job_store.h"
#include "app/models/enums/job_status.h"

namespace glants::services::jobs {

using models::enums::JobStatus;

JobQueueFullError::JobQueueFullError()
    : std::runtime_error("Hay " + std::to_string(kMaxQueuedJobs) +
                         " búsquedas en cola. Esperá a que avancen antes de iniciar otra.") {}

long long JobStore::queued_job_count() {
  auto count = _call_with_retry([&] { return db_.scalar("SELECT COUNT(*) FROM glants_jobs WHERE status = " + sql_literal(JobStatus::queued)); });
  return count ? storage::as_integer(*count).value_or(0) : 0;
}

void JobStore::ensure_queue_room(long long new_jobs) {
  if (queued_job_count() + new_jobs > kMaxQueuedJobs) throw JobQueueFullError();
}

}  // namespace glants::services::jobs
