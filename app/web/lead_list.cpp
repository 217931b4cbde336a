#include "app/web/lead_list.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/util/url.h"
#include "app/web/contact_badges.h"
#include "app/web/html.h"
#include "app/web/json_writer.h"
#include "app/web/labels.h"
#include "app/web/lead_views.h"
#include "app/web/phone_view.h"
#include "app/models/enums/review_status.h"

namespace glants::web {

namespace {

using services::jobs::LeadListRow;

std::string_view text_of(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

// The verdict on the row's e-mail, and on its phone, as badges (none or one each).
std::vector<ContactBadge> email_badges(const LeadListRow& row) {
  return contact_badges(row.email, row.email_status, std::nullopt, std::nullopt);
}
std::vector<ContactBadge> phone_badges(const LeadListRow& row) {
  return contact_badges(std::nullopt, std::nullopt, row.phone, row.phone_valid);
}

// A contact's cell: its text, and its badge on a line of its own under it.
void append_contact_cell(std::string& out, std::string_view text, const std::vector<ContactBadge>& badges) {
  out += "<span>";
  append_escaped(out, text);
  if (!badges.empty()) {
    out += "<span class=\"lead-contacts\">";
    append_contact_badges(out, badges);
    out += "</span>";
  }
  out += "</span>";
}

// The phone's cell: the number as people dial it, linked to dial (the form dialled
// inside Argentina as its tooltip), and under it its verdict, its line type and,
// for a mobile, a link that opens a WhatsApp chat.
void append_phone_cell(std::string& out, const std::optional<PhoneView>& phone,
                       const std::vector<ContactBadge>& badges) {
  out += "<span>";
  if (phone) {
    if (!phone->tel_url.empty()) {
      out += "<a href=\"";
      append_escaped(out, phone->tel_url);
      out += "\" title=\"";
      append_escaped(out, phone->national.empty() ? phone->display : "Desde Argentina: " + phone->national);
      out += "\">";
      append_escaped(out, phone->display);
      out += "</a>";
    } else {
      append_escaped(out, phone->display);
    }
  }
  bool line = phone && !phone->line.empty();
  bool chat = phone && !phone->whatsapp_url.empty();
  if (!badges.empty() || line || chat) {
    out += "<span class=\"lead-contacts\">";
    append_contact_badges(out, badges);
    if (line) {
      out += " <span class=\"badge badge-neutral\">";
      append_escaped(out, phone->line);
      out += "</span>";
    }
    if (chat) {
      out += " <a class=\"chat-link\" href=\"";
      append_escaped(out, phone->whatsapp_url);
      out += "\" target=\"_blank\" rel=\"noopener noreferrer\" title=\"Abrir el chat de WhatsApp\">WhatsApp</a>";
    }
    out += "</span>";
  }
  out += "</span>";
}

// The phone as the script shows it: [display, tel, national, line, chat], or null.
void phone_json(JsonWriter& out, const std::optional<PhoneView>& phone) {
  if (!phone) {
    out.null();
    return;
  }
  out.begin_array()
      .value(phone->display)
      .value(phone->tel_url)
      .value(phone->national)
      .value(phone->line)
      .value(phone->whatsapp_url)
      .end_array();
}

void badge_json(JsonWriter& out, const std::vector<ContactBadge>& badges) {
  if (badges.empty()) {
    out.null();
    return;
  }
  out.begin_array().value(badges.front().label).value(badges.front().css_class).end_array();
}

// The category as the list shows it: the group in words, else the category text.
std::string category_of(const LeadListRow& row) {
  std::string_view group = text_of(row.category_group);
  return group.empty() ? std::string(text_of(row.category_text)) : category_group_label(group);
}

struct QuickAction {
  models::enums::ReviewStatus status;
  const char* label;
};
constexpr QuickAction kQuickActions[] = {{models::enums::ReviewStatus::approved, "Aprobar"},
                                         {models::enums::ReviewStatus::discarded, "Descartar"},
                                         {models::enums::ReviewStatus::pending, "Pendiente"}};

// A cell cut by the style sheet carries its whole text as a tooltip.
void append_cell(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += "<span></span>";
    return;
  }
  out += "<span title=\"";
  append_escaped(out, text);
  out += "\">";
  append_escaped(out, text);
  out += "</span>";
}

// The two quick reviews a lead of this status can take, each a small form, so they
// work without scripts too (the script sends them without leaving the page).
void append_quick_review(std::string& out, const std::string& id, const std::string& status,
                         const LeadListActions& actions) {
  int shown = 0;
  for (const auto& action : kQuickActions) {
    if (is_review_status(status, action.status) || shown == 2) continue;
    ++shown;
    out += "<form method=\"post\" action=\"";
    append_escaped(out, actions.review_base);
    out += id;
    out += "/quick-review\"><input type=\"hidden\" name=\"review_status\" value=\"";
    out += to_text(action.status);
    out += "\"><input type=\"hidden\" name=\"next_url\" value=\"";
    append_escaped(out, actions.next_url);
    out += "\"><button type=\"submit\" class=\"btn btn-small\">";
    out += action.label;
    out += "</button></form>";
  }
}

// One list item, cells by position (the style sheet places them): name, category,
// city, phone, e-mail, score, status, quick review.
void append_lead_row(std::string& out, const LeadListRow& row, const std::optional<PhoneView>& phone,
                     const LeadListActions& actions) {
  std::string id = std::to_string(row.id);
  const std::string& status = row.review_status;
  out += "<li id=\"lead-";
  out += id;
  out += "\"><span>";
  if (actions.link_names) {
    out += "<a href=\"/leads/";
    out += id;
    out += "\" title=\"";
    append_escaped(out, row.name);
    out += "\">";
    append_escaped(out, row.name);
    out += "</a>";
  } else {
    out += "<strong title=\"";
    append_escaped(out, row.name);
    out += "\">";
    append_escaped(out, row.name);
    out += "</strong>";
  }
  if (text_of(row.duplicate_scope) == "historical") out += " <span class=\"badge badge-historical\">histórico</span>";
  out += "</span>";
  append_cell(out, category_of(row));
  append_cell(out, text_of(row.city));
  append_phone_cell(out, phone, phone_badges(row));
  append_contact_cell(out, text_of(row.email), email_badges(row));
  append_cell(out, std::to_string(row.score));
  out += "<span><span class=\"badge badge-";
  out += review_status_class(status);
  out += "\">";
  append_escaped(out, review_status_label(status));
  out += "</span></span><div>";  // a block cell: forms may not sit inside a span
  append_quick_review(out, id, status, actions);
  out += "</div></li>\n";
}

// The phones of the rows as dialled, read once for the rows' HTML and their JSON
// (libphonenumber takes some 25 µs a number).
std::vector<std::optional<PhoneView>> phone_views(const std::vector<LeadListRow>& rows) {
  std::vector<std::optional<PhoneView>> phones;
  phones.reserve(rows.size());
  for (const auto& row : rows) phones.push_back(phone_view(row.phone));
  return phones;
}

void write_rows_json(JsonWriter& out, const std::vector<LeadListRow>& rows,
                     const std::vector<std::optional<PhoneView>>& phones) {
  out.begin_array();
  for (size_t i = 0; i < rows.size(); ++i) {
    const LeadListRow& row = rows[i];
    out.begin_array()
        .value(row.id)
        .value(row.name)
        .value(category_of(row))
        .value(text_of(row.city))
        .value(text_of(row.phone))
        .value(text_of(row.email))
        .value(row.score)
        .value(row.review_status)
        .value(text_of(row.duplicate_scope) == "historical" ? 1LL : 0LL);
    badge_json(out, email_badges(row));
    badge_json(out, phone_badges(row));
    phone_json(out, phones[i]);
    out.end_array();
  }
  out.end_array();
}

std::optional<long long> positive_query_number(const Request& request, const char* name) {
  auto text = request.query_value(name);
  if (!text) return std::nullopt;
  long long value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<double> query_degrees(const Request& request, const char* name) {
  auto text = request.query_value(name);
  if (!text || text->empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// `base` ("/leads?city=x" or "/leads") followed by one more query parameter.
std::string with_parameter(const std::string& base, const std::string& parameter) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + parameter;
}

}  // namespace

std::optional<long long> page_after(const Request& request) { return positive_query_number(request, "after"); }

std::string query_without_paging(const Request& request) {
  std::string kept;
  size_t at = 0;
  const std::string& query = request.query_string;
  while (at <= query.size()) {
    size_t end = std::min(query.find('&', at), query.size());
    std::string_view item(query.data() + at, end - at);
    std::string_view name = item.substr(0, item.find('='));
    bool paging = name == "after" || name == "limit" || name == "groups_from";
    if (!item.empty() && !paging) kept += (kept.empty() ? "" : "&") + std::string(item);
    at = end + 1;
  }
  return kept;
}

nlohmann::json lead_list_context(services::jobs::SearchJobService& service, const services::jobs::LeadFilters& filters,
                                 const Request& request, const LeadListActions& actions, const std::string& page_api,
                                 std::optional<long long> known_count) {
  std::optional<long long> after = page_after(request);
  services::jobs::LeadPage page = service.list_lead_page(filters, after, kFirstScreenRows);
  long long count = known_count ? *known_count : service.count_leads(filters);
  std::string rows_html;
  rows_html.reserve(page.rows.size() * 900);
  const std::vector<std::optional<PhoneView>> phones = phone_views(page.rows);
  for (size_t i = 0; i < page.rows.size(); ++i) append_lead_row(rows_html, page.rows[i], phones[i], actions);

  std::string query = query_without_paging(request);
  std::string here = request.path + (query.empty() ? "" : "?" + query);
  std::string next_page = page.next_after ? with_parameter(here, "after=" + std::to_string(*page.next_after)) : "";
  std::string shown;
  if (!after) {
    shown = count > static_cast<long long>(page.rows.size())
                ? "Se muestran los " + std::to_string(page.rows.size()) + " más nuevos de " + std::to_string(count) + "."
                : "";
  } else {
    shown = page.rows.empty() ? "No hay más leads con estos filtros."
                              : "Se muestran " + std::to_string(page.rows.size()) + " leads más, de " +
                                    std::to_string(count) + ".";
  }

  JsonWriter data;
  data.begin_object()
      .field("count", after ? -1LL : count)
      .field("next", page.next_after)
      .field("api", page_api)
      .field("page_rows", kScriptPageRows)
      .field("review_base", actions.review_base)
      .field("next_url", actions.next_url)
      .field("link_names", actions.link_names)
      .key("rows");
  write_rows_json(data, page.rows, phones);
  data.end_object();
  // Sections of the templates treat any text as present: an absent link is null.
  auto link = [](const std::string& url) { return url.empty() ? nlohmann::json(nullptr) : nlohmann::json(url); };
  return {{"lead_rows", rows_html},
          {"lead_count", count},
          {"has_leads", !page.rows.empty()},
          {"shown_text", shown},
          {"next_page_url", link(next_page)},
          {"first_page_url", link(after ? here : "")},
          {"lead_list_json", json_for_script(data.take())}};
}

Response lead_page_answer(services::jobs::SearchJobService& service, const services::jobs::LeadFilters& filters,
                          const Request& request) {
  long long limit = positive_query_number(request, "limit").value_or(kScriptPageRows);
  limit = std::min<long long>(limit, services::jobs::kMaxLeadPageRows);
  services::jobs::LeadPage page = service.list_lead_page(filters, page_after(request), static_cast<int>(limit));
  JsonWriter out;
  out.begin_object().key("rows");
  write_rows_json(out, page.rows, phone_views(page.rows));
  out.field("next", page.next_after).end_object();
  // A page is read once and again only after the list let it go, when it must
  // show the statuses as they are then: the browser keeps no copy.
  Response response = Response::json_text(out.take());
  response.set_header("Cache-Control", "no-store");
  return response;
}

Response lead_map_answer(services::jobs::SearchJobService& service, const services::jobs::LeadFilters& filters,
                         const Request& request) {
  std::optional<services::jobs::MapArea> area;
  auto south = query_degrees(request, "south"), west = query_degrees(request, "west");
  auto north = query_degrees(request, "north"), east = query_degrees(request, "east");
  if (south && west && north && east) area = services::jobs::MapArea{*south, *west, *north, *east};
  services::jobs::LeadMapData map = service.lead_map_data(filters, area, kMapPointLimit, kMapGridCells);
  JsonWriter out;
  out.begin_object().field("total", map.total).key("points").begin_array();
  for (const auto& point : map.points) {
    out.begin_object();
    write_map_point_fields(out, point);
    out.field("lat", point.latitude)
        .field("lng", point.longitude)
        .field("status", point.review_status)
        .end_object();
  }
  out.end_array().key("cells").begin_array();
  for (const auto& cell : map.cells) {
    out.begin_object().field("lat", cell.latitude).field("lng", cell.longitude).field("count", cell.count).end_object();
  }
  out.end_array().end_object();
  return Response::json_text(out.take());
}

}  // namespace glants::web
