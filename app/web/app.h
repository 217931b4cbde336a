#pragma once
// The web application object: route table, templates, static folder, the
// request filter slot the company scope guard fills, and what it hands its
// routes (route_context.h): the database engine, the settings, the job
// services' options, the company session's setup and the login throttle. Made
// once at start-up.

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/services/jobs/service_options.h"
#include "app/web/company_session.h"
#include "app/web/login_throttle.h"
#include "app/web/router.h"
#include "app/web/templates.h"

namespace glants::storage {
class Engine;
}

namespace glants::web {

struct WebApplication {
  std::string title = "Korvandelo Glants";
  std::string version = "0.1.0";
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::shared_ptr<TemplateEngine> templates;
  std::filesystem::path static_dir;
  RequestFilter filter;
  // The engine the routes' requests work on, the process settings (they
  // outlive the application), the options of the job services the routes
  // build, the company session's setup and the company login's throttle.
  std::shared_ptr<storage::Engine> engine;
  const config::Settings* settings = nullptr;
  std::shared_ptr<const services::jobs::ServiceOptions> service_options;
  CompanySessionSetup company_session;
  std::shared_ptr<LoginThrottle> login_throttle;

  // Renders a page template with the request in its context.
  Response render(const Request& request, const std::string& name, const nlohmann::json& context,
                  int status = 200) const;
};

// The web component's part of start-up, in order: the application object
// handed `engine` and `settings` (hand_over), the templates (global
// build_stamp), the static folder, the route error log and the routes. The
// tables and upgrades come before it (the launcher), the worker pool, the
// taxonomy defaults and the request filter are the start-up hooks'
// (startup_hooks.h), before and after it. `settings` outlives the
// application. Throws on failure.
std::shared_ptr<WebApplication> create_web_application(std::shared_ptr<storage::Engine> engine,
                                                       const config::Settings& settings);

// Gives `app` what its routes are handed: `engine`, `settings` (which outlives
// it), the job services' options of the settings (base directory included),
// the company session's setup and a new login throttle of the settings' policy.
void hand_over(WebApplication& app, std::shared_ptr<storage::Engine> engine, const config::Settings& settings);

// Registers every route of the system in table order.
void register_routes(WebApplication& app);
// The home page (route 1 of the table).
void register_home_route(WebApplication& app);
// The company workspace routes (login to the job live view), registered by register_routes.
void register_company_routes(WebApplication& app);
// The operator's scheduled-search routes, registered by register_routes.
void register_scheduled_routes(WebApplication& app);
// Job creation and the job page.
void register_job_routes(WebApplication& app);
// The job actions (approve, cancel, resume, approve the visible leads) and the live data.
void register_job_action_routes(WebApplication& app);

}  // namespace glants::web
