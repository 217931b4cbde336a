/*
 * Escapes text for HTML and lets only http and https addresses through as link targets.
 */
#include "app/web/html.h"

#include "app/util/ascii.h"

namespace glants::web {

// Copies whole runs between special characters: for "a<b" it appends "a", then "&lt;", and the
// final append adds "b".
void append_escaped(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* reference = nullptr;
    switch (text[i]) {
      case '&': reference = "&amp;"; break;
      case '<': reference = "&lt;"; break;
      case '>': reference = "&gt;"; break;
      case '"': reference = "&quot;"; break;
      case '\'': reference = "&#39;"; break;
      default: continue;
    }
    out.append(text.substr(start, i - start));
    out += reference;
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::string safe_link(const std::string& url) {
  std::string lowered = util::ascii_lower(util::ascii_trim(url));
  if (lowered.rfind("http://", 0) == 0 || lowered.rfind("https://", 0) == 0) return util::ascii_trim(url);
  return "";
}

}  // namespace glants::web
