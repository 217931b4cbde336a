// The route table of the system, registered in order.
#include <nlohmann/json.hpp>

#include "app/web/app.h"
#include "app/web/lead_routes.h"

namespace glants::web {

void register_routes(WebApplication& app) {
  register_home_route(app);
  register_company_routes(app);
  register_lead_index_routes(app);
  register_taxonomy_page_route(app);
  register_taxonomy_change_routes(app);
  register_scheduled_routes(app);
  register_job_routes(app);
  register_lead_routes(app);
  register_job_action_routes(app);
  register_export_routes(app);
}

}  // namespace glants::web
