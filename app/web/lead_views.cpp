#include "app/web/lead_views.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "app/database.h"
#include "app/util/json_text.h"
#include "app/web/html.h"

namespace glants::web {
namespace {

struct StatusLabel {
  const char* status;
  const char* label;
};
constexpr StatusLabel kStatusLabels[] = {
    {"pending", "Pendiente"}, {"approved", "Aprobado"}, {"discarded", "Descartado"}, {"merged", "Fusionado"}};

// A CSS-safe class for the status badge: the four known statuses, else "other".
const char* status_class(const std::string& status) {
  for (const auto& known : kStatusLabels) {
    if (status == known.status) return known.status;
  }
  return "other";
}

nlohmann::json value_json(const db::Value& value) {
  if (auto number = std::get_if<long long>(&value)) return *number;
  if (auto real = std::get_if<double>(&value)) return *real;
  if (auto text = std::get_if<std::string>(&value)) return *text;
  if (auto stamp = std::get_if<db::DateTime>(&value)) return db::format_datetime(*stamp);
  return nullptr;
}

std::string shortest(double value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

const std::string& text_or_empty(const std::optional<std::string>& value) {
  static const std::string empty;
  return value ? *value : empty;
}

// The quick review buttons of one lead; they submit the page's form "quick-review".
void append_quick_review(std::string& out, long long id, const std::string& status) {
  struct Action {
    const char* status;
    const char* label;
  } actions[] = {{"approved", "Aprobar"}, {"discarded", "Descartar"}, {"pending", "Pendiente"}};
  std::string action = "/leads/" + std::to_string(id) + "/quick-review";
  for (const auto& a : actions) {
    if (status == a.status) continue;
    out += "<button type=\"submit\" class=\"btn btn-small\" form=\"quick-review\" formaction=\"";
    out += action;
    out += "\" name=\"review_status\" value=\"";
    out += a.status;
    out += "\">";
    out += a.label;
    out += "</button>";
  }
}

}  // namespace

std::string review_status_label(const std::string& status) {
  for (const auto& known : kStatusLabels) {
    if (status == known.status) return known.label;
  }
  return status;
}

nlohmann::json lead_view(const models::Lead& lead) {
  const auto& table = models::Lead::table();
  db::ResultRow values = table.extract(&lead);
  nlohmann::json view = nlohmann::json::object();
  for (size_t i = 0; i < table.columns.size(); ++i) view[table.columns[i].name] = value_json(values[i]);
  view["status_label"] = review_status_label(lead.review_status);
  view["status_class"] = status_class(lead.review_status);
  view["category"] = lead.category_group && !lead.category_group->empty() ? *lead.category_group
                                                                          : text_or_empty(lead.category_text);
  view["rating_text"] = lead.rating && *lead.rating != 0 ? shortest(*lead.rating) : "";
  view["historical"] = lead.duplicate_scope == "historical";
  nlohmann::json keywords = nlohmann::json::array();
  if (auto parsed = util::parse_json(lead.matched_keywords_json); parsed && parsed->is_array()) {
    for (const auto& item : *parsed) {
      if (item.is_string()) keywords.push_back(item);
    }
  }
  view["keywords"] = keywords;
  nlohmann::json links = nlohmann::json::array();
  const std::pair<const char*, const std::optional<std::string>*> link_fields[] = {
      {"Sitio web", &lead.website},         {"Google Maps", &lead.maps_url},
      {"Facebook", &lead.facebook_url},     {"Instagram", &lead.instagram_url},
      {"LinkedIn", &lead.linkedin_url}};
  for (const auto& [label, field] : link_fields) {
    std::string url = safe_link(text_or_empty(*field));
    if (!url.empty()) links.push_back({{"label", label}, {"url", url}});
  }
  view["links"] = links;
  view["created_text"] = lead.created_at ? db::format_datetime(*lead.created_at) : "";
  view["updated_text"] = lead.updated_at ? db::format_datetime(*lead.updated_at) : "";
  return view;
}

nlohmann::json review_status_options(const std::string& current) {
  nlohmann::json options = nlohmann::json::array();
  bool known = false;
  for (const auto& status : kStatusLabels) {
    known = known || current == status.status;
    options.push_back({{"value", status.status}, {"label", status.label}, {"selected", current == status.status}});
  }
  if (!known) options.push_back({{"value", current}, {"label", current}, {"selected", true}});
  return options;
}

std::string lead_table_rows(const std::vector<std::shared_ptr<models::Lead>>& leads) {
  std::string out;
  out.reserve(leads.size() * 720);
  for (const auto& lead : leads) {
    std::string id = std::to_string(lead->id);
    out += "<tr id=\"lead-";
    out += id;
    out += "\"><td class=\"lead-name\"><a href=\"/leads/";
    out += id;
    out += "\">";
    append_escaped(out, lead->name);
    out += "</a>";
    if (lead->duplicate_scope == "historical") out += " <span class=\"tag\" title=\"Ya estaba en el banco\">histórico</span>";
    out += "</td><td>";
    append_escaped(out, lead->category_group && !lead->category_group->empty() ? *lead->category_group
                                                                               : text_or_empty(lead->category_text));
    out += "</td><td>";
    append_escaped(out, text_or_empty(lead->city));
    out += "</td><td class=\"nowrap\">";
    append_escaped(out, text_or_empty(lead->phone));
    out += "</td><td>";
    append_escaped(out, text_or_empty(lead->email));
    out += "</td><td class=\"num\">";
    out += std::to_string(lead->score);
    out += "</td><td><span class=\"badge badge-";
    out += status_class(lead->review_status);
    out += "\">";
    append_escaped(out, review_status_label(lead->review_status));
    out += "</span></td><td class=\"actions\">";
    append_quick_review(out, lead->id, lead->review_status);
    out += "</td></tr>\n";
  }
  return out;
}

}  // namespace glants::web
