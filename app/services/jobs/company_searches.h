#pragma once
// Saved company searches: listing and lookup, the local copy of a search the
// bridge sent, the city list with its covered and pending cities and the due
// list (company_searches.cpp).

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/services/jobs/company_schedule.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

class CompanySearches : public JobPart {
 public:
  using JobPart::JobPart;

  // Ordered by activo, then updated_at, then id, all descending.
  std::vector<std::shared_ptr<models::CompanySearchConfig>> list_company_searches(bool active_only = false);
  std::vector<std::shared_ptr<models::CompanySearchConfig>> list_company_searches_for_empresa(
      const std::string& empresa_id, bool active_only = false);
  std::shared_ptr<models::CompanySearchConfig> get_company_search(long long search_id);
  std::shared_ptr<models::CompanySearchConfig> get_company_search_for_empresa(long long search_id,
                                                                              const std::string& empresa_id);
  // Newest first; at most `limit` when given.
  std::vector<std::shared_ptr<models::SearchJob>> list_jobs_for_company_search(long long search_id,
                                                                               std::optional<int> limit = {});
  // Stores the local copy of a search the bridge sent. Throws std::runtime_error
  // "Programacion remota invalida" or "La programacion no pertenece a esta empresa".
  std::shared_ptr<models::CompanySearchConfig> upsert_bridge_company_search(const std::string& empresa_id,
                                                                            const nlohmann::json& payload);
  // Distinct cities (by city key) in list order, first written form kept.
  std::vector<std::string> expand_company_search_cities(const models::CompanySearchConfig& search);
  std::set<std::string> covered_company_search_city_keys(const models::CompanySearchConfig& search);
  std::vector<std::string> pending_company_search_cities(const models::CompanySearchConfig& search);
  // The active searches that are due, or whose last run left cities with nothing running or queued.
  std::vector<std::shared_ptr<models::CompanySearchConfig>> due_company_searches(
      std::optional<storage::DateTime> now = {});
};

}  // namespace glants::services::jobs
