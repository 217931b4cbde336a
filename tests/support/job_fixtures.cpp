#include "tests/support/job_fixtures.h"

#include "app/services/normalization.h"

namespace glants::testing {

std::shared_ptr<models::SearchJob> store_job(db::UnitOfWork& uow, const std::string& name, const std::string& city) {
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

jobs::LeadCandidate candidate(const std::string& name, const std::string& city) {
  jobs::LeadCandidate c;
  c.source_keyword = "bar";
  c.name = name;
  c.normalized_name = normalization::normalize_text(name);
  c.city = city;
  c.matched_keywords_json = {"bar"};
  c.score = 40;
  return c;
}

}  // namespace glants::testing
