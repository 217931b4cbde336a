// The route table of the system, registered in order.
#include <nlohmann/json.hpp>

#include "app/web/app.h"

namespace glants::web {

void register_routes(WebApplication& app) {
  register_home_route(app);
  register_company_routes(app);
  // (the lead list and taxonomy page routes come here, before the scheduled ones)
  register_scheduled_routes(app);
  register_job_routes(app);
  register_job_action_routes(app);
}

}  // namespace glants::web
