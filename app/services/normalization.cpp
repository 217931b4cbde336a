#include "app/services/normalization.h"

#include <arpa/inet.h>

#include <array>

#include "app/util/text.h"

namespace glants::services::normalization {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_scheme_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ipvfuture(std::string_view host) {
  if (host.size() < 4 || (host[0] != 'v' && host[0] != 'V')) return false;
  size_t i = 1;
  while (i < host.size() && is_hex_digit(host[i])) ++i;
  if (i == 1 || i >= host.size() || host[i] != '.') return false;
  ++i;
  if (i == host.size()) return false;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:";
  for (; i < host.size(); ++i) {
    const char c = host[i];
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_ipv6(std::string_view host) {
  // Checked first so that inet_pton never sees a NUL byte that would hide the rest.
  for (char c : host) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return false;
  }
  std::array<unsigned char, 16> address{};
  const std::string terminated(host);
  return inet_pton(AF_INET6, terminated.c_str(), address.data()) == 1;
}

// False when the URL grammar rejects the brackets of an authority.
bool brackets_are_valid(std::string_view authority) {
  const bool has_open = authority.find('[') != std::string_view::npos;
  const bool has_close = authority.find(']') != std::string_view::npos;
  if (has_open != has_close) return false;
  if (!has_open) return true;
  std::string_view host = authority.substr(authority.find('[') + 1);
  host = host.substr(0, host.find(']'));
  return is_ipvfuture(host) || is_ipv6(host);
}

// The authority of `text` (already holding "://" or prefixed with "https://"),
// as the URL grammar splits it: empty without a scheme or a "//" after it.
std::string_view split_authority(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_letter(text[0])) return {};
  for (size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i])) return {};
  }
  const std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return {};
  const size_t end = rest.find_first_of("/?#", 2);
  return rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
}

}  // namespace

std::string strip_accents(std::string_view value) { return util::text::drop_combining_marks(util::text::nfkd(value)); }

std::string normalize_text(std::optional<std::string_view> value) {
  if (!value || value->empty()) return {};
  // Accents go after lower-casing so that multi-character lower-case mappings
  // ("İ" -> "i" + U+0307) lose their marks too.
  const std::string folded = strip_accents(util::text::to_lower(util::text::trim_whitespace(*value)));
  // Every character outside a-z and 0-9 becomes a blank and every run of white
  // space becomes one blank; together: each run of such characters becomes one
  // blank, with none at either end.
  std::string out;
  out.reserve(folded.size());
  bool pending_blank = false;
  for (char32_t c : util::text::code_points(folded)) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
    if (!keep) {
      pending_blank = true;
      continue;
    }
    if (pending_blank && !out.empty()) out.push_back(' ');
    pending_blank = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

PhoneParts crm_normalize_phone_parts(std::optional<std::string_view> value) {
  if (!value || value->empty()) return {};
  // Byte-wise is safe: no byte of a multi-byte UTF-8 sequence is an ASCII digit.
  std::string digits;
  for (char c : *value) {
    if (is_ascii_digit(c)) digits.push_back(c);
  }
  if (digits.size() < 8) return {};
  // The Argentine international mobile form "549..." drops its "9"; checked
  // after the length test, so eight digits starting "549" end up as seven.
  if (digits.starts_with("549") && digits.size() >= 5) digits = "54" + digits.substr(3);
  std::string normalized = digits.size() > 10 ? digits.substr(digits.size() - 10) : digits;
  return PhoneParts{"54" + normalized, std::move(normalized)};
}

std::optional<std::string> normalize_phone(std::optional<std::string_view> value) {
  return crm_normalize_phone_parts(value).normalized;
}

std::optional<std::string> extract_domain(std::optional<std::string_view> url) {
  if (!url || url->empty()) return std::nullopt;
  std::string prefixed = url->find("://") == std::string_view::npos ? "https://" + std::string(*url) : std::string(*url);
  // Leading ASCII controls and blanks are ignored; tab, CR and LF are removed anywhere.
  std::string cleaned;
  cleaned.reserve(prefixed.size());
  size_t start = 0;
  while (start < prefixed.size() && static_cast<unsigned char>(prefixed[start]) <= 0x20) ++start;
  for (size_t i = start; i < prefixed.size(); ++i) {
    const char c = prefixed[i];
    if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);
  }
  const std::string_view authority = split_authority(cleaned);
  // A malformed authority yields absent rather than an error: one bad website
  // of one business must not fail a whole job.
  if (authority.empty() || !brackets_are_valid(authority)) return std::nullopt;
  std::string domain = util::text::trim_whitespace(util::text::to_lower(authority));
  if (domain.starts_with("www.")) domain.erase(0, 4);
  if (domain.empty()) return std::nullopt;
  return domain;
}

}  // namespace glants::services::normalization
