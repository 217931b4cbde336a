/*
 * Turns a base URL and a reference into one absolute URL in browser form, or into nothing when
 * some part is refused. resolve_browser_url cleans both texts, parses the base on its own, parses
 * the reference against that result and serializes the outcome. parse_special chooses between the
 * authority route, which reads user, host and port afresh, and the relative route, which starts
 * from a copy of the base. Hosts pass through parse_host, which sends them on to the IPv6, IDN or
 * IPv4 code. The parts of a Url are stored already encoded, so serialize only joins them.
 */
#include "app/util/browser_url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/util/ascii.h"
#include "app/util/url.h"

namespace glants::util {
namespace {

// The parts of a URL of a special scheme, as the URL Standard keeps them.
struct Url {
  std::string scheme;
  // User name and password are held percent-encoded; both are empty when the URL has none.
  std::string username;
  std::string password;
  std::string host;  // serialized (ASCII domain, IPv4 dotted, "[IPv6]")
  std::optional<int> port;
  // Encoded segments without their slashes: "/a/" is held as "a" and an empty segment, "/" as a
  // single empty segment.
  std::vector<std::string> path;
  // Absent and empty differ: "a?" keeps an empty query and is written back with its "?", while "a"
  // has none.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

struct Special {
  std::string_view scheme;
  int default_port;
};
constexpr std::array<Special, 5> kSpecialSchemes = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

// The pointer leads into the static table, so it stays valid and callers never free it. The
// comparison is exact, so the scheme must already be lower-case, as leading_scheme returns it.
const Special* special_scheme(std::string_view scheme) {
  for (const Special& special : kSpecialSchemes) {
    if (special.scheme == scheme) return &special;
  }
  return nullptr;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The percent-encode sets of the URL Standard (bytes 0x7F and above are
// always encoded, so a non-ASCII code point becomes its UTF-8 bytes).
enum class EncodeSet { c0, fragment, special_query, path, userinfo };

// Tells whether byte c must be escaped in the given part. No set holds "%", so escapes that are
// already in the text are not encoded a second time.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c >= 0x7F) return true;
  auto has = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return has(" \"<>`");
    case EncodeSet::special_query:
      return has(" \"#<>'");
    case EncodeSet::path:
      return has(" \"#<>?`{}");
    case EncodeSet::userinfo:
      return has(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

// Works byte by byte: a blank in a path becomes "%20", the two UTF-8 bytes of "é" become "%C3%A9",
// and an existing "%20" stays as it is.
std::string encode(std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Trims leading and trailing C0 controls and blanks, removes tab, LF and CR.
std::string clean_input(std::string_view input) {
  size_t begin = 0;
  size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
  }
  return out;
}

// The scheme at the start of `input` (lower-cased) when it has one.
std::optional<std::string> leading_scheme(std::string_view input) {
  // A scheme starts with a letter and runs to the first ":". Any character outside its alphabet
  // ends the search, so "a/b:c" has no scheme and is read as a relative path.
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  for (size_t i = 1; i < input.size(); ++i) {
    char c = input[i];
    if (c == ':') return ascii_lower(std::string(input.substr(0, i)));
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// ---- IPv4 ----------------------------------------------------------------

// One part of an IPv4 address (decimal, "0x" hexadecimal or "0" octal).
std::optional<uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  // A bare "0x" has no digits left at this point and counts as 0. "010" is read in base 8 and
  // gives 8, while "08" fails because 8 is no octal digit.
  uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (is_digit(c)) digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;  // large enough to fail, never overflows
  }
  return value;
}

// Returns at least one part, even for an empty host, so callers may use back() freely. "a." gives
// "a" and an empty part. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The URL Standard's test for a host that must be read as an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    // One trailing dot is ignored, so "1.2.3.4." still counts as an address.
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The limit for the last part depends on the count: 2^32 for one part, 2^24 for two, 2^8 for
  // four. Together with the 255 check above it keeps the sum within 32 bits.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----------------------------------------------------------------

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL Standard's IPv6 parser, then its serializer (longest zero run compressed).
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  // piece is the index of the next 16-bit piece to fill. compress is the index just after the
  // "::", or -1 while none has been seen; the "::" itself takes up one zero piece.
  int piece = 0;
  int compress = -1;
  size_t i = 0;
  const size_t n = input.size();
  // Reading past the end yields NUL, which is no digit, colon or dot, so the look-ahead below
  // needs no bounds checks.
  auto at = [&](size_t k) { return k < n ? input[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return std::nullopt;
    i = 2;
    compress = ++piece;
  }
  while (i < n) {
    if (piece == 8) return std::nullopt;
    if (input[i] == ':') {
      // A second "::" is refused, since the lengths of the two zero runs could not be told apart.
      if (compress != -1) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && hex_digit(at(i)) >= 0) {
      value = value * 16 + hex_digit(at(i));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail, so go back and read them
      // again as decimal.
      i -= static_cast<size_t>(length);
      // The IPv4 tail fills two pieces, so it may start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (i < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (input[i] == '.' && numbers_seen < 4) ++i;
          else return std::nullopt;
        }
        if (!is_digit(at(i))) return std::nullopt;
        while (is_digit(at(i))) {
          int number = at(i) - '0';
          // A number that is already 0 may not take another digit, so "01" is refused. The value
          // is checked after each digit and cannot overflow.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++i;
        }
        // Two decimal numbers share a piece: "1.2" becomes 1 * 256 + 2 = 0x0102. The index
        // therefore moves on only after the second and the fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single ":" at the end is refused. In "1::" the second colon is still ahead here, and the
      // next round of the loop takes it as the compression.
      if (i >= n) return std::nullopt;
    } else if (i < n) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, leaving zeros in the gap. For "::1", compress
    // is 1 and piece is 2, so one swap carries the 1 from index 1 to index 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written "::".
  int best = -1;
  // Starting at 1 with a strict comparison leaves a lone zero uncompressed and lets the earlier of
  // two equal runs win.
  int best_length = 1;
  for (int k = 0; k < 8;) {
    if (address[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && address[k] == 0) ++k;
    if (k - start > best_length) {
      best = start;
      best_length = k - start;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore_zero && address[k] == 0) continue;
    ignore_zero = false;
    if (k == best) {
      // A piece before the run has already written its own ":", so one more completes the "::". At
      // index 0 nothing precedes it and both are needed.
      out += k == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece_text;
    uint16_t v = address[k];
    // The loop body runs at least once, so a zero piece outside the compressed run is written as
    // "0".
    do {
      piece_text.insert(piece_text.begin(), kHex[v & 0xF]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += piece_text;
    if (k != 7) out += ':';
  }
  return out + "]";
}

// ---- hosts ---------------------------------------------------------------

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The host parser of the URL Standard for special schemes.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Decoding comes first so that escaped UTF-8 bytes reach the conversion as text. The checks
  // follow because the mapping can produce new ASCII characters, such as the digits of an IPv4
  // address from full-width ones.
  std::optional<std::string> ascii = host_to_ascii(percent_decode(std::string(input)));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- the parser ----------------------------------------------------------

bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lower(std::string(segment)) == "%2e"; }

// Sees the segment before encoding; encode would leave "%2e" as it is, so escaped dots have to be
// recognised here.
bool is_double_dot(std::string_view segment) {
  std::string lower = ascii_lower(std::string(segment));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path state over `text` (up to "?" or "#"), appending to `path`.
void parse_path(std::string_view text, std::vector<std::string>& path) {
  size_t start = 0;
  while (true) {
    size_t slash = start;
    while (slash < text.size() && !is_slash(text[slash])) ++slash;
    bool at_end = slash >= text.size();
    std::string_view segment = text.substr(start, slash - start);
    if (is_double_dot(segment)) {
      if (!path.empty()) path.pop_back();
      if (at_end) path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (at_end) path.emplace_back();
    } else {
      path.push_back(encode(segment, EncodeSet::path));
    }
    if (at_end) break;
    start = slash + 1;
  }
}

// Path, query and fragment of `rest`, which starts at the path (or at "?"/"#").
void parse_tail(std::string_view rest, Url& url, bool keep_path) {
  // The fragment is cut off first because it may contain "?": "a#b?c" has a fragment "b?c" and no
  // query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), EncodeSet::special_query);
    rest = rest.substr(0, question);
  }
  if (!keep_path) url.path.clear();
  // This slash only separates the path from what precedes it; left in place, it would add an empty
  // first segment.
  if (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  parse_path(rest, url.path);
}

// The authority states from the first character after the slashes.
std::optional<Url> parse_authority(std::string scheme, std::string_view rest, const Special& special) {
  Url url;
  url.scheme = std::move(scheme);
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  // The last "@" ends the user information. Earlier ones belong to it and are encoded: "u@v@h"
  // gives user "u%40v" and host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
    authority = authority.substr(at + 1);
  }
  // The port starts at the first ":" outside brackets.
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::optional<std::string> host = parse_host(authority.substr(0, colon));
  if (!host) return std::nullopt;
  url.host = *host;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    if (!port.empty()) {
      long value = 0;
      for (char c : port) {
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits is refused before value can overflow.
        if (value > 65535) return std::nullopt;
      }
      if (value != special.default_port) url.port = static_cast<int>(value);
    }
  }
  parse_tail(rest.substr(end), url, false);
  return url;
}

std::string_view skip_slashes(std::string_view text) {
  while (!text.empty() && is_slash(text.front())) text.remove_prefix(1);
  return text;
}

// The relative states: `rest` has no scheme of its own (or the base's).
std::optional<Url> parse_relative(std::string_view rest, const Url& base, const Special& special) {
  // Two or more slashes of either kind start a new authority, and only the scheme comes from the
  // base.
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    return parse_authority(base.scheme, skip_slashes(rest), special);
  }
  // Start from the base and replace only what the reference states. The fragment is never
  // inherited, whereas the query survives an empty or "#" reference.
  Url url = base;
  url.fragment.reset();
  if (rest.empty()) return url;
  char first = rest.front();
  if (is_slash(first)) {
    url.query.reset();
    parse_tail(rest, url, false);
  } else if (first == '?') {
    // Handled apart from parse_tail, which would append a segment to the path; here the base's
    // path must stay unchanged.
    std::string_view query = rest.substr(1);
    size_t hash = query.find('#');
    if (hash != std::string_view::npos) url.fragment = encode(query.substr(hash + 1), EncodeSet::fragment);
    url.query = encode(query.substr(0, hash), EncodeSet::special_query);
  } else if (first == '#') {
    url.fragment = encode(rest.substr(1), EncodeSet::fragment);
  } else {
    url.query.reset();
    // The base's last segment gives way to the reference: "c" against "/a/b" gives "/a/c", and
    // against "/a/b/" it gives "/a/b/c".
    if (!url.path.empty()) url.path.pop_back();
    parse_tail(rest, url, true);
  }
  return url;
}

// Without a base the input must carry a special scheme of its own. A base must itself come from
// this function: its scheme is then in the table, and the lookup in the last line cannot return
// null.
std::optional<Url> parse_special(const std::string& input, const Url* base) {
  std::optional<std::string> scheme = leading_scheme(input);
  if (scheme) {
    const Special* special = special_scheme(*scheme);
    if (!special) return std::nullopt;
    std::string_view rest = std::string_view(input).substr(scheme->size() + 1);
    // "http:x" on an http page is relative to it; on any other page it names a host.
    if (base && base->scheme == *scheme) return parse_relative(rest, *base, *special);
    return parse_authority(*scheme, skip_slashes(rest), *special);
  }
  if (!base) return std::nullopt;
  return parse_relative(input, *base, *special_scheme(base->scheme));
}

std::string serialize(const Url& url) {
  std::string out = url.scheme + "://";
  // User information is written when either part is present, so a password without a user name
  // comes out as ":p@".
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  for (const std::string& segment : url.path) out += "/" + segment;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace

std::optional<std::string> host_to_ascii(std::string_view host) {
  bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII names bypass libidn2 and only change case, so "A_b.example" becomes "a_b.example".
  if (ascii) return ascii_lower(std::string(host));
  std::string text(host);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Takes over the buffer that libidn2 allocated, before the result is tested, so every return
  // path releases it.
  std::unique_ptr<char, decltype(&idn2_free)> owned(out, &idn2_free);
  if (rc != IDN2_OK || !out) return std::nullopt;
  return ascii_lower(std::string(out));
}

std::optional<std::string> resolve_browser_url(const std::string& base, const std::string& reference) {
  std::optional<std::string> base_scheme = leading_scheme(base);
  if (!base_scheme || !special_scheme(*base_scheme)) return resolve_url(base, reference);
  std::optional<Url> parsed_base = parse_special(clean_input(base), nullptr);
  if (!parsed_base) return std::nullopt;
  std::string input = clean_input(reference);
  std::optional<std::string> scheme = leading_scheme(input);
  // Only control and non-ASCII bytes are escaped after such a scheme; blanks stay, and the base
  // plays no part.
  if (scheme && !special_scheme(*scheme)) {
    // mailto:, tel:, javascript:, file: and the like are never fetched.
    return *scheme + encode(std::string_view(input).substr(scheme->size()), EncodeSet::c0);
  }
  std::optional<Url> url = parse_special(input, &*parsed_base);
  if (!url) return std::nullopt;
  return serialize(*url);
}

std::optional<std::string> browser_url(const std::string& url) { return resolve_browser_url(url, url); }

}  // namespace glants::util
