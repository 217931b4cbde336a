#include "tests/support/job_fixtures.h"

#include <nlohmann/json.hpp>

#include "app/services/normalization.h"
#include "app/util/json_text.h"

namespace glants::testing {

std::shared_ptr<models::SearchJob> store_job(storage::UnitOfWork& uow, const std::string& name,
                                             const std::string& city) {
  models::SearchJob job;
  job.name = name;
  job.city = city;
  job.keywords_json = R"(["bar"])";
  job.total_keywords = 1;
  job.resume_state_json = "{}";
  auto held = uow.add(job);
  uow.commit();
  return held;
}

long long store_sweep_job(storage::UnitOfWork& uow, const std::vector<std::string>& keywords,
                          std::optional<std::string> city, int max_results, const std::string& name,
                          bool read_websites) {
  models::SearchJob job;
  job.name = name;
  job.city = std::move(city);
  job.keywords_json = util::to_storage_json(nlohmann::json(keywords));
  job.total_keywords = static_cast<int>(keywords.size());
  job.max_results_per_keyword = max_results;
  job.search_emails = read_websites ? 1 : 0;
  job.search_socials = read_websites ? 1 : 0;
  job.progress_message = "En cola";
  job.resume_state_json = "{}";
  auto held = uow.add(job);
  uow.commit();
  return held->id;
}

long long store_lead(storage::UnitOfWork& uow, long long job_id, const LeadFields& fields) {
  models::Lead lead;
  lead.job_id = job_id;
  lead.name = fields.name;
  lead.normalized_name = services::normalization::normalize_text(fields.name);
  lead.source_keyword = "bar";
  lead.review_status = fields.review_status;
  lead.phone = fields.phone;
  lead.normalized_phone = fields.phone;
  lead.duplicate_scope = fields.duplicate_scope;
  lead.latitude = fields.latitude;
  lead.longitude = fields.longitude;
  lead.created_at = storage::DateTime{std::chrono::seconds{1700000000 + fields.created_second}};
  auto held = uow.add(lead);
  uow.commit();
  return held->id;
}

services::jobs::LeadCandidate candidate(const std::string& name, const std::string& city) {
  services::jobs::LeadCandidate c;
  c.source_keyword = "bar";
  c.name = name;
  c.normalized_name = services::normalization::normalize_text(name);
  c.city = city;
  c.matched_keywords_json = {"bar"};
  c.score = 40;
  return c;
}

}  // namespace glants::testing
