// Feeds arbitrary bytes to every comparison form and checks that none crashes
// and that each result stays inside its documented alphabet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/services/normalization.h"
#include "app/util/text.h"

namespace {

// Aborting, unlike assert, still works in builds with NDEBUG, and the fuzzer records the input
// that led to it.
void require(bool condition) {
  if (!condition) std::abort();
}

// An empty string passes, so check_phone needs its separate length check to rule one out.
bool all_digits(const std::string& value) {
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void check_normalize_text(std::string_view input) {
  using glants::services::normalization::normalize_text;
  const std::string result = normalize_text(input);
  // The empty test comes first because front() and back() are undefined on an empty string.
  require(result.empty() || (result.front() != ' ' && result.back() != ' '));
  require(result.find("  ") == std::string::npos);
  for (char c : result) require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ');
  // Normalizing twice must equal normalizing once, so an already normalized value can be passed in
  // again and still compare equal.
  require(normalize_text(result) == result);
}

void check_strip_accents(std::string_view input) {
  const std::string result = glants::services::normalization::strip_accents(input);
  require(glants::util::text::sanitize_utf8(result) == result);
  require(glants::util::text::drop_combining_marks(result) == result);
}

void check_phone(std::string_view input) {
  namespace n = glants::services::normalization;
  const n::PhoneParts parts = n::crm_normalize_phone_parts(input);
  // Both parts are set or neither is; this is what lets the last check dereference stored after
  // testing only normalized.
  require(parts.stored.has_value() == parts.normalized.has_value());
  require(n::normalize_phone(input) == parts.normalized);
  if (!parts.normalized) return;
  require(all_digits(*parts.normalized));
  require(parts.normalized->size() >= 7 && parts.normalized->size() <= 10);
  // The stored form is the 7 to 10 digits behind "54": normalized "3415550123" goes with stored
  // "543415550123".
  require(*parts.stored == "54" + *parts.normalized);
}

void check_domain(std::string_view input) {
  const auto result = glants::services::normalization::extract_domain(input);
  if (!result) return;
  require(!result->empty());
  require(glants::util::text::sanitize_utf8(*result) == *result);
  require(result->find_first_of("/?#\t\r\n") == std::string::npos);
  // Trimmed before the one "www." is removed, so a blank may follow that prefix.
  const std::string before_prefix = "www." + *result;
  require(glants::util::text::trim_whitespace(*result) == *result ||
          glants::util::text::trim_whitespace(before_prefix) == before_prefix);
  require(glants::util::text::to_lower(*result) == *result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view borrows the fuzzer's buffer and carries its length, so zero bytes and invalid UTF-8
  // reach every check.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_strip_accents(input);
  check_normalize_text(input);
  check_phone(input);
  check_domain(input);
  return 0;
}
