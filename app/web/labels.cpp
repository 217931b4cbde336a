#include "app/web/labels.h"

#include <nlohmann/json.hpp>

#include "app/models/enums/job_status.h"
#include "app/models/enums/review_status.h"
#include "app/web/job_views.h"
#include "app/web/lead_views.h"

namespace glants::web {
namespace {

struct Label {
  std::string_view code;
  std::string_view words;
};

// The default groups of the taxonomy are stored without accents or capitals.
constexpr Label kCategoryGroups[] = {
    {"odontologia", "Odontología"}, {"gastronomia", "Gastronomía"}, {"salud", "Salud"},
    {"fitness", "Fitness"},         {"belleza", "Belleza"},         {"automotor", "Automotor"},
    {"inmobiliario", "Inmobiliario"},
};

constexpr Label kSources[] = {
    {"pa_listing", "Páginas Amarillas"},
    {"osm_listing", "OpenStreetMap"},
    {"google_maps_web", "Google Maps"},
};

constexpr Label kProfileLinks[] = {
    {"pa_listing", "Ficha en Páginas Amarillas"},
    {"osm_listing", "Ver en OpenStreetMap"},
    {"google_maps_web", "Google Maps"},
};

constexpr Label kBusinessStatuses[] = {
    {"OPERATIONAL", "Abierto"},
    {"CLOSED_TEMPORARILY", "Cerrado temporalmente"},
    {"CLOSED_PERMANENTLY", "Cerrado definitivamente"},
};

constexpr Label kDuplicateReasons[] = {
    {"historical_place_id", "Mismo lugar de Google Maps que un lead del banco"},
    {"historical_phone", "Mismo teléfono que un lead del banco"},
    {"historical_domain", "Mismo sitio web que un lead del banco"},
    {"historical_name_city_category", "Mismo nombre, ciudad y categoría que un lead del banco"},
    {"historical_name_city", "Mismo nombre y ciudad que un lead del banco"},
    {"initial_dedupe", "Primera vez que aparece en el banco"},
};

template <size_t N>
const std::string_view* find(const Label (&table)[N], std::string_view code) {
  for (const auto& label : table) {
    if (label.code == code) return &label.words;
  }
  return nullptr;
}

template <size_t N>
std::string label_or(const Label (&table)[N], std::string_view code, std::string_view fallback) {
  const std::string_view* words = find(table, code);
  return std::string(words ? *words : fallback);
}

template <size_t N>
nlohmann::json table_json(const Label (&table)[N]) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& label : table) out[std::string(label.code)] = std::string(label.words);
  return out;
}

}  // namespace

std::string category_group_label(std::string_view group) {
  // A group added on the taxonomy page shows as it was stored: no guess at its accents.
  return label_or(kCategoryGroups, group, group);
}

nlohmann::json category_group_choices(const std::vector<std::string>& groups) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& group : groups) list.push_back({{"value", group}, {"label", category_group_label(group)}});
  return list;
}

std::string source_label(std::string_view primary_type) { return label_or(kSources, primary_type, primary_type); }

std::string profile_link_label(std::string_view primary_type) {
  return label_or(kProfileLinks, primary_type, "Ficha de origen");
}

std::string business_status_label(std::string_view status) {
  return label_or(kBusinessStatuses, status, status);
}

std::string duplicate_reason_label(std::string_view reason) {
  return label_or(kDuplicateReasons, reason, reason);
}

std::string duplicate_scope_label(std::string_view scope) {
  return scope == "historical" ? "Ya estaba en el banco" : std::string(scope);
}

std::string counted(long long count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

const std::string& labels_json() {
  static const std::string text = [] {
    nlohmann::json review = nlohmann::json::object();
    for (auto status : {models::enums::ReviewStatus::pending, models::enums::ReviewStatus::approved,
                        models::enums::ReviewStatus::discarded, models::enums::ReviewStatus::merged}) {
      std::string code(to_text(status));
      review[code] = review_status_label(code);
    }
    nlohmann::json job = nlohmann::json::object();
    for (auto status :
         {models::enums::JobStatus::queued, models::enums::JobStatus::running, models::enums::JobStatus::completed,
          models::enums::JobStatus::failed, models::enums::JobStatus::canceled}) {
      std::string code(to_text(status));
      job[code] = job_status_label(code);
    }
    nlohmann::json all = {{"category_group", table_json(kCategoryGroups)},
                          {"source", table_json(kSources)},
                          {"review_status", review},
                          {"job_status", job}};
    std::string out;
    // <, > and & escaped keep the text inert inside a <script> element.
    for (char c : all.dump()) {
      if (c == '<') out += "\\u003c";
      else if (c == '>') out += "\\u003e";
      else if (c == '&') out += "\\u0026";
      else out += c;
    }
    return out;
  }();
  return text;
}

}  // namespace glants::web
