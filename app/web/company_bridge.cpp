#include "app/web/company_bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/config/config.h"
#include "app/services/remote_bridge.h"
#include "app/util/json_text.h"
#include "app/web/company_views.h"
#include "app/web/job_views.h"
#include "app/models/enums/job_status.h"

namespace glants::web {
namespace {

using nlohmann::ordered_json;

// Returns a reference into `object`, or to one shared null value when `object` is not an object or
// lacks the key, so lookups can be chained without checks. The reference lives only as long as the
// JSON it came from; do not keep one taken from a temporary.
const ordered_json& member(const ordered_json& object, const char* key) {
  static const ordered_json missing;
  if (!object.is_object()) return missing;
  auto found = object.find(key);
  return found == object.end() ? missing : *found;
}

long long integer_of(const ordered_json& object, const char* key) { return json_integer(member(object, key)); }

std::string text_of(const ordered_json& object, const char* key) {
  return util::json_value_text(member(object, key));
}

// Folds an empty text into nullopt, so the record has a single form for "no value".
std::optional<std::string> optional_text_of(const ordered_json& object, const char* key) {
  std::string value = text_of(object, key);
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// The CRM's search read into the local record, so its labels read as those of
// a local search.
models::CompanySearchConfig search_record(const ordered_json& search) {
  models::CompanySearchConfig record;
  record.id = integer_of(search, "id");
  record.empresa_id = text_of(search, "empresa_id");
  record.nombre = text_of(search, "nombre");
  record.provincia = text_of(search, "provincia");
  record.frecuencia = text_of(search, "frecuencia");
  record.dia_semana = optional_text_of(search, "dia_semana");
  record.hora_programada = optional_text_of(search, "hora_programada");
  // A null or absent radius leaves the record's own default in place; integer_of alone would turn
  // it into 0. The result limit below follows the same rule.
  if (!member(search, "radio_metros").is_null()) record.radio_metros = static_cast<int>(integer_of(search, "radio_metros"));
  if (!member(search, "max_resultados_keyword").is_null()) {
    record.max_resultados_keyword = static_cast<int>(integer_of(search, "max_resultados_keyword"));
  }
  record.solo_nuevos = util::json_truthy(member(search, "solo_nuevos")) ? 1 : 0;
  record.activo = static_cast<int>(integer_of(search, "activo"));
  // Zero stands for "no job": json_integer gives 0 for a null, absent or unreadable id, and the
  // record's field is then left untouched.
  if (long long job = integer_of(search, "last_job_id")) record.last_job_id = job;
  record.last_run_status = optional_text_of(search, "last_run_status");
  record.last_run_city = optional_text_of(search, "last_run_city");
  return record;
}

nlohmann::json plain(const ordered_json& value) { return nlohmann::json(value); }

}  // namespace

ordered_json fetch_bridge_cards(const config::Settings& settings, const std::string& token) {
  ordered_json reply = services::remote_bridge::bridge_client(settings).dashboard(token);
  ordered_json cards = ordered_json::array();
  const ordered_json& sent = member(reply, "search_cards");
  if (sent.is_array()) {
    for (const auto& card : sent) cards.push_back(services::remote_bridge::normalize_bridge_card(card));
  }
  return cards;
}

long long json_integer(const ordered_json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    // The cast drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. NaN and infinity
    // have no integer value and are filtered out first.
    return std::isfinite(number) ? static_cast<long long>(number) : 0;
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    try {
      size_t used = 0;
      long long number = std::stoll(value.get<std::string>(), &used);
      // stoll stops at the first character it cannot use, so `used` must reach the end of the
      // text: "42" gives 42, while "42 km" and "4.5" give 0. Text without digits or beyond the
      // range of long long makes stoll throw, and the handler gives 0 as well.
      return used == value.get<std::string>().size() ? number : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// A card without a summary adds nothing to the sums but still counts in search_count, which is the
// number of cards.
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

// can_start is computed by the same function that bridge_card_view uses, so the status item and
// the page agree on the button.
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

nlohmann::json bridge_card_view(const ordered_json& card) {
  nlohmann::json view = plain(card);
  const ordered_json& search = member(card, "search");
  const nlohmann::json labels = search_view(search_record(search));
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (!search.contains(it.key()) || it.key() == "solo_nuevos") view["search"][it.key()] = it.value();
  }
  view["search"]["is_paused"] = integer_of(search, "activo") != 1;
  // The CRM's card says whether it can start (can_start); no reason of ours beside it.
  view["search"]["start_problem"] = nullptr;

  const ordered_json& summary = member(card, "summary");
  long long total = integer_of(summary, "city_total_count");
  long long done = integer_of(summary, "city_completed_count");
  // The counts the page prints read 0 when the CRM left them out.
  for (const char* key : {"city_total_count", "city_completed_count", "city_remaining_count", "total_new_found",
                          "total_raw_found", "total_duplicate_hits", "running_count", "queued_count"}) {
    view["summary"][key] = integer_of(summary, key);
  }
  view["summary"]["has_remaining_cities"] = integer_of(summary, "city_remaining_count") > 0;
  view["summary"]["city_progress_percent"] = total > 0 ? std::min(100LL, done * 100 / total) : 0;
  add_city_progress_texts(view["summary"], done, total, integer_of(summary, "city_remaining_count"));

  const ordered_json& overview = member(card, "overview");
  std::string preview;
  if (member(overview, "city_preview").is_array()) {
    for (const auto& city : member(overview, "city_preview")) {
      preview += (preview.empty() ? "" : ", ") + util::json_value_text(city);
    }
  }
  view["overview"]["city_preview_text"] = preview;
  view["overview"]["has_extra_cities"] = integer_of(overview, "city_extra_count") > 0;

  const ordered_json& latest = member(card, "latest_job");
  if (latest.is_object()) {
    std::string status = text_of(latest, "status");
    view["latest_job"]["status_label"] = job_status_label(status);
    view["latest_job"]["is_active"] = models::enums::is_active(status);
  } else {
    view["latest_job"] = nullptr;
  }
  view["can_start"] = bridge_card_can_start(card);
  return view;
}

// An explicit false from the CRM is final; only a null or absent value falls through to the
// counts. For example, an active search with 3 cities left and one queued job gives false.
bool bridge_card_can_start(const ordered_json& card) {
  const ordered_json& sent = member(card, "can_start");
  if (!sent.is_null()) return util::json_truthy(sent);
  const ordered_json& search = member(card, "search");
  const ordered_json& summary = member(card, "summary");
  return integer_of(search, "activo") == 1 && integer_of(summary, "city_remaining_count") > 0 &&
         integer_of(summary, "running_count") == 0 && integer_of(summary, "queued_count") == 0;
}

}  // namespace glants::web
