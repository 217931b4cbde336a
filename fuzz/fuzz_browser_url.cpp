// Fuzzes the browser's link resolution, the character-reference decoder and
// the readers of contact links with arbitrary bytes: the first line is the
// page's URL, the rest the link. Checks what they promise: a resolved http(s)
// link is printable ASCII and resolves to itself, decoding never grows a
// reference, chat numbers are digits.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/services/contact_values.h"
#include "app/util/browser_url.h"
#include "app/util/html_entities.h"

namespace {

#define CHECK(condition)                                      \
  do {                                                        \
    if (!(condition)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #condition); \
      std::abort();                                           \
    }                                                         \
  } while (false)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string base = newline == std::string::npos ? "http://sitio.com.ar/a/b" : input.substr(0, newline);
  std::string reference = newline == std::string::npos ? input : input.substr(newline + 1);

  // Only pages of the browser's schemes make the browser's promises (others
  // fall back on the RFC 3986 resolution).
  bool browser_page = base.rfind("http://", 0) == 0 || base.rfind("https://", 0) == 0;
  if (auto resolved = glants::util::resolve_browser_url(base, reference); resolved && browser_page) {
    if (resolved->rfind("http://", 0) == 0 || resolved->rfind("https://", 0) == 0) {
      for (char c : *resolved) CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F);
      CHECK(glants::util::browser_url(*resolved) == resolved);
    }
  }
  glants::util::host_to_ascii(reference);

  std::string decoded = glants::util::decode_character_references(reference);
  CHECK(decoded.size() <= reference.size());
  if (auto number = glants::services::enrichment::whatsapp_number(reference)) {
    for (char c : *number) CHECK(c >= '0' && c <= '9');
  }
  glants::services::enrichment::mailto_addresses(reference);
  if (auto hex = glants::services::enrichment::protected_email_hex(reference))
    glants::services::enrichment::decode_protected_email(*hex);
  return 0;
}
