#pragma once
// The runs of saved company searches: the job of one city, the enqueue of a
// run's cities and of every due search (company_execution.cpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/services/jobs/company_types.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

class CompanyRuns : public JobPart {
 public:
  using JobPart::JobPart;

  // Stores the queued job of one city of the search and runs the search hook.
  // Throws models::schemas::SchemaError when the job request fails validation (no job then).
  std::shared_ptr<models::SearchJob> create_job_from_company_search(models::CompanySearchConfig& search,
                                                                    const std::string& city_name);
  // One queued (or reused queued/running) job per pending city of this run; the
  // caller starts them. Serialised per search: in this process by a lock, and on
  // MySQL by the search row's lock for the enqueue's transaction, so two starts
  // at once never give one city two jobs. Throws std::runtime_error
  // "Programacion no encontrada", models::schemas::SchemaError, JobQueueFullError; when
  // it throws after earlier cities got their jobs (those stay queued), `partial`,
  // when given, receives the result of those cities so the caller can start them.
  CompanyEnqueueResult enqueue_company_search(long long search_id, std::optional<int> city_limit = {},
                                              CompanyEnqueueResult* partial = nullptr);
  // Enqueues every due search (the first `search_limit` of them, at least one, when
  // given), in order. A search that fails does not stop the others: its result
  // carries `error` and the jobs of its cities before the failure.
  std::vector<CompanyEnqueueResult> run_due_company_searches(std::optional<int> city_limit = {},
                                                             std::optional<int> search_limit = {});

 private:
  // Validates and adds (without committing) the job of one city of a search.
  std::shared_ptr<models::SearchJob> add_company_job(const models::CompanySearchConfig& search,
                                                     const std::string& city_name);
};

}  // namespace glants::services::jobs
