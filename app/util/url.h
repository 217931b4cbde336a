#pragma once
// URL parsing and relative-reference resolution over libcurl's URL API.

#include <optional>
#include <string>

namespace glants::util {

struct UrlParts {
  std::string scheme;    // lower-cased
  std::string host;      // as written in the URL, lower-cased
  std::string port;      // empty when absent
  std::string path;      // "/" at least for http(s)
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

// Parses an absolute URL; absent when it is not one (or the grammar rejects it).
std::optional<UrlParts> parse_url(const std::string& url);

// Resolves `reference` against the absolute URL `base`; absent on failure.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// Encodes a query-string value: letters, digits and "-._~" stay, a blank
// becomes "+", every other byte becomes %XX.
std::string percent_encode(const std::string& value);

// Decodes %XX sequences ("+" stays unless plus_is_blank).
std::string percent_decode(const std::string& value, bool plus_is_blank = false);

}  // namespace glants::util
