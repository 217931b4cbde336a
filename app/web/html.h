#pragma once
// HTML text for the parts of pages that routes write themselves (long tables
// that a template engine would render too slowly).

#include <string>
#include <string_view>

namespace glants::web {

// Appends `text` with &, <, >, " and ' written as character references.
void append_escaped(std::string& out, std::string_view text);

// `url` when it is an absolute http or https address (safe as a link target), else "".
std::string safe_link(const std::string& url);

}  // namespace glants::web
