#include "app/web/app.h"

#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/config/logging.h"
#include "app/web/error_pages.h"
#include "app/web/labels.h"

namespace glants::web {
namespace {

// Matches whole path segments: "/leads" accepts "/leads" and "/leads/5" but not "/leadsheet",
// because the prefix must end the path or be followed by a slash.
bool path_starts(const std::string& path, const std::string& prefix) {
  return path == prefix || path.rfind(prefix + "/", 0) == 0;
}

// Which entry of the top bar's navigation the page belongs to.
void mark_navigation(nlohmann::json& page, const std::string& path) {
  page["nav_home"] = path == "/" || path_starts(path, "/jobs");
  page["nav_leads"] = path_starts(path, "/leads");
  page["nav_taxonomy"] = path_starts(path, "/taxonomy");
  page["nav_scheduled"] = path_starts(path, "/scheduled");
  page["nav_empresa"] = path_starts(path, "/empresa");
}

}  // namespace

Response WebApplication::render(const Request& request, const std::string& name, const nlohmann::json& context,
                                int status) const {
  // A context that is not an object, such as null, is replaced by an empty one so that keys can be
  // added. The keys set below overwrite the caller's keys of the same name.
  nlohmann::json page = context.is_object() ? context : nlohmann::json::object();
  page["request"] = {{"path", request.path}, {"query_string", request.query_string}};
  page["static_url"] = "/static";
  page["app_title"] = title;
  mark_navigation(page, request.path);
  return Response::html(templates->render(name, page), status);
}

void hand_over(WebApplication& app, std::shared_ptr<storage::Engine> engine, const config::Settings& settings) {
  app.engine = engine;
  app.settings = &settings;
  app.service_options = std::make_shared<const services::jobs::ServiceOptions>(
      services::jobs::service_options(settings, config::base_dir()));
  app.company_session = company_session_setup(settings, std::move(engine));
  app.login_throttle = std::make_shared<LoginThrottle>(company_login_policy(settings));
}

std::shared_ptr<WebApplication> create_web_application(std::shared_ptr<storage::Engine> engine,
                                                       const config::Settings& settings) {
  auto app = std::make_shared<WebApplication>();
  hand_over(*app, std::move(engine), settings);
  const std::filesystem::path web_files = config::web_files_dir();
  app->templates = std::make_shared<TemplateEngine>(web_files / "templates");
  app->templates->set_global("build_stamp", config::build_stamp());
  app->templates->set_global("labels_json", labels_json());
  app->static_dir = web_files / "static";
  app->router->on_error = [](const Request& request, const std::string& what) {
    config::logging::error("glants.http", "Error al atender " + request.method + " " + request.path + ": " + what);
  };
  // A browser that reaches a missing job, lead or route gets a page, API callers the JSON.
  std::weak_ptr<WebApplication> weak = app;
  app->router->error_page = [weak](const Request& request, const Response& failure) -> std::optional<Response> {
    auto owner = weak.lock();
    return owner ? error_page_for(*owner, request, failure) : std::nullopt;
  };
  register_routes(*app);
  return app;
}

}  // namespace glants::web
