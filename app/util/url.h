#pragma once
// URL parsing over libcurl's URL API, relative-reference resolution as
// RFC 3986 section 5.2 specifies it, and the absolute form of the links that
// the directory and OpenStreetMap give.

#include <optional>
#include <string>
#include <string_view>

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

// Resolves `reference` against the absolute URL `base` exactly as RFC 3986
// section 5.2 says (strict: a reference with a scheme is taken as it is): a
// fragment-only or query-only reference keeps the base's path, "." and ".."
// segments are removed, the base's fragment is never kept. As browsers do,
// ASCII tab, line feed and carriage return inside the reference are dropped,
// and bytes that may not appear in a URL (blanks, controls, non-ASCII, "<",
// ">", quotes, braces...) are percent-encoded in the result. The scheme comes
// out lower-cased; nothing else is normalized. Absent when `base` has no
// scheme.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// Encodes a query-string value: letters, digits and "-._~" stay, a blank
// becomes "+", every other byte becomes %XX.
std::string percent_encode(const std::string& value);

// The absolute form of a link given by a listing: trimmed (Unicode white
// space); absent when empty; a value that starts with "http://" or "https://"
// in any letter case is returned unchanged; "//host..." gets "https:" in
// front; anything else gets "https://" in front.
std::optional<std::string> normalize_link_url(std::string_view url);

// Decodes %XX sequences ("+" stays unless plus_is_blank).
std::string percent_decode(const std::string& value, bool plus_is_blank = false);

}  // namespace glants::util
