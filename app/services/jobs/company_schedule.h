#pragma once
// The schedule of a saved company search: whether it is due, its next run, its
// time of day, the cities one run may take and the shape of its jobs. Times are
// the local wall clock; `now`/`base` default to local now. Pure: no database.

#include <optional>

#include "app/models/models.h"
#include "app/services/jobs/company_types.h"

namespace glants::services::jobs {

bool is_company_search_due(const models::CompanySearchConfig& search, std::optional<storage::DateTime> now = {});
std::optional<storage::DateTime> next_company_search_run(const models::CompanySearchConfig& search,
                                                    std::optional<storage::DateTime> base = {});
// The schedule's time of day as next_company_search_run reads it, "HH:MM" ("09:00"
// for an empty or unreadable value such as "14:30:00").
std::string company_search_time_of_day(const models::CompanySearchConfig& search);
// Cities one run may take; absent when there are no cities.
std::optional<int> resolve_company_search_city_limit(const models::CompanySearchConfig& search, int total_cities,
                                                     std::optional<int> requested);
// The radius, maximum and time of day of the search's jobs, and why it cannot start (company_execution.cpp).
CompanySearchRunShape company_search_run_shape(const models::CompanySearchConfig& search);

}  // namespace glants::services::jobs
