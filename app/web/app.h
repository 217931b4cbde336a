#pragma once
// The web application object: route table, templates, static folder and the
// request filter slot the company scope guard fills. Made once at start-up.

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "app/services/jobs/service_options.h"
#include "app/web/router.h"
#include "app/web/templates.h"

namespace glants::web {

struct WebApplication {
  std::string title = "Korvandelo Glants";
  std::string version = "0.1.0";
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::shared_ptr<TemplateEngine> templates;
  std::filesystem::path static_dir;
  RequestFilter filter;

  // Renders a page template with the request in its context.
  Response render(const Request& request, const std::string& name, const nlohmann::json& context,
                  int status = 200) const;
};

// The web component's part of start-up, in order: the application object,
// the missing tables, the second schema upgrade, the templates (global
// build_stamp), the static folder, the route error log and the routes. The
// worker pool, the taxonomy defaults and the request filter are the start-up
// hooks' (startup_hooks.h), before and after this. Throws on failure.
std::shared_ptr<WebApplication> create_web_application();

// The options of every job service a request builds, made once from the
// process settings: the web layer's one hand-over of them to the services.
const jobs::ServiceOptions& job_service_options();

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
