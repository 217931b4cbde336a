// Fuzzes the JSON text of storage columns: whatever a column holds parses or
// is absent, and the storage writer gives ASCII text that reads back as the
// same value. Seeds: the JSON fixtures of the sources.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/util/json_text.h"
#include "app/util/text.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Invalid UTF-8 in a string is written as U+FFFD: compare against that form.
nlohmann::json with_clean_strings(const nlohmann::json& value) {
  if (value.is_string()) return glants::util::text::sanitize_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(with_clean_strings(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items())
      out[glants::util::text::sanitize_utf8(key)] = with_clean_strings(item);
    return out;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = glants::util::parse_json(input);
  if (!parsed) return 0;
  const std::string written = glants::util::to_storage_json(*parsed);
  for (unsigned char c : written) require(c < 0x80);
  auto again = glants::util::parse_json(written);
  require(again.has_value());
  require(*again == with_clean_strings(*parsed));
  require(glants::util::to_storage_json(*again) == written);
  return 0;
}
