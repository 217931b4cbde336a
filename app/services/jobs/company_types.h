#pragma once
// Plain records of the company workspace's job-service operations: the local
// login payload, the search summary and overview, and the enqueue result.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/models/models.h"

namespace glants::services::jobs {

// Text keys and values in their order (the company session payload).
using TextPairs = std::vector<std::pair<std::string, std::string>>;

// The CRM's user and company tables are not in this database (the local
// SQLite file): company logins and names cannot be read here.
class CrmTablesMissing : public std::runtime_error {
 public:
  CrmTablesMissing() : std::runtime_error("El acceso de empresas necesita la base de datos del CRM o el puente seguro.") {}
};

// Counts and sums over the jobs of one company search, its city progress and
// the sentence that describes it.
struct CompanySearchSummary {
  long long job_count = 0;
  long long running_count = 0;
  long long queued_count = 0;
  long long completed_count = 0;
  long long failed_count = 0;
  long long canceled_count = 0;
  long long city_total_count = 0;
  long long city_completed_count = 0;
  long long city_remaining_count = 0;
  long long total_raw_found = 0;
  long long total_new_found = 0;
  long long total_duplicate_hits = 0;
  long long empty_completed_count = 0;
  long long jobs_with_hits_count = 0;
  std::shared_ptr<models::SearchJob> latest_job;  // null when the search has no job
  std::string insight;
};

// A preview of a search's city list and its last state.
struct CompanySearchOverview {
  long long city_count = 0;
  std::vector<std::string> city_preview;  // the first 8 cities
  long long city_extra_count = 0;
  std::string last_status;  // last_run_status, else "due" or "idle"
  bool has_recent_job = false;
};

// What the jobs of a company search run with, as its cards show it: the radius
// and result cap after their clamps, the time of day its schedule understands,
// and why a run cannot start (the job request a city would get fails
// validation), empty when it can.
struct CompanySearchRunShape {
  int radius_meters = 0;
  int max_results_per_keyword = 0;
  std::string time_of_day;  // "HH:MM"
  std::string start_problem;
};

// What one enqueue of a company search did.
struct CompanyEnqueueResult {
  long long search_id = 0;
  std::string search_name;
  long long jobs_created = 0;  // the jobs in job_ids, reused ones included
  std::vector<std::string> cities;
  long long requested_city_limit = 0;
  long long effective_city_limit = 0;
  std::string city_limit_mode = "auto";  // "manual" when a limit was requested
  std::vector<long long> job_ids;
  std::vector<long long> created_job_ids;  // the jobs of job_ids this call created
  // The jobs of job_ids a worker should start: the created ones and the reused
  // ones still "queued" (a running one is already being swept).
  std::vector<long long> queued_job_ids;
  std::optional<std::string> next_run_at;  // "YYYY-MM-DD HH:MM:SS" local
  // Set by run_due_company_searches when this search failed (a later city's
  // job request refused, the queue full ...): the message; job_ids then hold
  // the jobs of the cities before the failure.
  std::optional<std::string> error;
};

}  // namespace glants::services::jobs
