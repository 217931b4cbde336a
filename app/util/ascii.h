#pragma once
// ASCII helpers for protocol text (header names, URLs, settings, SQL errors).
// Unicode-aware forms live in util/text.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace glants::util {

// Lower-cases ASCII letters only.
inline std::string ascii_lower(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value;
}

// Removes ASCII blanks (space, tab, line breaks, vertical tab, form feed) at both ends.
inline std::string ascii_trim(std::string_view value) {
  const char* blanks = " \t\r\n\v\f";
  auto begin = value.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return "";
  auto end = value.find_last_not_of(blanks);
  return std::string(value.substr(begin, end - begin + 1));
}

}  // namespace glants::util
