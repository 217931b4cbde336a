// The company workspace routes: login and logout of a company administrator.
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/database.h"
#include "app/services/jobs/service.h"
#include "app/services/remote_bridge.h"
#include "app/web/app.h"
#include "app/web/company_session.h"
#include "app/web/forms.h"

namespace glants::web {
namespace {

constexpr const char* kLoginFailed = "No pude validar ese usuario o no tiene rango admin.";
constexpr const char* kBridgeLoginFailed = "No pude validar ese usuario en el puente seguro.";

Response login_page(const WebApplication& app, const Request& request, const std::string& error,
                    const std::string& email, int status) {
  nlohmann::json context = {{"page_title", "Ingreso de empresas"}, {"email", email}, {"company_page", true}};
  // The layout shows its error slot only for a present value.
  context["error"] = error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error);
  return app.render(request, "enterprise_login.html", context, status);
}

Response enterprise_login(const WebApplication& app, Request& request) {
  if (_company_session(request)) return Response::redirect("/empresa");
  return login_page(app, request, "", "", 200);
}

// The CRM checks the e-mail and password, exactly as typed, over the bridge.
// The token of its reply goes into the cookie sealed.
Response bridge_login(const WebApplication& app, const Request& request, const std::string& email,
                      const std::string& password) {
  nlohmann::ordered_json reply;
  try {
    reply = remote_bridge::_bridge_client(config::get_settings()).authenticate(email, password);
  } catch (const remote_bridge::RemoteBridgeError& error) {
    return login_page(app, request, error.what(), email, 401);
  }
  auto payload = bridge_login_session(reply);
  if (!payload) return login_page(app, request, kBridgeLoginFailed, email, 401);
  for (auto& [key, value] : *payload) {
    if (key == "bridge_token" && !value.empty()) value = remote_bridge::seal_bridge_token(value);
  }
  Response response = Response::redirect("/empresa");
  _set_company_session(response, *payload);
  return response;
}

Response enterprise_login_post(const WebApplication& app, Request& request) {
  FormFields fields(request);
  std::string email = fields.required("email");
  std::string password = fields.required("password");
  fields.validate();
  if (_bridge_mode()) return bridge_login(app, request, email, password);
  std::optional<jobs::TextPairs> payload;
  try {
    auto uow = db::SessionLocal();
    jobs::SearchJobService service(*uow);
    payload = service.authenticate_company_admin(email, password);
  } catch (const jobs::CrmTablesMissing& missing) {
    return login_page(app, request, missing.what(), email, 401);
  }
  if (!payload) return login_page(app, request, kLoginFailed, email, 401);
  Response response = Response::redirect("/empresa");
  _set_company_session(response, *payload);
  return response;
}

Response enterprise_logout(Request&) {
  Response response = Response::redirect("/empresa/login");
  _clear_company_session(response);
  return response;
}

}  // namespace

void register_company_routes(WebApplication& app) {
  const WebApplication* self = &app;
  app.router->add("GET", "/empresa/login", "enterprise_login",
                  [self](Request& request) { return enterprise_login(*self, request); });
  app.router->add("POST", "/empresa/login", "enterprise_login_post",
                  [self](Request& request) { return enterprise_login_post(*self, request); });
  app.router->add("POST", "/empresa/logout", "enterprise_logout", enterprise_logout);
}

}  // namespace glants::web
