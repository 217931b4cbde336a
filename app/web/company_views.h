#pragma once
// View models of the company workspace and the scheduled-search pages: the
// records of searches, jobs, leads, summaries and overviews as the templates
// and the JSON endpoints read them. Pure functions.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/services/jobs/service.h"

namespace glants::web {

// "YYYY-MM-DD HH:MM:SS" of a stored local time, "" when absent.
std::string local_time_text(const std::optional<storage::DateTime>& value);

// A saved search for the pages: its fields plus paused/frequency labels; the
// schedule, radius and result cap as its runs use them, and `start_problem`
// (null, or why a run cannot start).
nlohmann::json search_view(const models::CompanySearchConfig& search);
// The sentence under the company job page's "Leads (44)": what the list counts
// (stored leads under the filters) against the tile "Nuevos" (the businesses the
// sources brought, counted like the sweep's messages).
std::string company_leads_note(long long listed, long long found_new, bool only_new);

// A card's city progress in words, into its summary view: `city_covered_text`
// ("1 de 4 ciudades cubiertas", "0 de 1 ciudad cubierta") and `city_remaining_text` ("1 pendiente").
void add_city_progress_texts(nlohmann::json& summary, long long completed, long long total, long long remaining);

// A job for the company pages: the job pages' view (job_views.h) with the city
// of a company job (`source_city`, else `city`) and `cancel_requested` as a flag.
nlohmann::json company_job_view(const models::SearchJob& job);
// The counts of a search's summary and its insight sentence, in the order of the
// scheduled status endpoint: job_count, the five status counts, the three city
// counts, total_raw_found, total_new_found, total_duplicate_hits,
// empty_completed_count, insight.
nlohmann::ordered_json summary_counts_json(const services::jobs::CompanySearchSummary& summary);
// The summary for the pages: summary_counts_json plus has_remaining_cities,
// city_progress_percent, jobs_with_hits_count and latest_job (company_job_view or null).
nlohmann::json summary_view(const services::jobs::CompanySearchSummary& summary);
nlohmann::json overview_view(const services::jobs::CompanySearchOverview& overview);

// The jobs of a search for its card, in the given order: id, source_city,
// status, status_label and the three totals.
nlohmann::json search_jobs_view(const std::vector<std::shared_ptr<models::SearchJob>>& jobs);

// The short job object of the status endpoints: id, status, progress_percent,
// progress_message, total_raw, total_processed, total_duplicates.
nlohmann::ordered_json job_status_json(const models::SearchJob& job);

}  // namespace glants::web
