#pragma once
// The words the pages show for the codes stored in rows: category groups,
// sources, business status, duplicate scope and reasons. One table for every
// page; the scripts get the same table through labels_json(). Pure functions.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace glants::web {

// "Gastronomía" for "gastronomia"; a group outside the table (added on the
// taxonomy page) as stored.
std::string category_group_label(std::string_view group);

// Each group as a choice of a list: {value (the stored group), label}.
nlohmann::json category_group_choices(const std::vector<std::string>& groups);

// The source of a lead (its `primary_type`): "Páginas Amarillas",
// "OpenStreetMap", "Google Maps"; another text is its own label.
std::string source_label(std::string_view primary_type);

// What the profile link (`maps_url`) of a lead of that source opens:
// "Google Maps" only for a Maps place, "Ficha en Páginas Amarillas",
// "Ver en OpenStreetMap"; "Ficha de origen" for an unknown source.
std::string profile_link_label(std::string_view primary_type);

// "Abierto", "Cerrado temporalmente", "Cerrado definitivamente" for the Maps
// business status codes; another text is its own label.
std::string business_status_label(std::string_view status);

// Why a lead was put in its duplicate group, in words
// ("Mismo teléfono que un lead del banco" for "historical_phone").
std::string duplicate_reason_label(std::string_view reason);

// The duplicate scope of a lead: "Ya estaba en el banco" for "historical".
std::string duplicate_scope_label(std::string_view scope);

// A count with its noun in the right number: "1 lead", "0 leads", "3 pendientes".
std::string counted(long long count, std::string_view one, std::string_view many);

// The tables above as a JSON object for the pages' scripts:
// {"category_group": {...}, "source": {...}, "review_status": {...}, "job_status": {...}},
// escaped for a <script> element.
const std::string& labels_json();

}  // namespace glants::web
