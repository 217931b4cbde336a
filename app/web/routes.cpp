// The route table of the system, registered in order.
#include <nlohmann/json.hpp>

#include "app/web/app.h"

namespace glants::web {

void register_routes(WebApplication& app) {
  const WebApplication* self = &app;
  app.router->add("GET", "/", "home", [self](Request& request) {
    return self->render(request, "home.html", {{"page_title", "Inicio"}});
  });
  register_company_routes(app);
  register_job_routes(app);
}

}  // namespace glants::web
