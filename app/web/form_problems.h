#pragma once
// The problems of a refused form, for its page: each tied to its field (the
// control's id for the list's links and aria-describedby) and named by the
// field's label, so the page lists every one at once and beside its field.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace glants::web {

struct FieldProblem {
  std::string field;    // the form field's name ("keywords_raw"), "" for none of the visible ones
  std::string message;  // in the words of the page
};

// A form field's name and the id of its control on the page.
using FieldControl = std::pair<const char*, const char*>;

// {"has_problems": bool, "problems": [{"field_id": id or null, "message"}],
// "invalid": {field: message}} for a page template: the list above the form
// links each problem to its control; `invalid` holds the text beside each field.
nlohmann::json form_problems_view(const std::vector<FieldProblem>& problems, const std::vector<FieldControl>& controls);

// Whether a refused form post came from a person's browser (it accepts
// text/html), which gets the form's page back; other callers keep the JSON answer.
bool form_from_browser(const std::string& accept_header);

}  // namespace glants::web
