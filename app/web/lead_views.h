#pragma once
// View models of the lead pages: a lead as its page sees it, the review form's
// status options and the filter forms of the lead lists.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/database.h"
#include "app/models/models.h"
#include "app/services/jobs/service.h"

namespace glants::web {

class JsonWriter;

// The Spanish label of a review status ("Pendiente", ...); another text is its own label.
std::string review_status_label(const std::string& status);

// Every column of the lead, plus: `status_label`, `category` (the group, else the
// category text), `rating_text`, `keywords` (list), `links` (list of {label, url}
// with only http/https addresses), `contact_badges` (list of {label, css_class}),
// `email_check_text`, `phone_check_text` and `created_text`/`updated_text`.
nlohmann::json lead_page_view(const models::Lead& lead);

// The status badge's class suffix: the four known statuses, else "other".
std::string_view review_status_class(const std::string& status);

// The options of the review form's status list, the lead's status selected (a status
// outside the four known ones is offered too).
nlohmann::json review_status_options(const std::string& current);

// The filters of a lead list as its form shows them again: `review_status`,
// `city`, `category_group`, `search` (texts, empty when not set), `only_new`,
// `verified_email`, `mobile_phone` and `contact_filtered` (either of the two) (booleans).
nlohmann::json lead_filters_view(const services::jobs::LeadFilters& filters);

// The four list filters as a query string ("review_status=approved&city=R%C3%ADo"),
// in this order, each value percent-encoded, empty ones left out, then
// "verified_email=1" and "mobile=1" when those are on; "" without filters.
std::string lead_filter_query(const services::jobs::LeadFilters& filters);

// The filter form of a job's leads (the job page and the company job page):
// `filters` (lead_filters_view), `status_options` (the four review statuses, each
// {value, label, selected}), `city_options` and `category_options` (each of
// `cities` and `categories` as {value, selected}).
nlohmann::json job_lead_filter_form_view(const services::jobs::LeadFilters& filters,
                                         const std::vector<std::string>& cities,
                                         const std::vector<std::string>& categories);

// Writes a map point's own fields (id, name, city, category_group, phone) into the
// open object; each map's script names the point's place and status its own way.
void write_map_point_fields(JsonWriter& out, const services::jobs::MapPoint& point);

}  // namespace glants::web
