#pragma once
// Links resolved the way browsers resolve them (the URL Standard's parser for
// the special schemes http, https, ws, wss and ftp), and host names converted
// to the ASCII form that is looked up and compared (IDNA2008 with the UTS #46
// mapping, through libidn2). Website enrichment reads pages as a browser
// does, so it resolves their links with these functions. Stateless; safe
// from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace glants::util {

// Resolves `reference` (as written in a page) against the absolute URL
// `base`, as a browser does when `base` is an http(s), ws(s) or ftp URL:
// leading and trailing C0 controls and blanks are trimmed, tab/LF/CR removed;
// "\" counts as "/"; "%2e" counts as "." in dot segments; "https:x" and
// "///x" take the browser's meaning; the host is percent-decoded, converted
// to ASCII (host_to_ascii) and checked; IPv4 and IPv6 addresses come out in
// their canonical form; the default port is dropped; each part is
// percent-encoded with its own set. Returns the serialized URL, or absent
// when a browser would refuse it (bad host, bad port, empty host...).
// A reference whose own scheme is neither special nor "file" is returned as
// written (scheme lower-cased): such links are never fetched. A `base` of
// another scheme falls back on the RFC 3986 resolution of resolve_url.
std::optional<std::string> resolve_browser_url(const std::string& base, const std::string& reference);

// The browser's form of an absolute URL (resolve_browser_url against itself):
// what is fetched. Absent when a browser would refuse it.
std::optional<std::string> browser_url(const std::string& url);

// The ASCII form of a host name given in UTF-8: ASCII letters lower-cased;
// any other text mapped and converted by UTS #46 (non-transitional, so "ß"
// stays and makes a Punycode label) into "xn--" labels, full-width letters
// and ideographic full stops becoming their ASCII forms. Absent when the name
// cannot be converted (disallowed characters, bad bidirectional text...).
std::optional<std::string> host_to_ascii(std::string_view host);

}  // namespace glants::util
