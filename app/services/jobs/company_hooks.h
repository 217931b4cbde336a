#pragma once
// The company workspace's hooks on job state: the search's and the daily
// record's state, and the company-lead action rows. No-ops for operator jobs (company_hooks.cpp).

#include <functional>

#include "app/models/models.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

class CompanyHooks : public JobPart {
 public:
  using JobPart::JobPart;

  void _sync_company_search_job_state(models::SearchJob& job);
  void _sync_company_daily_job_state(models::SearchJob& job);
  // Queues the company-lead action row's insert (or updated_at refresh on MySQL)
  // for the caller's next commit; nothing for operator jobs.
  void _touch_company_lead_action(models::SearchJob& job, long long lead_id);
  // The same for a lead whose id the commit assigns: `lead_id` is read at the commit.
  void touch_company_lead_action_at_commit(models::SearchJob& job, std::function<long long()> lead_id);
};

}  // namespace glants::services::jobs
