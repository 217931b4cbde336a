#include "app/web/lead_views.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "app/database.h"
#include "app/util/json_text.h"
#include "app/util/url.h"
#include "app/web/contact_badges.h"
#include "app/web/html.h"
#include "app/web/http.h"
#include "app/web/job_views.h"
#include "app/web/json_writer.h"
#include "app/enums/review_status.h"

namespace glants::web {

using enums::ReviewStatus;
namespace {

struct StatusLabel {
  ReviewStatus status;
  const char* label;
};
constexpr StatusLabel kStatusLabels[] = {{ReviewStatus::pending, "Pendiente"},
                                         {ReviewStatus::approved, "Aprobado"},
                                         {ReviewStatus::discarded, "Descartado"},
                                         {ReviewStatus::merged, "Fusionado"}};

// A CSS-safe class for the status badge: the four known statuses, else "other".
std::string_view status_class(const std::string& status) {
  auto known = enums::parse_review_status(status);
  return known ? to_text(*known) : "other";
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

// The quick review buttons of one row, worked by the page's script (a form per row
// would multiply the elements of a list that can hold tens of thousands of leads).
void append_quick_review(std::string& out, const std::string& status) {
  struct Action {
    ReviewStatus status;
    const char* label;
  } actions[] = {{ReviewStatus::approved, "Aprobar"}, {ReviewStatus::discarded, "Descartar"},
                 {ReviewStatus::pending, "Pendiente"}};
  int shown = 0;
  for (const auto& a : actions) {
    if (is_review_status(status, a.status) || shown == 2) continue;
    ++shown;
    out += "<button type=\"button\" class=\"btn btn-small\" value=\"";
    out += to_text(a.status);
    out += "\">";
    out += a.label;
    out += "</button>";
  }
}

}  // namespace

std::string review_status_label(const std::string& status) {
  for (const auto& known : kStatusLabels) {
    if (is_review_status(status, known.status)) return known.label;
  }
  return status;
}

nlohmann::json lead_page_view(const models::Lead& lead) {
  const auto& table = models::Lead::table();
  db::ResultRow values = table.extract(&lead);
  nlohmann::json view = nlohmann::json::object();
  // An empty text shows as absent: the templates' sections treat any text as present.
  for (size_t i = 0; i < table.columns.size(); ++i) {
    auto text = std::get_if<std::string>(&values[i]);
    view[table.columns[i].name] = text && text->empty() ? nlohmann::json(nullptr) : value_json(values[i]);
  }
  view["status_label"] = review_status_label(lead.review_status);
  view["status_class"] = std::string(status_class(lead.review_status));
  view["category"] = lead.category_group && !lead.category_group->empty() ? *lead.category_group
                                                                          : text_or_empty(lead.category_text);
  // Absent without a rating: an empty text would still open the template's section.
  view["rating_text"] = lead.rating && *lead.rating != 0 ? nlohmann::json(shortest(*lead.rating)) : nlohmann::json();
  view["historical"] = lead.duplicate_scope == "historical";
  view["scope_label"] = lead.duplicate_scope == "historical" ? "Repite un lead de otro trabajo" : lead.duplicate_scope.value_or("");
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
  view["has_links"] = !links.empty();
  view["links"] = links;
  nlohmann::json badges = nlohmann::json::array();
  for (const ContactBadge& badge : contact_badges(lead.email, lead.email_status, lead.phone, lead.phone_valid)) {
    badges.push_back({{"label", badge.label}, {"css_class", badge.css_class}});
  }
  view["contact_badges"] = badges;
  view["email_check_text"] = email_check_text(lead.email, lead.email_status);
  view["phone_check_text"] = phone_check_text(lead.phone, lead.phone_type, lead.phone_valid);
  view["created_text"] = lead.created_at ? db::format_datetime(*lead.created_at) : "";
  view["updated_text"] = lead.updated_at ? db::format_datetime(*lead.updated_at) : "";
  return view;
}

nlohmann::json review_status_options(const std::string& current) {
  nlohmann::json options = nlohmann::json::array();
  bool known = false;
  for (const auto& status : kStatusLabels) {
    const bool chosen = is_review_status(current, status.status);
    known = known || chosen;
    options.push_back({{"value", std::string(to_text(status.status))}, {"label", status.label}, {"selected", chosen}});
  }
  if (!known) options.push_back({{"value", current}, {"label", current}, {"selected", true}});
  return options;
}

nlohmann::json lead_filters_view(const jobs::LeadFilters& filters) {
  return {{"review_status", filters.review_status.value_or("")},
          {"city", filters.city.value_or("")},
          {"category_group", filters.category_group.value_or("")},
          {"search", filters.search.value_or("")},
          {"only_new", filters.only_new},
          {"verified_email", filters.verified_email},
          {"mobile_phone", filters.mobile_phone}};
}

std::string lead_filter_query(const jobs::LeadFilters& filters) {
  std::string query;
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    query += (query.empty() ? "" : "&") + std::string(name) + "=" + util::percent_encode(*value);
  };
  add("review_status", filters.review_status);
  add("city", filters.city);
  add("category_group", filters.category_group);
  add("search", filters.search);
  if (filters.verified_email) query += std::string(query.empty() ? "" : "&") + "verified_email=1";
  if (filters.mobile_phone) query += std::string(query.empty() ? "" : "&") + "mobile=1";
  return query;
}

nlohmann::json job_lead_filter_form_view(const jobs::LeadFilters& filters, const std::vector<std::string>& cities,
                                         const std::vector<std::string>& categories) {
  auto is = [](const std::optional<std::string>& chosen, const std::string& value) { return chosen && *chosen == value; };
  nlohmann::json statuses = nlohmann::json::array();
  for (const auto& status : kStatusLabels) {
    const bool chosen = filters.review_status && is_review_status(*filters.review_status, status.status);
    statuses.push_back({{"value", std::string(to_text(status.status))}, {"label", status.label}, {"selected", chosen}});
  }
  auto options = [&](const std::vector<std::string>& values, const std::optional<std::string>& chosen) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& value : values) list.push_back({{"value", value}, {"selected", is(chosen, value)}});
    return list;
  };
  return {{"filters", lead_filters_view(filters)},
          {"status_options", statuses},
          {"city_options", options(cities, filters.city)},
          {"category_options", options(categories, filters.category_group)}};
}

