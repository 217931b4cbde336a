/*
 * Takes URLs apart, resolves references against a base, and escapes or unescapes text for them.
 * parse_url leaves the splitting to libcurl, whereas resolve_url uses its own splitter, because
 * resolution depends on telling an absent component from an empty one. There a reference is
 * stripped of line breaks and tabs, split, merged with the base, put back together and finally
 * escaped. Failure is reported as an empty optional, and no state is kept between calls.
 */
#include "app/util/url.h"
#include "app/util/ascii.h"
#include "app/util/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

namespace glants::util {
namespace {


using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Turns a missing component into "", so callers cannot tell it from an empty one. libcurl
// allocates the string, so it is copied and then released with curl_free.
std::string part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// Returns -1 for anything but a hex digit, which percent_decode also uses to mark a digit past the
// end of the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The five components of a URI reference (RFC 3986 appendix B); an absent
// component differs from an empty one ("?" alone gives an empty query).
struct Reference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<Reference> split_reference(std::string_view text) {
  Reference out;
  // The fragment is cut off first because it may itself contain "?": "a#b?c" has the fragment
  // "b?c" and no query. The query goes next, so a ":" or "/" inside either cannot be taken for
  // part of the scheme, authority or path.
  if (auto fragment = text.find('#'); fragment != std::string_view::npos) {
    out.fragment = std::string(text.substr(fragment + 1));
    text = text.substr(0, fragment);
  }
  if (auto query = text.find('?'); query != std::string_view::npos) {
    out.query = std::string(text.substr(query + 1));
    text = text.substr(0, query);
  }
  // A scheme is what stands before the first ":" when no "/" comes earlier;
  // text that is not a valid scheme name makes the reference a relative path.
  if (auto colon = text.find(':'); colon != std::string_view::npos && colon < text.find('/')) {
    if (is_scheme(text.substr(0, colon))) {
      out.scheme = ascii_lower(std::string(text.substr(0, colon)));
      text = text.substr(colon + 1);
    }
  }
  if (text.substr(0, 2) == "//") {
    text = text.substr(2);
    auto slash = text.find('/');
    // Without a slash the count is npos, so the rest of the text is the authority and the path
    // stays empty.
    out.authority = std::string(text.substr(0, slash));
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  out.path = std::string(text);
  return out;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string input) {
  // Segments move from the front of `in` to the end of `output`, and ".." takes the last one back.
  // For "/a/b/../c" the output grows to "/a/b", shrinks to "/a" and ends as "/a/c".
  std::string output;
  std::string_view in = input;
  auto drop_last_segment = [&output] {
    // With no slash left the whole output is erased, so surplus ".." segments stop at the root:
    // "/../c" gives "/c".
    auto slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Two of the three characters go, since the second slash begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../") {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, so a segment is moved together with the slash before it.
      // The slash after it stays in `in`, which guarantees that each pass shortens the input or
      // ends it.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      output.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return output;
}

// RFC 3986 section 5.2.3.
std::string merge_paths(const Reference& base, const std::string& path) {
  if (base.authority && base.path.empty()) return "/" + path;
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return path;
  // Replaces what follows the last slash of the base: "/a/b" with "c" gives "/a/c", and "/a/b/"
  // with "c" gives "/a/b/c".
  return base.path.substr(0, slash + 1) + path;
}

// RFC 3986 section 5.2.2, strict.
Reference resolve_reference(const Reference& base, const Reference& ref) {
  Reference target;
  if (ref.scheme) {
    target = ref;
    target.path = remove_dot_segments(ref.path);
    return target;
  }
  target.scheme = base.scheme;
  if (ref.authority) {
    target.authority = ref.authority;
    target.path = remove_dot_segments(ref.path);
    target.query = ref.query;
  } else {
    target.authority = base.authority;
    if (ref.path.empty()) {
      target.path = base.path;
      target.query = ref.query ? ref.query : base.query;
    } else {
      // Merging must come before the dot segments are removed, because ".." needs the base folders
      // to climb: "../c" against "/a/b" merges to "/a/../c" and becomes "/c".
      target.path = remove_dot_segments(ref.path.front() == '/' ? ref.path : merge_paths(base, ref.path));
      target.query = ref.query;
    }
  }
  // The base fragment is never inherited, even when the reference is empty.
  target.fragment = ref.fragment;
  return target;
}

// RFC 3986 section 5.3.
std::string recompose(const Reference& ref) {
  std::string out;
  if (ref.scheme) out += *ref.scheme + ":";
  if (ref.authority) out += "//" + *ref.authority;
  out += ref.path;
  if (ref.query) out += "?" + *ref.query;
  if (ref.fragment) out += "#" + *ref.fragment;
  return out;
}

// Percent-encodes every byte outside the characters a URI may hold
// (unreserved, reserved and "%"), as browsers do with what a page writes.
std::string encode_unsafe_bytes(const std::string& text) {
  // "%" is kept so that existing escapes are not encoded twice: "%20" stays as it is, while a
  // blank becomes "%20" and "é" becomes "%C3%A9".
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kAllowed.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  // The flag accepts schemes libcurl has no support for; it does not make the scheme optional, so
  // "host/path" gives no result.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = ascii_lower(part(handle.get(), CURLUPART_SCHEME));
  parts.host = ascii_lower(part(handle.get(), CURLUPART_HOST));
  // Holds only a port written in the URL; the scheme's default is not filled in.
  parts.port = part(handle.get(), CURLUPART_PORT);
  parts.path = part(handle.get(), CURLUPART_PATH);
  parts.query = part(handle.get(), CURLUPART_QUERY);
  parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
  return parts;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  std::optional<Reference> parsed_base = split_reference(base);
  // Only an absolute base can be resolved against; without a scheme the result would still be
  // relative.
  if (!parsed_base || !parsed_base->scheme) return std::nullopt;
  std::string cleaned;
  cleaned.reserve(reference.size());
  for (char c : reference) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::optional<Reference> parsed = split_reference(cleaned);
  if (!parsed) return std::nullopt;
  return encode_unsafe_bytes(recompose(resolve_reference(*parsed_base, *parsed)));
}

std::optional<std::string> normalize_link_url(std::string_view url) {
  std::string value = util::text::trim_whitespace(url);
  if (value.empty()) return std::nullopt;
  std::string head = ascii_lower(value.substr(0, 8));
  if (head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0) return value;
  if (value.rfind("//", 0) == 0) return "https:" + value;
  return "https://" + value;
}

// Form-style encoding for a single value: a blank becomes "+", and reserved characters are escaped
// too, so "a b/ñ" gives "a+b%2F%C3%B1". Encoding a whole URL with it would escape its separators.
std::string percent_encode(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The unsigned type matters: std::isalnum is undefined for negative values, and the shift below
  // must yield an index from 0 to 15.
  for (unsigned char c : value) {
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0x0F]};
    }
  }
  return out;
}

std::string percent_decode(const std::string& value, bool plus_is_blank) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '%') {
      int high = i + 1 < value.size() ? hex_value(value[i + 1]) : -1;
      int low = i + 2 < value.size() ? hex_value(value[i + 2]) : -1;
      // "%41" gives 4 * 16 + 1 = 65, "A". An incomplete or invalid escape such as "%4" or "%zz"
      // falls through and its "%" is copied literally. An escaped plus, "%2B", stays a plus even
      // when `plus_is_blank` is set, since the continue skips that replacement.
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_blank && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace glants::util
