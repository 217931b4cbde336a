// Fuzzes the reading of form bodies: URL-encoded pairs and multipart/form-data
// parts (the first input line is the Content-Type, the rest the body), the
// return-target rule applied to every value, and the escaping of JSON for a
// page's script element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/util/text.h"
#include "app/util/url.h"
#include "app/web/forms.h"
#include "app/web/http.h"

namespace {

namespace web = glants::web;

void require(bool condition) {
  if (!condition) std::abort();
}

bool valid_utf8(const std::string& value) { return glants::util::text::sanitize_utf8(value) == value; }

void check_fields(const std::multimap<std::string, std::string>& fields) {
  for (const auto& [name, value] : fields) {
    require(valid_utf8(name) && valid_utf8(value));
    // A return target is this server's path or the fallback, never another host.
    const std::string target = web::safe_next_url(value, "/fallback");
    require(target == "/fallback" || target == value);
    require(target[0] == '/');
    require(target.size() == 1 || (target[1] != '/' && target[1] != '\\'));
    for (unsigned char c : target) require(c >= 0x20 && c != 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);

  check_fields(web::parse_urlencoded(input));

  const auto line_end = input.find('\n');
  const std::string content_type = input.substr(0, line_end);
  const std::string body = line_end == std::string::npos ? "" : input.substr(line_end + 1);
  const auto parts = web::parse_multipart(body, content_type);
  check_fields(parts);
  for (const auto& [name, value] : parts) {
    require(body.find(value) != std::string::npos || !valid_utf8(body));
  }

  // Decoding never lengthens the text.
  require(glants::util::percent_decode(input, true).size() <= input.size());

  const std::string escaped = web::json_for_script(input);
  require(escaped.find_first_of("<>&") == std::string::npos);
  return 0;
}
