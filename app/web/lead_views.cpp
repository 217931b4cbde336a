/*
 * Builds the JSON that the lead templates render: one lead with its labels, links and badges, the
 * option lists of the review and filter forms, and the filters as form values or as a query
 * string. One table of the four review statuses feeds the labels and both forms' status lists. The
 * view of a lead starts with its table columns, and the derived keys are then written beside them,
 * so a derived key of the same name replaces the column. Nothing is kept between calls.
 */
#include "app/web/lead_views.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "app/storage/database.h"
#include "app/util/json_text.h"
#include "app/util/phone_numbers.h"
#include "app/util/url.h"
#include "app/web/contact_badges.h"
#include "app/web/db_value_json.h"
#include "app/web/display_time.h"
#include "app/web/html.h"
#include "app/web/http.h"
#include "app/web/job_views.h"
#include "app/web/json_writer.h"
#include "app/web/labels.h"
#include "app/web/phone_view.h"
#include "app/models/enums/review_status.h"

namespace glants::web {

using models::enums::ReviewStatus;
namespace {

struct StatusLabel {
  ReviewStatus status;
  const char* label;
};
// The order here is the order of the options in both the review form and the filter form.
constexpr StatusLabel kStatusLabels[] = {{ReviewStatus::pending, "Pendiente"},
                                         {ReviewStatus::approved, "Aprobado"},
                                         {ReviewStatus::discarded, "Descartado"},
                                         {ReviewStatus::merged, "Fusionado"}};

// A CSS-safe class for the status badge: the four known statuses, else "other".
std::string_view status_class(const std::string& status) {
  // The stored text itself never becomes part of the class: a status such as "a b" gives "other",
  // not two classes.
  auto known = models::enums::parse_review_status(status);
  return known ? to_text(*known) : "other";
}

std::string shortest(double value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// Returns a reference into the argument, or to the one static empty text, so the optional passed
// in must outlive the result.
const std::string& text_or_empty(const std::optional<std::string>& value) {
  static const std::string empty;
  return value ? *value : empty;
}

}  // namespace

std::string_view review_status_class(const std::string& status) { return status_class(status); }

std::string review_status_label(const std::string& status) {
  for (const auto& known : kStatusLabels) {
    if (is_review_status(status, known.status)) return known.label;
  }
  return status;
}

nlohmann::json lead_page_view(const models::Lead& lead) {
  const auto& table = models::Lead::table();
  // The values come in the order of the table's columns; the loop below pairs the two by index.
  storage::ResultRow values = table.extract(&lead);
  nlohmann::json view = nlohmann::json::object();
  // An empty text shows as absent: the templates' sections treat any text as present.
  for (size_t i = 0; i < table.columns.size(); ++i) {
    auto text = std::get_if<std::string>(&values[i]);
    view[table.columns[i].name] =
        text && text->empty() ? nlohmann::json(nullptr) : db_value_json<nlohmann::json>(values[i]);
  }
  view["status_label"] = review_status_label(lead.review_status);
  view["status_class"] = std::string(status_class(lead.review_status));
  // An empty group counts as no group, so the lead's own category text is used instead.
  const bool grouped = lead.category_group && !lead.category_group->empty();
  std::string category = grouped ? category_group_label(*lead.category_group) : text_or_empty(lead.category_text);
  // Absent without one, or the page shows an empty badge.
  view["category"] = category.empty() ? nlohmann::json() : nlohmann::json(category);
  view["category_group_label"] = grouped ? nlohmann::json(category_group_label(*lead.category_group)) : nullptr;
  view["source_label"] = lead.primary_type ? nlohmann::json(source_label(*lead.primary_type)) : nullptr;
  view["business_status_label"] =
      lead.business_status && !lead.business_status->empty() ? nlohmann::json(business_status_label(*lead.business_status)) : nullptr;
  view["duplicate_reason_label"] =
      lead.duplicate_reason && !lead.duplicate_reason->empty() ? nlohmann::json(duplicate_reason_label(*lead.duplicate_reason)) : nullptr;
  // Absent without a rating: an empty text would still open the template's section.
  view["rating_text"] = lead.rating && *lead.rating != 0 ? nlohmann::json(shortest(*lead.rating)) : nlohmann::json();
  // An absent scope compares unequal to the text, so it gives false.
  view["historical"] = lead.duplicate_scope == "historical";
  view["scope_label"] = duplicate_scope_label(lead.duplicate_scope.value_or(""));
  nlohmann::json keywords = nlohmann::json::array();
  // Text that does not parse, or is not an array, leaves the list empty, and items that are not
  // strings are skipped: ["taller", 3] gives ["taller"].
  if (auto parsed = util::parse_json(lead.matched_keywords_json); parsed && parsed->is_array()) {
    for (const auto& item : *parsed) {
      if (item.is_string()) keywords.push_back(item);
    }
  }
  view["keywords"] = keywords;
  nlohmann::json links = nlohmann::json::array();
  // The profile link says what it opens: a Maps place only for a Maps lead.
  const std::string profile_label = profile_link_label(lead.primary_type.value_or(""));
  // The table holds bare pointers, into profile_label and into the lead's fields. The label
  // therefore needs its own variable: the c_str() of a temporary would dangle before the loop
  // reads it.
  const std::pair<const char*, const std::optional<std::string>*> link_fields[] = {
      {"Sitio web", &lead.website},         {profile_label.c_str(), &lead.maps_url},
      {"Facebook", &lead.facebook_url},     {"Instagram", &lead.instagram_url},
      {"LinkedIn", &lead.linkedin_url}};
  for (const auto& [label, field] : link_fields) {
    // An absent address and one that safe_link turns down both come back empty, and the lead then
    // shows no link of that kind.
    std::string url = safe_link(text_or_empty(*field));
    if (!url.empty()) links.push_back({{"label", label}, {"url", url}});
  }
  // The chat opens on wa.me with the digits of the international form.
  std::string whatsapp;
  for (char c : text_or_empty(lead.whatsapp)) {
    if (c >= '0' && c <= '9') whatsapp.push_back(c);
  }
  std::optional<PhoneView> phone = phone_view(lead.phone);
  // The lead's own WhatsApp number goes before the phone. The link uses its digits as they are;
  // only the shown text depends on the parser, falling back to "+" and the digits when the number
  // is not a possible one.
  if (!whatsapp.empty()) {
    auto number = util::phone_numbers::parse_ar_number("+" + whatsapp);
    view["whatsapp_url"] = "https://wa.me/" + whatsapp;
    view["whatsapp_text"] = number && number->possible ? number->international : "+" + whatsapp;
  } else if (phone && !phone->whatsapp_url.empty()) {
    // A mobile phone opens a chat too, when the website named no WhatsApp number.
    view["whatsapp_url"] = phone->whatsapp_url;
    view["whatsapp_text"] = phone->display;
  }
  // Without a stored phone these four keys are not written at all; with one, the parts that could
  // not be worked out are null, so the template's sections for them stay closed.
  if (phone) {
    view["phone_display"] = phone->display;
    view["phone_tel"] = phone->tel_url.empty() ? nlohmann::json(nullptr) : nlohmann::json(phone->tel_url);
    view["phone_national"] = phone->national.empty() ? nlohmann::json(nullptr) : nlohmann::json(phone->national);
    view["phone_line"] = phone->line.empty() ? nlohmann::json(nullptr) : nlohmann::json(phone->line);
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
  view["created_text"] = display_utc(lead.created_at);
  view["updated_text"] = display_utc(lead.updated_at);
  return view;
}

// Compares `current` with each known status and remembers whether one matched, which decides if an
// extra option is needed.
nlohmann::json review_status_options(const std::string& current) {
  nlohmann::json options = nlohmann::json::array();
  bool known = false;
  for (const auto& status : kStatusLabels) {
    const bool chosen = is_review_status(current, status.status);
    known = known || chosen;
    options.push_back({{"value", std::string(to_text(status.status))}, {"label", status.label}, {"selected", chosen}});
  }
  // With no option selected a browser would preselect the first one, and saving the form would
  // change the status unasked. A lead with status "x" gets five options, the last one "x" and
  // selected.
  if (!known) options.push_back({{"value", current}, {"label", current}, {"selected", true}});
  return options;
}

// Every key is present whatever the filters are; an unset text filter and an empty one look the
// same here.
nlohmann::json lead_filters_view(const services::jobs::LeadFilters& filters) {
  return {{"review_status", filters.review_status.value_or("")},
          {"city", filters.city.value_or("")},
          {"category_group", filters.category_group.value_or("")},
          {"search", filters.search.value_or("")},
          {"only_new", filters.only_new},
          {"verified_email", filters.verified_email},
          {"mobile_phone", filters.mobile_phone},
          {"contact_filtered", filters.verified_email || filters.mobile_phone}};
}

// Each part puts "&" before itself only when something is already written, so the result never
// starts or ends with one: a city and the mobile filter give "city=...&mobile=1". The parameter is
// "mobile" although the field is mobile_phone, and only_new is not written.
std::string lead_filter_query(const services::jobs::LeadFilters& filters) {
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

// Unlike the review form, a filter value outside the offered lists adds no option: nothing is then
// selected, though `filters` still carries the value.
nlohmann::json job_lead_filter_form_view(const services::jobs::LeadFilters& filters,
                                         const std::vector<std::string>& cities,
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
  // Groups need a label of their own because the stored value is not what the page shows; a city
  // is its own label.
  auto group_options = [&](const std::vector<std::string>& values, const std::optional<std::string>& chosen) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& value : values) {
      list.push_back({{"value", value}, {"label", category_group_label(value)}, {"selected", is(chosen, value)}});
    }
    return list;
  };
  return {{"filters", lead_filters_view(filters)},
          {"status_options", statuses},
          {"city_options", options(cities, filters.city)},
          {"category_options", group_options(categories, filters.category_group)}};
}

// The caller opens the object before this call and closes it afterwards, so it can add its own
// fields to the same object.
void write_map_point_fields(JsonWriter& out, const services::jobs::MapPoint& point) {
  out.field("id", point.id)
      .field("name", point.name)
      .field("city", point.city)
      .field("category_group", point.category_group)
      .field("phone", point.phone);
}

}  // namespace glants::web
