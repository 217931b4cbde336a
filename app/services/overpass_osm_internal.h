#pragma once
// Inner steps of the OpenStreetMap source, for its own implementation, its
// tests and its fuzz target: the keyword tables, the query builder and the
// element readers. Not part of the client's contract: the job runner uses
// overpass_osm.h only.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/overpass_osm.h"

namespace glants::util {
class HttpError;
}

namespace glants::services::overpass_osm {

// Tags searched for the keyword, in this order.
inline constexpr std::array<std::string_view, 7> TEXT_TAG_KEYS = {
    "name", "brand", "operator", "official_name", "description", "website", "contact:website"};
// Tags that say what kind of business an element is, in this order.
inline constexpr std::array<std::string_view, 6> BUSINESS_TAG_KEYS = {"shop",  "office",  "amenity",
                                                                      "craft", "tourism", "leisure"};
// Words never used as keyword tokens.
inline constexpr std::array<std::string_view, 22> STOPWORDS = {
    "y",   "de",  "el",  "en",  "la",   "un",     "con",     "del",     "las",      "los",      "por",
    "que", "rio", "una", "uno", "para", "cuarto", "cordoba", "trabaje", "trabajar", "trabajen", "argentina"};

// One row of KEYWORD_TAG_HINTS: keyword fragments and the tag values they imply.
struct KeywordTagHint {
  std::vector<std::string> fragments;
  std::map<std::string, std::vector<std::string>> values;  // tag key -> accepted values
};
extern const std::vector<KeywordTagHint> KEYWORD_TAG_HINTS;

// Tag key -> accepted values, keys and values in ascending order.
using TagHints = std::map<std::string, std::set<std::string>>;

// The comparison form of names, cities and keywords.
std::string _normalize_text(std::string_view value);
// _normalize_text with blanks as "-".
std::string _slugify(std::string_view value);
// Tokens of at least 4 characters that are not stop words, in order.
std::vector<std::string> _extract_tokens(std::string_view value);
// First occurrence of each trimmed lower-cased form, unchanged; empty ones dropped.
std::vector<std::string> _dedupe_keep_order(const std::vector<std::string>& values);
// The patterns a keyword is searched and scored with.
std::vector<std::string> _keyword_patterns(std::string_view keyword);
// The tag values that the keyword's fragments imply.
TagHints _keyword_tag_hints(std::string_view keyword);
// `value` with a backslash before every regex special character, blanks as \s+.
std::string _escape_overpass_regex(std::string_view value);
// The first 8 escaped patterns joined by "|"; absent when there is none.
std::optional<std::string> _build_text_regex(std::string_view keyword);
// Shortest round-trip decimal text of `value`, whole numbers with one decimal.
std::string _format_number(double value);
// The Overpass QL query over the box (lines joined by "\n", no final break).
std::string _build_bbox_query(double south, double west, double north, double east, std::string_view keyword,
                              int element_limit);
// The absolute form of a link (util::normalize_link_url, the rule shared by the
// directory and OpenStreetMap): http(s) in any letter case unchanged, "//x" as
// "https://x", anything else with "https://"; absent when blank.
std::optional<std::string> _normalize_url(std::string_view url);
// The Spanish sentence for an Overpass transport failure at `url` (no
// connection, time-out, name not resolved, TLS failure, connection cut, other),
// naming the endpoint and never libcurl's own text.
std::string _transport_failure_message(const util::HttpError& error, const std::string& url);
// The element's lat/lon, else its center's; absent otherwise.
std::optional<std::pair<double, double>> _element_lat_lon(const nlohmann::json& element);

// The address of a listing, the block its record derives from.
using AddressParts = models::PostalAddress;
using Tags = std::map<std::string, std::string>;
AddressParts _build_address(const Tags& tags, const std::optional<std::string>& fallback_city,
                            const std::optional<std::string>& fallback_province);
// First non-empty trimmed name, brand, operator or official_name; absent when none.
std::optional<std::string> _pick_name(const Tags& tags);
// Up to four "{key}={value}" pairs of the business tags and description.
std::optional<std::string> _category_text(const Tags& tags);
// Normalized name and text/business tag values, the text scored against.
std::string _business_text_blob(const Tags& tags, std::string_view name);
// Relevance of an element to the keyword; 0 means unrelated.
int _local_relevance_score(const Tags& tags, std::string_view keyword, std::string_view name);
// The element's tags as text (non-text values in their JSON form).
Tags _element_tags(const nlohmann::json& element);
// Steps after the Overpass answer: keeps, scores, sorts and caps the elements.
std::vector<OSMBusiness> _businesses_from_answer(const nlohmann::json& answer, std::string_view keyword,
                                                 const std::string& city,
                                                 const std::optional<std::string>& province, int max_results,
                                                 std::string_view osm_site_url);

}  // namespace glants::services::overpass_osm
