#pragma once
// Company login and ownership: the administrator check against the CRM's
// users and whether a job or lead belongs to a company (company_auth.cpp).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/services/jobs/company_types.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

class CompanyAuth : public JobPart {
 public:
  using JobPart::JobPart;

  // The session payload of a company administrator (rank 90 or more) whose
  // trimmed password matches; absent for any failed check. Throws
  // CrmTablesMissing when the database has no CRM user tables.
  std::optional<TextPairs> authenticate_company_admin(const std::string& email, const std::string& password);
  // True while the CRM user `user_id` exists, holds the admin rank and belongs
  // to `empresa_id` (false without the CRM tables). Database failures pass on.
  bool company_admin_still_holds(const std::string& user_id, const std::string& empresa_id);
  // Company id -> company name from the CRM's companies; empty without CRM tables.
  std::map<std::string, std::string> company_names_map(const std::vector<std::string>& company_ids);
  bool job_belongs_to_empresa(const models::SearchJob* job, const std::string& empresa_id);
  // The job or lead when it belongs to the company, else null.
  std::shared_ptr<models::SearchJob> get_company_job(long long job_id, const std::string& empresa_id);
  bool lead_belongs_to_empresa(const models::Lead* lead, const std::string& empresa_id);
  std::shared_ptr<models::Lead> get_company_lead(long long lead_id, const std::string& empresa_id);
};

}  // namespace glants::services::jobs
