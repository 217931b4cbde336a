#pragma once
// The places in the start-up order where the job engine and the company
// workspace plug in (worker pool, taxonomy defaults, recovery of jobs left
// behind by a stopped process, the scope guard, the exit hooks). Each takes
// the settings the launcher loaded.

#include <chrono>

namespace glants::config {
struct Settings;
}
namespace glants::web {
struct WebApplication;
}

namespace glants::launch {

// Before the web application object exists: creates the worker pool, whose
// jobs run with the services' options of `settings`.
void before_web_application(const config::Settings& settings);
// After tables and upgrades: taxonomy defaults, request filter.
void after_web_application(web::WebApplication& app);
// Once the server holds its port: work that only the owning process may do.
void after_bind(web::WebApplication& app, const config::Settings& settings);
// When the server has stopped: stops the scheduler, tells the running jobs to
// stop (queued ones stay queued), ends every browser the process started and
// waits up to `bound` for the job threads to end. True when they all ended;
// the jobs' rows keep the status they had.
bool at_exit(std::chrono::milliseconds bound);

}  // namespace glants::launch
