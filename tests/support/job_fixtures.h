#pragma once
// Small builders of jobs, leads and candidates for the job service tests.

#include <memory>
#include <string>

#include "app/database.h"
#include "app/models.h"
#include "app/services/jobs/candidate.h"

namespace glants::testing {

// Stores a queued job and returns its held copy.
std::shared_ptr<models::SearchJob> store_job(db::UnitOfWork& uow, const std::string& name = "Job de prueba",
                                             const std::string& city = "Rosario");

// A candidate with a name (normalized as the builders do) and a city.
jobs::LeadCandidate candidate(const std::string& name, const std::string& city = "Rosario");

}  // namespace glants::testing
