#pragma once
// Website enrichment: reads a business's own website (the home page and up to
// four same-site contact, about or location pages) and picks one e-mail
// address, one phone and the Facebook, Instagram and LinkedIn links from it.
// Every function here is stateless and may be called from any thread. The
// pickers it is made of are in enrichment_internal.h.

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glants::services::enrichment {

// What a website gave; every field is absent unless found. `phone` and
// `normalized_phone` are both present or both absent.
struct WebsiteEnrichment {
  std::optional<std::string> email;             // lower-cased
  std::optional<std::string> phone;             // stored form ("54" + normalized)
  std::optional<std::string> normalized_phone;  // last ten digits
  std::optional<std::string> phone_text;        // the same phone as the page wrote it
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;
  std::optional<std::string> whatsapp;  // digits in international form, from the first chat link
};

// E-mail addresses, matched case-insensitively.
inline constexpr std::string_view EMAIL_REGEX = R"([A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})";

// Phone numbers: an optional "+", a digit, at least seven digits, hyphens,
// white space, parentheses or dots, and a final digit. Digits are all Unicode
// decimal digits and white space all Unicode white space, spelt out for RE2.
inline constexpr std::string_view PHONE_REGEX =
    R"((?:\+?\p{Nd}[\p{Nd}\-\t\n\x0B\f\r\x1C-\x1F \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029})"
    R"(\x{202F}\x{205F}\x{3000}().]{7,}\p{Nd}))";

// Substrings of a same-site URL that make it a candidate page, in this order.
inline constexpr std::array<std::string_view, 8> CONTACT_PATH_HINTS = {
    "contact", "contacto", "about", "nosotros", "quienes-somos", "empresa", "sucurs", "ubic"};

// How many characters (Unicode code points) of each page are analysed.
inline constexpr std::size_t kRootPageChars = 250000;
inline constexpr std::size_t kCandidatePageChars = 180000;
inline constexpr std::size_t kMaxCandidatePages = 4;

// Reads `website` (a URL, or a bare host name that is then fetched over
// https) with a fresh HTTP client whose every time-out is
// `request_timeout_seconds` (the setting request_timeout_seconds in
// production), and returns what it found. Blocks for at most five requests,
// one after the other. Never throws for network, HTTP, URL or markup trouble:
// an absent or empty website, an unreachable or failing home page (time-out,
// status 400 or more) give an empty record; a failing candidate page is
// skipped. Once `stop` is requested, a request in progress ends and the call
// throws util::StopRequested.
WebsiteEnrichment enrich_from_website(const std::optional<std::string>& website, double request_timeout_seconds,
                                      const std::stop_token& stop = {});

}  // namespace glants::services::enrichment