const char* const kLeadIndexColumns =
    "id, name, category_group, category_text, city, phone, email, score, review_status, duplicate_scope, latitude, "
    "longitude";

namespace {

// Positions in kLeadIndexColumns.
enum IndexColumn : size_t { kId, kName, kGroup, kCategoryText, kCity, kPhone, kEmail, kScore, kStatus, kScope, kLat, kLng };

std::string_view text_of(const db::Value& value) {
  auto text = std::get_if<std::string>(&value);
  return text ? std::string_view(*text) : std::string_view();
}

std::string_view category_of(const db::ResultRow& row) {
  std::string_view group = text_of(row[kGroup]);
  return group.empty() ? text_of(row[kCategoryText]) : group;
}

void append_cell(std::string& out, std::string_view text) {
  out += "<span>";
  append_escaped(out, text);
  out += "</span>";
}

// Cells by position (the style sheet places them): name, category, city, phone,
// e-mail, score, status, quick review.
void append_lead_row(std::string& out, const db::ResultRow& row) {
  std::string id = std::to_string(db::as_integer(row[kId]).value_or(0));
  std::string status(text_of(row[kStatus]));
  out += "<li id=\"lead-";
  out += id;
  out += "\"><span><a href=\"/leads/";
  out += id;
  out += "\">";
  append_escaped(out, text_of(row[kName]));
  out += "</a>";
  if (text_of(row[kScope]) == "historical") out += " <span class=\"badge badge-historical\">histórico</span>";
  out += "</span>";
  append_cell(out, category_of(row));
  append_cell(out, text_of(row[kCity]));
  append_cell(out, text_of(row[kPhone]));
  append_cell(out, text_of(row[kEmail]));
  append_cell(out, std::to_string(db::as_integer(row[kScore]).value_or(0)));
  out += "<span><span class=\"badge badge-";
  out += status_class(status);
  out += "\">";
  append_escaped(out, review_status_label(status));
  out += "</span></span><span>";
  append_quick_review(out, status);
  out += "</span></li>\n";
}

// A JSON string safe inside a <script> element: <, > and & are written as \\u escapes.
nlohmann::json text_or_null(const db::Value& value) {
  auto text = std::get_if<std::string>(&value);
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

bool write_lead_rows(const std::vector<db::ResultRow>& rows, size_t count,
                     const std::function<bool(std::string_view)>& write) {
  constexpr size_t kPieceBytes = 256 * 1024;
  std::string out;
  out.reserve(kPieceBytes + 4096);
  for (size_t i = 0; i < rows.size() && i < count; ++i) {
    append_lead_row(out, rows[i]);
    if (out.size() >= kPieceBytes) {
      if (!write(out)) return false;
      out.clear();
    }
  }
  return out.empty() || write(out);
}

bool write_lead_data(const std::vector<db::ResultRow>& rows, const std::function<bool(std::string_view)>& write) {
  constexpr size_t kPieceBytes = 256 * 1024;
  std::string out = "[";
  out.reserve(kPieceBytes + 4096);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    out += i ? ",[" : "[";
    out += std::to_string(db::as_integer(row[kId]).value_or(0));
    for (std::string_view text : {text_of(row[kName]), category_of(row), text_of(row[kCity]), text_of(row[kPhone]),
                                  text_of(row[kEmail])}) {
      out += ',';
      append_json_string(out, text, true);
    }
    out += ',';
    out += std::to_string(db::as_integer(row[kScore]).value_or(0));
    out += ',';
    append_json_string(out, text_of(row[kStatus]), true);
    out += text_of(row[kScope]) == "historical" ? ",1]" : ",0]";
    if (out.size() >= kPieceBytes) {
      if (!write(out)) return false;
      out.clear();
    }
  }
  out += ']';
  return write(out);
}

nlohmann::json lead_map_points(const std::vector<db::ResultRow>& rows) {
  nlohmann::json points = nlohmann::json::array();
  for (const auto& row : rows) {
    auto lat = db::as_double(row[kLat]);
    auto lng = db::as_double(row[kLng]);
    if (!lat || !lng) continue;
    points.push_back({{"id", db::as_integer(row[kId]).value_or(0)},
                      {"name", text_of(row[kName])},
                      {"city", text_or_null(row[kCity])},
                      {"category_group", category_of(row)},
                      {"phone", text_or_null(row[kPhone])},
                      {"lat", *lat},
                      {"lng", *lng},
                      {"status", text_of(row[kStatus])}});
  }
  return points;
}

}  // namespace glants::web
