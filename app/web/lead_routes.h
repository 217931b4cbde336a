#pragma once
// Route groups of the lead pages, the taxonomy page and the exports, each
// registered by register_routes at its place in the route table.

#include "app/services/jobs/service.h"
#include "app/web/app.h"

namespace glants::web {

// GET /leads and POST /leads/approve-phone.
void register_lead_index_routes(WebApplication& app);
// The lead page, the review form, the quick review, its JSON twin and the group merge.
void register_lead_routes(WebApplication& app);
// GET /taxonomy.
void register_taxonomy_page_route(WebApplication& app);
// POST /taxonomy and POST /taxonomy/{alias_id}/delete.
void register_taxonomy_change_routes(WebApplication& app);
// GET /jobs/{job_id}/export.csv and its spreadsheet twin /jobs/{job_id}/export.xlsx.
void register_export_routes(WebApplication& app);

// The text filters of the lead lists from the query string; an absent or empty
// parameter is no filter (only_new is left to the caller).
services::jobs::LeadFilters lead_filters_from_query(const Request& request);

}  // namespace glants::web
