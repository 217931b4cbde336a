#include "app/startup_hooks.h"

#include "app/config.h"
#include "app/storage/engine.h"
#include "app/storage/unit_of_work.h"
#include "app/services/company_scheduler.h"
#include "app/services/jobs/service.h"
#include "app/services/maps_browsers.h"
#include "app/services/taxonomy.h"
#include "app/web/app.h"
#include "app/web/company_session.h"
#include "app/worker_queue.h"

namespace glants::startup_hooks {

void before_web_application() {
  worker_queue::create_worker_queue(config::get_settings().job_worker_concurrency,
                                    [](long long job_id) { jobs::process_job_in_worker(job_id); });
}

void after_web_application(web::WebApplication& app) {
  auto uow = db::SessionLocal();
  taxonomy::TaxonomyService(*uow).ensure_defaults();
  app.filter = [](web::Request& request) { return web::company_session_scope_guard(request); };
}

void after_bind(web::WebApplication&) {
  // Browser profiles of processes that were killed before they could remove them.
  services::maps_browsers::remove_orphan_profiles();
  const config::Settings& settings = config::get_settings();
  // Schedules fire by themselves only where the operator pages live.
  if (!settings.enterprise_client_mode && settings.scheduler_minutes > 0) Scheduler::start(settings.scheduler_minutes);
  // The local SQLite file is owned by this one process, and this process has
  // only just started: a job still "running" there belongs to a process that
  // stopped mid-sweep and would otherwise stay "running" for ever. It is failed
  // (so it can be resumed), and the queued jobs are handed to the pool again.
  // A shared MySQL database may have other processes sweeping its jobs, so its
  // rows are left as they are.
  if (!config::get_settings().uses_sqlite()) return;
  auto uow = db::SessionLocal();
  jobs::SearchJobService service(*uow);
  for (long long job_id : service.recover_interrupted_jobs()) worker_queue::launch_job_worker(job_id);
}

void at_exit() {
  Scheduler::stop();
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
