#include "app/services/contact_values.h"

#include <algorithm>
#include <array>

#include "app/util/ascii.h"
#include "app/util/browser_url.h"
#include "app/util/html_links.h"
#include "app/util/phone_numbers.h"
#include "app/util/url.h"

namespace glants::services::enrichment {
namespace {

// Last labels that name a file, never a mail domain (none of them is a top-level domain).
constexpr std::array<std::string_view, 31> kFileExtensions = {
    "png", "jpg",  "jpeg", "gif",  "webp", "svg", "ico",  "bmp",  "tif", "tiff", "avif",
    "heic", "css", "js",   "mjs",  "map",  "json", "xml", "pdf",  "mp4", "webm", "mp3",
    "woff", "woff2", "ttf", "otf", "eot",  "php", "html", "htm",  "aspx"};

// Hosts whose addresses are placeholders of templates or identities of
// error-reporting services embedded by site builders; subdomains count too.
constexpr std::array<std::string_view, 14> kJunkEmailHosts = {
    "example.com",  "example.org",    "example.net",   "sentry.io",      "wixpress.com",
    "bugsnag.com",  "rollbar.com",    "trackjs.com",   "raygun.io",      "domain.com",
    "yourdomain.com", "dominio.com",  "tudominio.com", "sudominio.com"};

bool is_host_or_subdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bool has_label(std::string_view host, std::string_view label) {
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    if (host.substr(start, dot - start) == label) return true;
    start = dot + 1;
  }
  return false;
}

std::string digits_of(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

// The value of the query parameter `name` in `query` (without "?"), decoded.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    size_t eq = pair.find('=');
    if (util::ascii_lower(std::string(pair.substr(0, eq))) == name) {
      return eq == std::string_view::npos ? "" : util::percent_decode(std::string(pair.substr(eq + 1)), true);
    }
    start = amp + 1;
  }
  return std::nullopt;
}

std::optional<std::string> international_digits(const std::string& written) {
  std::string digits = digits_of(written);
  if (digits.size() < 8) return std::nullopt;
  // A link dials what it says: a valid number with its country code is kept as written.
  auto international = util::phone_numbers::parse_ar_number("+" + digits);
  if (international && international->valid) return digits;
  // Sites also write the national form, which WhatsApp cannot dial.
  if (auto national = util::phone_numbers::parse_ar_number(digits); national && national->valid && national->argentine) {
    return national->e164_digits;
  }
  if (international && international->possible) return digits;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> mailto_addresses(std::string_view value) {
  std::string decoded = util::percent_decode(std::string(value.substr(0, value.find('?'))));
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t comma = decoded.find(',', start);
    if (comma == std::string::npos) comma = decoded.size();
    std::string_view address = util::strip_unicode_space(std::string_view(decoded).substr(start, comma - start));
    if (!address.empty()) out.emplace_back(address);
    start = comma + 1;
  }
  return out;
}

std::string tel_number(std::string_view value) { return util::percent_decode(std::string(value)); }

std::optional<std::string> decode_protected_email(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() < 4 || hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = nibble(hex[i]);
    int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  std::string out;
  for (size_t i = 1; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i] ^ bytes[0]);
    if (c < 0x21 || c > 0x7E) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<std::string> protected_email_hex(std::string_view link) {
  static constexpr std::string_view kPath = "/cdn-cgi/l/email-protection#";
  size_t at = util::ascii_lower(std::string(link)).find(kPath);
  if (at == std::string::npos) return std::nullopt;
  return std::string(link.substr(at + kPath.size()));
}

std::optional<std::string> whatsapp_number(std::string_view link) {
  std::string text = util::ascii_lower(std::string(util::strip_unicode_space(link)));
  if (text.rfind("whatsapp://", 0) == 0) {
    size_t question = text.find('?');
    if (question == std::string::npos || text.compare(11, 4, "send") != 0) return std::nullopt;
    auto phone = query_parameter(std::string_view(text).substr(question + 1), "phone");
    return phone ? international_digits(*phone) : std::nullopt;
  }
  if (text.find("://") == std::string::npos) text = "https://" + text;
  std::optional<std::string> url = util::browser_url(text);
  if (!url) return std::nullopt;
  std::optional<util::UrlParts> parts = util::parse_url(*url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return std::nullopt;
  std::string host = parts->host.rfind("www.", 0) == 0 ? parts->host.substr(4) : parts->host;
  if (host == "wa.me") {
    std::string_view path = std::string_view(parts->path).substr(1);
    return international_digits(util::percent_decode(std::string(path.substr(0, path.find('/')))));
  }
  if (host == "api.whatsapp.com" || host == "web.whatsapp.com" || host == "whatsapp.com") {
    if (parts->path != "/send" && parts->path != "/send/") return std::nullopt;
    auto phone = query_parameter(parts->query, "phone");
    return phone ? international_digits(*phone) : std::nullopt;
  }
  return std::nullopt;
}

bool is_junk_email(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view host = address.substr(at + 1);
  std::string_view last_label = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (std::find(kFileExtensions.begin(), kFileExtensions.end(), last_label) != kFileExtensions.end()) return true;
  if (has_label(host, "sentry")) return true;
  return std::any_of(kJunkEmailHosts.begin(), kJunkEmailHosts.end(),
                     [host](std::string_view junk) { return is_host_or_subdomain(host, junk); });
}

}  // namespace glants::services::enrichment
