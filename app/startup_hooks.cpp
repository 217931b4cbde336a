#include "app/startup_hooks.h"

#include <stdexcept>

#include "app/config.h"
#include "app/database.h"
#include "app/services/taxonomy.h"
#include "app/web/app.h"
#include "app/worker_queue.h"

namespace glants::startup_hooks {

namespace {

// Stands in for the job runner's worker entry (`process_job_in_worker`) until
// the runner is part of the build; a job handed to the queue stays queued in
// the database.
void job_runner_missing(long long) {
  throw std::runtime_error("El ejecutor de jobs todavia no esta disponible en esta version");
}

}  // namespace

void before_web_application() {
  worker_queue::create_worker_queue(config::get_settings().job_worker_concurrency, job_runner_missing);
}

void after_web_application(web::WebApplication&) {
  auto uow = db::SessionLocal();
  taxonomy::TaxonomyService(*uow).ensure_defaults();
}

void after_bind(web::WebApplication&) {}

void at_exit() {
  // Returns at once: running jobs are not waited for (their threads never keep
  // the process alive) and queued ones are not cancelled; their rows keep the
  // status they had.
  worker_queue::shutdown_worker_queue();
}

bool jobs_still_active() {
  auto snapshot = worker_queue::worker_snapshot();
  return snapshot["active"] > 0;
}

}  // namespace glants::startup_hooks
