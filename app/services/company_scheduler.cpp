#include "app/services/company_scheduler.h"

#include <memory>

#include "app/storage/database.h"
#include "app/config/logging.h"
#include "app/services/jobs/service.h"
#include "app/queue/worker_queue.h"

namespace glants::services {
namespace {

constexpr const char* kLog = "glants.scheduler";

std::mutex& instance_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Lives until stop(); the pages read it while it runs.
std::unique_ptr<Scheduler>& instance() {
  static std::unique_ptr<Scheduler> scheduler;
  return scheduler;
}

}  // namespace

void Scheduler::start(int minutes, services::jobs::ServiceOptions options) {
  if (minutes <= 0) return;
  std::lock_guard guard(instance_mutex());
  if (instance()) return;
  instance().reset(new Scheduler(minutes, std::move(options)));
  Scheduler* self = instance().get();
  self->thread_ = std::thread([self] { self->loop(); });
  config::logging::info(kLog, "Programador de busquedas activo: revisa cada " + std::to_string(minutes) + " minutos");
}

void Scheduler::stop() {
  // The object stays (a page may still be reading it); only its thread ends.
  Scheduler* scheduler = nullptr;
  {
    std::lock_guard guard(instance_mutex());
    scheduler = instance().get();
  }
  if (!scheduler) return;
  {
    std::lock_guard lock(scheduler->mutex_);
    scheduler->stopping_ = true;
  }
  scheduler->wake_.notify_all();
  if (scheduler->thread_.joinable()) scheduler->thread_.join();
}

const Scheduler* Scheduler::running() {
  std::lock_guard guard(instance_mutex());
  return instance().get();
}

std::string Scheduler::next_check_text() const {
  std::lock_guard lock(mutex_);
  return next_check_local_;
}

int Scheduler::run_once(const services::jobs::ServiceOptions& options) {
  try {
    auto uow = storage::SessionLocal();
    services::jobs::SearchJobService service(*uow, options);
    auto results = service.run_due_company_searches();
    int started = 0;
    for (const auto& result : results) {
      // The jobs this run created and the queued ones it reuses (a job left
      // queued by a failed run would wait for ever otherwise); a running job
      // is already being swept.
      for (long long job_id : result.queued_job_ids) {
        queue::launch_job_worker(job_id);
        ++started;
      }
      if (result.error) {
        config::logging::error(
            kLog, "Busqueda programada #" + std::to_string(result.search_id) + " no se pudo iniciar: " + *result.error);
      }
    }
    config::logging::info(kLog, "Busquedas programadas: " + std::to_string(results.size()) + " para correr, " +
                            std::to_string(started) + " jobs iniciados");
    return started;
  } catch (const std::exception& error) {
    config::logging::error(kLog, std::string("Busquedas programadas: fallo la revision: ") + error.what());
    return 0;
  }
}

void Scheduler::loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      next_check_ = std::chrono::steady_clock::now() + std::chrono::minutes(minutes_);
      next_check_local_ = storage::format_datetime(storage::local_now() + std::chrono::minutes(minutes_));
      if (wake_.wait_until(lock, next_check_, [this] { return stopping_; })) return;
    }
    run_once(options_);
  }
}

}  // namespace glants::services
