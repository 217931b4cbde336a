#pragma once
// The home page's data: the remembered job form and the counts above the job list (home.cpp).

#include <nlohmann/json_fwd.hpp>

#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

// The counts at the top of the home page.
struct HomeCounts {
  long long jobs = 0;
  long long pending = 0;  // leads of all jobs by review_status
  long long approved = 0;
  long long discarded = 0;
  long long scheduled = 0;  // saved company searches, active or not
};

class HomeSummary : public JobPart {
 public:
  using JobPart::JobPart;

  // The remembered job form (setting "demo_search_preferences"), or an empty
  // object when there is none or its value is null or empty.
  nlohmann::ordered_json get_demo_preferences();
  // Inserts or replaces the remembered job form and commits (commit retry).
  void save_demo_preferences(const nlohmann::ordered_json& preferences);
  // Read with the read retry.
  HomeCounts home_counts();
};

}  // namespace glants::services::jobs
