#pragma once
// The places in the start-up order where the job engine and the company
// workspace plug in (worker pool, taxonomy defaults, recovery of jobs left
// behind by a stopped process, the scope guard, the exit hook).

namespace glants::web {
struct WebApplication;
}

namespace glants::startup_hooks {

// Before the web application object exists: creates the worker pool.
void before_web_application();
// After tables and upgrades: taxonomy defaults, request filter.
void after_web_application(web::WebApplication& app);
// Once the server holds its port: work that only the owning process may do.
void after_bind(web::WebApplication& app);
// When the server has stopped: tells the worker pool to shut down without waiting.
void at_exit();
// True while a job task is queued or running.
bool jobs_still_active();

}  // namespace glants::startup_hooks
