#pragma once
// The company workspace in bridge mode: the dashboard cards that the CRM sends
// over the remote bridge, their totals, and the items of the status endpoint.
// Pure functions over JSON, except fetch_bridge_cards (one bridge call).

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace glants::config {
struct Settings;
}

namespace glants::web {

// The CRM's cards, each normalized (services::remote_bridge::normalize_bridge_card), in
// the CRM's order, from the bridge of `settings`. Throws
// services::remote_bridge::RemoteBridgeError.
nlohmann::ordered_json fetch_bridge_cards(const config::Settings& settings, const std::string& token);

// A JSON value as an integer: numbers (truncated) and numeric texts; 0 otherwise.
long long json_integer(const nlohmann::ordered_json& value);

// The dashboard totals over the cards' summaries (absent values count as 0):
// search_count, running_jobs, queued_jobs, pending_cities, new_found,
// raw_found, duplicate_hits.
nlohmann::ordered_json bridge_dashboard_totals(const nlohmann::ordered_json& cards);

// One item of GET /api/empresa/status from a normalized card: id,
// last_run_status, last_job_id from its search; the counts and the insight from
// its summary; latest_job as the CRM sent it (null when absent).
nlohmann::ordered_json bridge_status_item(const nlohmann::ordered_json& card);

// A normalized card as the dashboard page shows it: the CRM's keys plus the
// display fields the page reads (labels, percentages, flags), `can_start`, and
// `latest_job` null when the CRM sent none.
nlohmann::json bridge_card_view(const nlohmann::ordered_json& card);

// Whether a start button fits the card: the CRM's own `can_start` when it sent
// one, else an active search with remaining cities and no running or queued job.
bool bridge_card_can_start(const nlohmann::ordered_json& card);

}  // namespace glants::web
