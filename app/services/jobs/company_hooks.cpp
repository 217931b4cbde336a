// The company workspace's hooks on job state. Operator jobs (no company id, no
// company search, no bridge entry) are never touched by them. The upload of a
// finished bridge job is in bridge_sync.cpp.
#include "app/services/jobs/service.h"

namespace glants::jobs {

void SearchJobService::_sync_company_search_job_state(models::SearchJob&) {}

void SearchJobService::_sync_company_daily_job_state(models::SearchJob&) {}

void SearchJobService::_touch_company_lead_action(models::SearchJob&, long long) {}

}  // namespace glants::jobs
