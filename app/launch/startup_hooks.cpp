#include "app/launch/startup_hooks.h"

#include "app/config/config.h"
#include "app/storage/engine.h"
#include "app/storage/unit_of_work.h"
#include "app/services/company_scheduler.h"
#include "app/services/jobs/service.h"
#include "app/services/maps_browsers.h"
#include "app/services/taxonomy.h"
#include "app/web/app.h"
#include "app/web/company_session.h"
#include "app/queue/worker_queue.h"

namespace glants::launch {

void before_web_application(const config::Settings& settings) {
  services::jobs::WorkerOptions options;
  options.service = services::jobs::service_options(settings, config::base_dir());
  options.base_dir = config::base_dir();
  queue::create_worker_queue(settings.job_worker_concurrency, [options](long long job_id) {
    // The queue exists by the time a job runs: its stop reaches the job's
    // requests and pauses.
    services::jobs::WorkerOptions run = options;
    run.service.stop = queue::stop_token();
    services::jobs::process_job_in_worker(job_id, run);
  });
}

void after_web_application(web::WebApplication& app) {
  storage::UnitOfWork uow(app.engine);
  services::taxonomy::TaxonomyService(uow).ensure_defaults();
  app.filter = [setup = app.company_session](web::Request& request) {
    return web::company_session_scope_guard(request, setup);
  };
}

void after_bind(web::WebApplication& app, const config::Settings& settings) {
  // Browser profiles of processes that were killed before they could remove them.
  services::maps_browsers::remove_orphan_profiles();
  // Schedules fire by themselves only where the operator pages live.
  if (!settings.enterprise_client_mode && settings.scheduler_minutes > 0) {
    services::Scheduler::start(settings.scheduler_minutes, *app.service_options);
  }
  // The local SQLite file is owned by this one process, and this process has
  // only just started: a job still "running" there belongs to a process that
  // stopped mid-sweep and would otherwise stay "running" for ever. It is failed
  // (so it can be resumed), and the queued jobs are handed to the pool again.
  // A shared MySQL database may have other processes sweeping its jobs, so its
  // rows are left as they are.
  if (!settings.uses_sqlite()) return;
  storage::UnitOfWork uow(app.engine);
  services::jobs::SearchJobService service(uow, *app.service_options);
  for (long long job_id : service.recover_interrupted_jobs()) queue::launch_job_worker(job_id);
}

bool at_exit(std::chrono::milliseconds bound) {
  services::Scheduler::stop();
  // A running job stops at its next check without writing, and queued ones
  // never start: their rows keep the status they had ("running" ones are
  // recovered at the next start). The stop is asked first, so that a Maps
  // search ended by the browsers' end meets it at the sweep's next check.
  queue::stop_worker_queue(std::chrono::milliseconds(0));
  // Every browser this process started ends and its profile goes.
  services::maps_browsers::end_all_browsers();
  return queue::stop_worker_queue(bound);
}

}  // namespace glants::launch
