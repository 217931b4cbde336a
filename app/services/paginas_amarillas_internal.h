#pragma once
// Inner steps of the directory source, for its own implementation, its tests
// and its fuzz targets: the keyword wordings, the page readers and the
// ranking. They never throw on malformed input: values of the wrong kind count
// as absent. Not part of the client's contract: the job runner uses
// paginas_amarillas.h only.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/services/paginas_amarillas.h"

namespace re2 {
class RE2;
}

namespace glants::services::paginas_amarillas {

// Words never used as keyword tokens.
inline constexpr std::array<std::string_view, 20> SEARCH_STOPWORDS = {
    "y",   "de",  "el",  "en",  "la",  "un",   "con",     "del",      "las",      "los",
    "por", "que", "una", "uno", "para", "trabaje", "trabajar", "trabajen", "construccion", "construcción"};

// The application-state script: captures its JSON text (case-insensitive,
// across lines, up to the first "</script>").
const re2::RE2& NEXT_DATA_RE();
// Every JSON-LD block: a script tag with type application/ld+json in either
// quotes; captures the content up to the next "</script>".
const re2::RE2& JSONLD_RE();

// The address of a listing, the block its record derives from.
using AddressParts = models::PostalAddress;

struct SocialUrls {
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;
  bool operator==(const SocialUrls&) const = default;
};

struct ContactUrls {
  std::optional<std::string> website;
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;
  bool operator==(const ContactUrls&) const = default;
};

// City score, has phone, has website, has e-mail; compared element by element.
using RelevanceScore = std::array<int, 4>;

// Lower-case, accents dropped, runs of anything but a-z and 0-9 turned into
// one "-", no "-" at the ends: "San Miguel de Tucumán" -> "san-miguel-de-tucuman".
std::string _slugify(std::string_view value);

// The keyword itself, then its significant tokens in combinations and alone;
// at most five, no two equal ignoring case. Empty for a blank keyword.
std::vector<std::string> _build_keyword_variants(std::string_view keyword);

// The ranked, capped businesses of one result page (application state first,
// then JSON-LD), deduplicated by _business_key.
std::vector<PABusiness> _extract_businesses_from_html(std::string_view html, const std::string& base_url,
                                                      const std::string& requested_city, int max_results);

// The listings at props.pageProps.results of the application state.
std::vector<PABusiness> _extract_pa_results_from_next_data(const nlohmann::json& payload,
                                                           const std::string& base_url);

// Flattens a JSON-LD value into its items (lists and "@graph" lists opened).
// The returned pointers point into `payload`.
std::vector<const nlohmann::json*> _extract_items_from_jsonld(const nlohmann::json& payload);

AddressParts _address_from_main_address(const nlohmann::json& main_address);

// (city, province) of a "City - Province" text; `fallback` is the city when
// the text is empty.
std::pair<std::optional<std::string>, std::optional<std::string>> _parse_locality_to_city_province(
    std::string_view locality, std::optional<std::string> fallback);

// The parts of a JSON-LD PostalAddress object.
AddressParts _build_address(const nlohmann::json& address_obj);

ContactUrls _extract_contact_map_urls(const nlohmann::json& contact_map);

// The first Facebook, Instagram and LinkedIn links of a sameAs value.
SocialUrls _extract_socials(const nlohmann::json& same_as);

// The absolute form of a link (util::normalize_link_url, the rule shared by the
// directory and OpenStreetMap): http(s) in any letter case unchanged, "//x" as
// "https://x", anything else with "https://"; absent when blank.
std::optional<std::string> _normalize_url(std::string_view url);

// Absolute form of a listing link relative to `base_url`.
std::optional<std::string> _normalize_profile_url(std::string_view base_url, std::string_view path_or_url);

// Trimmed text of a value; absent for null, false, zero, empty text, lists and
// objects. Numbers give their decimal text.
std::optional<std::string> _coerce_str(const nlohmann::json& value);
// _coerce_str of a text, or of the first list element that has one.
std::optional<std::string> _first_non_empty(const nlohmann::json& values);
// A finite decimal number from a number or a text; absent otherwise.
std::optional<double> _coerce_float(const nlohmann::json& value);
// _coerce_float truncated toward zero; absent outside the 64-bit range.
std::optional<long long> _coerce_int(const nlohmann::json& value);

RelevanceScore _locality_relevance_score(const PABusiness& business, const std::string& requested_city);

// Stable sort by relevance, highest first; only local records are kept when
// there is any; at most max(1, max_results) records.
std::vector<PABusiness> _finalize_ranked_results(std::vector<PABusiness> results, const std::string& requested_city,
                                                 int max_results);

// "name|phone|profile_url|city" (name and city lower-cased, all trimmed).
std::string _business_key(const PABusiness& business);

}  // namespace glants::services::paginas_amarillas
