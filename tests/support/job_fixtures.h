#pragma once
// Small builders of jobs, leads and candidates for the job service tests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/database.h"
#include "app/models/models.h"
#include "app/services/jobs/candidate.h"

namespace glants::testing {

// Stores a queued job and returns its held copy.
std::shared_ptr<models::SearchJob> store_job(storage::UnitOfWork& uow, const std::string& name = "Job de prueba",
                                             const std::string& city = "Rosario");

// Stores a queued job ready for a sweep over `keywords`, with enrichment off
// (no website is fetched) unless `read_websites` (both of its flags on);
// returns its id.
long long store_sweep_job(storage::UnitOfWork& uow, const std::vector<std::string>& keywords,
                          std::optional<std::string> city = "Rosario", int max_results = 20,
                          const std::string& name = "Barrido de prueba", bool read_websites = false);

// The columns of a stored lead that the job page and live figure tests vary.
struct LeadFields {
  std::string name = "Lead";
  std::string review_status = "pending";
  std::optional<std::string> phone;  // stored as phone and normalized_phone
  std::optional<std::string> duplicate_scope;
  std::optional<double> latitude, longitude;
  int created_second = 0;  // created_at is a fixed instant plus this many seconds
};
// Stores a lead of the job and returns its id.
long long store_lead(storage::UnitOfWork& uow, long long job_id, const LeadFields& fields);

// A candidate with a name (normalized as the builders do) and a city.
services::jobs::LeadCandidate candidate(const std::string& name, const std::string& city = "Rosario");

}  // namespace glants::testing
