#pragma once
// View models of the lead pages: a lead as its page sees it, the review form's
// status options, and the rows of the leads index table written straight
// to HTML (the index has no paging, so a template per row would be too slow).

#include <functional>
#include <memory>
#include <string_view>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "app/database.h"
#include "app/models.h"
#include "app/services/jobs/service.h"

namespace glants::web {

// The Spanish label of a review status ("Pendiente", ...); another text is its own label.
std::string review_status_label(const std::string& status);

// Every column of the lead, plus: `status_label`, `category` (the group, else the
// category text), `rating_text`, `keywords` (list), `links` (list of {label, url}
// with only http/https addresses), `contact_badges` (list of {label, css_class}),
// `email_check_text`, `phone_check_text` and `created_text`/`updated_text`.
nlohmann::json lead_page_view(const models::Lead& lead);

// "Pendiente", "Aprobado", "Descartado", "Fusionado"; the status itself when unknown.
std::string review_status_label(const std::string& status);

// The options of the review form's status list, the lead's status selected (a status
// outside the four known ones is offered too).
nlohmann::json review_status_options(const std::string& current);

// The filters of a lead list as its form shows them again: `review_status`,
// `city`, `category_group`, `search` (texts, empty when not set), `only_new`,
// `verified_email` and `mobile_phone` (booleans).
nlohmann::json lead_filters_view(const jobs::LeadFilters& filters);

// The four list filters as a query string ("review_status=approved&city=R%C3%ADo"),
// in this order, each value percent-encoded, empty ones left out, then
// "verified_email=1" and "mobile=1" when those are on; "" without filters.
std::string lead_filter_query(const jobs::LeadFilters& filters);

// The filter form of a job's leads (the job page and the company job page):
// `filters` (lead_filters_view), `status_options` (the four review statuses, each
// {value, label, selected}), `city_options` and `category_options` (each of
// `cities` and `categories` as {value, selected}).
nlohmann::json job_lead_filter_form_view(const jobs::LeadFilters& filters, const std::vector<std::string>& cities,
                                         const std::vector<std::string>& categories);

// The columns of the leads index, to read with SearchJobService::list_lead_columns.
extern const char* const kLeadIndexColumns;

// One list item (cells laid out as a grid by the style sheet, which lets the browser
// skip the rows off screen) per row of kLeadIndexColumns for the leads index: name
// linking to the lead page, category, city, phone, e-mail, score, status and two quick
// review buttons (their value is the status they set), for the first `count` rows;
// handed to `write` in pieces of some hundred rows. Stops when `write` returns false; returns whether every piece was taken.
bool write_lead_rows(const std::vector<db::ResultRow>& rows, size_t count,
                     const std::function<bool(std::string_view)>& write);

// The rows of kLeadIndexColumns as the page's script reads them, a JSON array of
// [id, name, category, city, phone, email, score, status, historical (0 or 1)],
// escaped for a <script> element; handed to `write` in pieces. Returns whether
// every piece was taken.
bool write_lead_data(const std::vector<db::ResultRow>& rows, const std::function<bool(std::string_view)>& write);

// The map points of the rows of kLeadIndexColumns that have both coordinates, in
// order: id, name, city, category_group (the group, else the category text), phone,
// lat, lng, status.
nlohmann::json lead_map_points(const std::vector<db::ResultRow>& rows);

}  // namespace glants::web
