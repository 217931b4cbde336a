#pragma once
// Small builders of jobs, leads and candidates for the job service tests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/database.h"
#include "app/models.h"
#include "app/services/jobs/candidate.h"

namespace glants::testing {

// Stores a queued job and returns its held copy.
std::shared_ptr<models::SearchJob> store_job(db::UnitOfWork& uow, const std::string& name = "Job de prueba",
                                             const std::string& city = "Rosario");

// Stores a queued job ready for a sweep over `keywords`, with enrichment off
// (no website is fetched); returns its id.
long long store_sweep_job(db::UnitOfWork& uow, const std::vector<std::string>& keywords,
                          std::optional<std::string> city = "Rosario", int max_results = 20,
                          const std::string& name = "Barrido de prueba");

// A candidate with a name (normalized as the builders do) and a city.
jobs::LeadCandidate candidate(const std::string& name, const std::string& city = "Rosario");

}  // namespace glants::testing
