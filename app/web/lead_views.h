#pragma once
// View models of the lead pages: a lead as the templates see it, the labels of
// the review statuses, and the rows of the leads index table written straight
// to HTML (the index has no paging, so a template per row would be too slow).

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "app/models.h"

namespace glants::web {

// The Spanish label of a review status ("Pendiente", ...); another text is its own label.
std::string review_status_label(const std::string& status);

// Every column of the lead, plus: `status_label`, `category` (the group, else the
// category text), `rating_text`, `keywords` (list), `links` (list of {label, url}
// with only http/https addresses) and `created_text`/`updated_text`.
nlohmann::json lead_view(const models::Lead& lead);

// The options of the review form's status list, the lead's status selected (a status
// outside the four known ones is offered too).
nlohmann::json review_status_options(const std::string& current);

// One <tr> per lead for the leads index: name linking to the lead page, category,
// city, phone, e-mail, score, status and the quick review buttons (which submit the
// page's form "quick-review" with next_url `next_url`).
std::string lead_table_rows(const std::vector<std::shared_ptr<models::Lead>>& leads);

}  // namespace glants::web
