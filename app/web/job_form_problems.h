#pragma once
// Every problem of a refused new-job form at once, each tied to its field and
// worded with the field's label ("Palabras clave debe tener al menos 2
// caracteres"), for the home page to show beside the fields. The request
// record's own validation stays the one set of rules: it names the first
// failure, the failing field gets a valid stand-in, and it runs again.

#include <string>
#include <vector>

#include "app/models/schemas.h"
#include "app/web/form_problems.h"

namespace glants::web {

// The problems of `request` (fields already refused while reading the form are
// in `found` and keep their first message); empty when it is valid. A field is
// named once, with its first problem.
std::vector<FieldProblem> job_request_problems(models::schemas::SearchJobCreate request,
                                               std::vector<FieldProblem> found);

// The label of a form field as the page shows it ("Palabras clave"); the name itself when unknown.
std::string job_field_label(const std::string& field);

}  // namespace glants::web
