#pragma once
// The summary and overview of a saved company search and its insight text (company_summary.cpp).

#include <string>

#include "app/models/models.h"
#include "app/services/jobs/company_types.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

// The sentence that tells the company how the search is doing.
std::string company_search_insight(const CompanySearchSummary& summary);

class CompanySummary : public JobPart {
 public:
  using JobPart::JobPart;

  CompanySearchSummary company_search_summary(const models::CompanySearchConfig& search);
  CompanySearchOverview company_search_overview(const models::CompanySearchConfig& search);
};

}  // namespace glants::services::jobs
