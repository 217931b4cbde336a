#include "app/web/company_bridge.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "app/config.h"
#include "app/services/remote_bridge.h"
#include "app/util/json_text.h"

namespace glants::web {
namespace {

using nlohmann::ordered_json;

const ordered_json& member(const ordered_json& object, const char* key) {
  static const ordered_json missing;
  if (!object.is_object()) return missing;
  auto found = object.find(key);
  return found == object.end() ? missing : *found;
}

long long integer_of(const ordered_json& object, const char* key) { return json_integer(member(object, key)); }

}  // namespace

ordered_json fetch_bridge_cards(const std::string& token) {
  ordered_json reply = remote_bridge::_bridge_client(config::get_settings()).dashboard(token);
  ordered_json cards = ordered_json::array();
  const ordered_json& sent = member(reply, "search_cards");
  if (sent.is_array()) {
    for (const auto& card : sent) cards.push_back(remote_bridge::_normalize_bridge_card(card));
  }
  return cards;
}

long long json_integer(const ordered_json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    return std::isfinite(number) ? static_cast<long long>(number) : 0;
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    try {
      size_t used = 0;
      long long number = std::stoll(value.get<std::string>(), &used);
      return used == value.get<std::string>().size() ? number : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

ordered_json bridge_dashboard_totals(const ordered_json& cards) {
  long long running = 0, queued = 0, pending = 0, fresh = 0, raw = 0, duplicates = 0;
  for (const auto& card : cards) {
    const ordered_json& summary = member(card, "summary");
    running += integer_of(summary, "running_count");
    queued += integer_of(summary, "queued_count");
    pending += integer_of(summary, "city_remaining_count");
    fresh += integer_of(summary, "total_new_found");
    raw += integer_of(summary, "total_raw_found");
    duplicates += integer_of(summary, "total_duplicate_hits");
  }
  return {{"search_count", cards.size()}, {"running_jobs", running},  {"queued_jobs", queued},
          {"pending_cities", pending},     {"new_found", fresh},      {"raw_found", raw},
          {"duplicate_hits", duplicates}};
}

ordered_json bridge_status_item(const ordered_json& card) {
  const ordered_json& search = member(card, "search");
  const ordered_json& summary = member(card, "summary");
  const ordered_json& latest = member(card, "latest_job");
  return {{"id", integer_of(search, "id")},
          {"last_run_status", util::json_value_text(member(search, "last_run_status"))},
          {"last_job_id", integer_of(search, "last_job_id")},
          {"city_remaining_count", integer_of(summary, "city_remaining_count")},
          {"total_raw_found", integer_of(summary, "total_raw_found")},
          {"total_new_found", integer_of(summary, "total_new_found")},
          {"total_duplicate_hits", integer_of(summary, "total_duplicate_hits")},
          {"insight", util::json_value_text(member(summary, "insight"))},
          {"latest_job", latest},
          {"can_start", bridge_card_can_start(card)},
          {"running_count", integer_of(summary, "running_count")},
          {"queued_count", integer_of(summary, "queued_count")}};
}

bool bridge_card_can_start(const ordered_json& card) {
  const ordered_json& sent = member(card, "can_start");
  if (!sent.is_null()) return util::json_truthy(sent);
  const ordered_json& search = member(card, "search");
  const ordered_json& summary = member(card, "summary");
  return integer_of(search, "activo") == 1 && integer_of(summary, "city_remaining_count") > 0 &&
         integer_of(summary, "running_count") == 0 && integer_of(summary, "queued_count") == 0;
}

}  // namespace glants::web
