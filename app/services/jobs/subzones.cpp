// The sub-zone keys of a job's stored scan events and resume state.
#include "app/services/jobs/subzones.h"

#include <nlohmann/json.hpp>

#include "app/models/models.h"
#include "app/util/json_text.h"

namespace glants::services::jobs {

std::set<std::string> completed_subzone_keys(const models::SearchJob& job) {
  std::set<std::string> keys;
  auto events = util::parse_json(job.scan_events_json);
  if (!events || !events->is_array()) return keys;
  auto text_of = [](const nlohmann::json& event, const char* key) {
    auto found = event.find(key);
    return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  for (const auto& event : *events) {
    if (!event.is_object() || text_of(event, "type") != "subzona_fin") continue;
    keys.insert(text_of(event, "keyword") + "|" + text_of(event, "label"));
  }
  return keys;
}

std::string interrupted_subzone_key(const models::SearchJob& job) {
  if (!job.resume_state_json) return {};
  auto state = util::parse_json(*job.resume_state_json);
  if (!state || !state->is_object()) return {};
  auto text_of = [&](const char* key) {
    auto found = state->find(key);
    return found != state->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (text_of("phase") != "searching" || text_of("keyword").empty()) return {};
  return text_of("keyword") + "|" + text_of("center_label");
}

}  // namespace glants::services::jobs
