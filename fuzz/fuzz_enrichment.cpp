// Fuzzes the anchor scanner and the pickers of website enrichment with
// arbitrary page bytes (seed corpus: tests/fixtures/websites) and checks what
// they promise: picked addresses are whole lower-case addresses, picked links
// come from the page, phones come as two parts or none.

#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/enrichment.h"
#include "app/services/enrichment_internal.h"
#include "app/util/html_links.h"
#include "app/util/text.h"

namespace {

namespace enr = glants::services::enrichment;

// Reports the broken promise before aborting, so a crash file explains itself.
#define CHECK(condition)                                   \
  do {                                                     \
    if (!(condition)) {                                    \
      std::fprintf(stderr, "check failed: %s\n", #condition); \
      std::abort();                                        \
    }                                                      \
  } while (false)

bool contains(const std::vector<std::string>& values, const std::string& value) {
  for (const std::string& v : values) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pages reach the scanner decoded, so as valid UTF-8.
  std::string page = glants::util::text::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));

  glants::util::LinkCollector collector;
  collector.feed(page);
  // Whole hrefs are trimmed; a mail or phone value is what follows its prefix
  // in a trimmed href, so only its end is.
  for (const std::string& link : collector.links) {
    CHECK(!link.empty() && glants::util::strip_unicode_space(link) == link);
  }
  for (const auto* list : {&collector.mailtos, &collector.tels}) {
    for (const std::string& value : *list) {
      std::string prefixed = "x" + value;
      CHECK(glants::util::strip_unicode_space(prefixed) == prefixed);
    }
  }

  // The text search candidates of the real flow, plus the anchor values.
  static const RE2 email(enr::EMAIL_REGEX, [] {
    RE2::Options options;
    options.set_case_sensitive(false);
    return options;
  }());
  static const RE2 phone(enr::PHONE_REGEX);
  std::vector<std::string> emails = collector.mailtos;
  std::vector<std::string> phones = collector.tels;
  re2::StringPiece input(page), match;
  for (size_t pos = 0; pos < page.size() && email.Match(input, pos, page.size(), RE2::UNANCHORED, &match, 1);) {
    emails.emplace_back(match.data(), match.size());
    pos = static_cast<size_t>(match.data() - page.data()) + match.size();
  }
  for (size_t pos = 0; pos < page.size() && phone.Match(input, pos, page.size(), RE2::UNANCHORED, &match, 1);) {
    phones.emplace_back(match.data(), match.size());
    pos = static_cast<size_t>(match.data() - page.data()) + match.size();
  }

  if (auto picked = enr::_pick_first_email(emails)) {
    CHECK(RE2::FullMatch(*picked, email));
    for (char c : *picked) CHECK(!(c >= 'A' && c <= 'Z'));
  }
  auto [stored, normalized] = enr::_pick_first_phone(phones);
  CHECK(stored.has_value() == normalized.has_value());
  if (stored) CHECK(*stored == "54" + *normalized);

  for (std::string_view hint : {"facebook.com", "instagram.com", "linkedin.com"}) {
    if (auto link = enr::_pick_link(page, collector.links, hint)) {
      CHECK(contains(collector.links, *link) || page.find(*link) != std::string::npos);
    }
  }
  return 0;
}
