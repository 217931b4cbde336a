#pragma once
// View models of the job pages: what the home page, the job page and the live
// endpoint hand to templates and scripts, built from rows. Pure functions
// except live_data, which reads through the job service.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/models/models.h"
#include "app/services/jobs/service.h"
#include "app/web/job_form_problems.h"

namespace glants::web {

// Every column of the job as stored but the scan events, the resume state and
// the metadata (the job page gets that as job_meta, without the bridge token),
// plus what the pages show: `status_label`,
// `status_class` (badge), `is_active` (queued or running), `created_text`,
// `keywords` (list of texts), `zone_text`, `has_coordinates`.
nlohmann::ordered_json job_view(const models::SearchJob& job);

// The new-job form's fields from the remembered (or submitted) form, with the
// settings' defaults where a value is missing, the selected and checked flags,
// and, for a refused form, `problems` (each {field_id, message}, in form order)
// and `invalid.<field>` with the message of each refused field.
nlohmann::ordered_json job_form_view(const nlohmann::ordered_json& defaults, const config::Settings& settings,
                                     const std::vector<FieldProblem>& problems);

// The live data of a job, keys in their order: job, metrics, timeline (14 newest
// events, oldest first), leads (16 newest), map_points (250 newest with
// coordinates), scan_centers (the plan for a job with both coordinates).
// Returns the JSON text; `metrics`, when given, receives the live figures.
std::string live_data(services::jobs::SearchJobService& service, const models::SearchJob& job,
                      services::jobs::LiveMetrics* metrics = nullptr);

// What the job page is rendered from.
struct JobPageData {
  const models::SearchJob& job;
  nlohmann::ordered_json duplicate_groups;  // each with `primary_lead` when known
  std::vector<std::string> cities;
  std::vector<std::string> categories;
  services::jobs::LeadFilters filters;
  std::string live;              // live_data of the job, embedded for the page's script
  services::jobs::LiveMetrics metrics;     // its figures
  std::string current_url;      // path and query, the return target of the page's forms
  std::string map_api;          // the map endpoint of the listed leads
};

// The job page's context: job, job_meta, duplicate_groups, cities, categories,
// filters, and the page's own helpers (options with their selected flags, the
// return target, `map_api` and `page_data_json`: the live data, for the page's
// script). The lead list's keys come from lead_list_context.
nlohmann::json job_page_context(const JobPageData& data);

// The live figures of a job (job_live_metrics) as a JSON object, keys in the
// order of the live endpoint: total, new_count, historical_count, approved_count,
// discarded_count, pending_count, with_phone_count, subzones_completed, subzones_total.
nlohmann::ordered_json live_metrics_view(const services::jobs::LiveMetrics& metrics);

// What the "approve every pending lead with a phone" button of a job says
// before it runs: `count`, `button_text` ("Aprobar los 12 pendientes con
// teléfono"), `confirm_text` (naming those that "only new" hides) and `none`.
nlohmann::ordered_json approve_phone_view(const services::jobs::LiveMetrics& metrics);

// "En cola", "En curso", "Completado", "Falló", "Cancelado"; the status itself when unknown.
std::string job_status_label(const std::string& status);
}  // namespace glants::web
