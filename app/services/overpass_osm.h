#pragma once
// The OpenStreetMap source: finds businesses for one keyword in one city.
// The city is geocoded once through Nominatim (and kept in a disk cache for
// good), an Overpass QL query over its bounding box asks for elements whose
// tags match the keyword, and the returned elements are scored for relevance
// and handed back, best first, as OSMBusiness records.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "app/util/clock.h"

namespace glants::util {
class HttpClient;
class HttpError;
}

namespace glants::overpass_osm {

// Default origins of the outside services and of the contact URL named in
// the user agent (both public services require an identifying agent): the
// defaults of the settings.
inline constexpr const char* DEFAULT_NOMINATIM_URL = config::DEFAULT_NOMINATIM_URL;
inline constexpr const char* DEFAULT_OVERPASS_PRIMARY_URL = config::DEFAULT_OVERPASS_PRIMARY_URL;
inline constexpr const char* DEFAULT_OVERPASS_MIRROR_URL = config::DEFAULT_OVERPASS_MIRROR_URL;
inline constexpr const char* DEFAULT_OSM_SITE_URL = config::DEFAULT_OSM_SITE_URL;
inline constexpr const char* DEFAULT_CONTACT_URL = config::DEFAULT_OSM_CONTACT_URL;

// "KorvandeloGlants/1.0 (+{contact_url})".
std::string user_agent(std::string_view contact_url);
// The agent with the default contact URL.
extern const std::string USER_AGENT;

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

// A business found in OpenStreetMap data. Plain record.
struct OSMBusiness {
  std::string name;
  std::string osm_type;  // "node", "way" or "relation"
  long long osm_id = 0;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> province;
  std::optional<std::string> country;
  std::optional<std::string> postal_code;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> category_text;
  std::optional<std::string> website;
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;
  std::string profile_url;
  std::map<std::string, std::string> tags;
  int relevance_score = 0;
};

// The error of this source; its message is the Spanish sentence the user reads.
class OverpassOsmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A geocoded city as kept in the cache file cache/geo_city/{slug}.json.
struct GeoCity {
  double lat = 0;
  double lon = 0;
  double south = 0;
  double north = 0;
  double west = 0;
  double east = 0;
  std::optional<std::string> display_name;
};

// Where the client sends its requests.
struct OSMEndpoints {
  std::string nominatim_url = DEFAULT_NOMINATIM_URL;
  std::vector<std::string> overpass_urls = {DEFAULT_OVERPASS_PRIMARY_URL, DEFAULT_OVERPASS_MIRROR_URL};
  std::string osm_site_url = DEFAULT_OSM_SITE_URL;  // origin of profile_url
  std::string contact_url = DEFAULT_CONTACT_URL;    // named in the user agent
};

// HTTP time-outs (short ones in tests). total_seconds bounds a whole
// exchange; zero means no bound beyond the others.
struct OSMTimeouts {
  double connect_seconds = 12.0;
  double read_seconds = 35.0;
  double total_seconds = 0.0;
};

// The Nominatim request spacing, shared by every client of the process: at
// least 1.2 s between two requests. Guards itself; safe from any thread.
class NominatimSpacing {
 public:
  static constexpr double kIntervalSeconds = 1.2;
  static NominatimSpacing& instance();

  // Returns once the caller may send a Nominatim request and records that
  // moment as the last request time. Waits through `clock`, never while
  // holding the lock.
  void wait_turn(util::Clock& clock);
  // Forgets the last request time, so the next caller does not wait
  // (test suites call this to stay independent of each other).
  void reset();

 private:
  std::mutex mutex_;
  std::optional<util::Clock::time_point> last_request_;
};

// Client of Nominatim and Overpass for one job run. Used by one thread at a
// time (the job runner's worker thread); several clients may run at once.
//
// Contract with the job runner: build one client per run, call search() once
// per keyword, and call close() at the end of the run whatever happened. The
// runner passes the part of the job's city before its first comma, the job's
// province when it knows one, and max_results = max(20, min(3 x
// max_results_per_keyword, 120)). Calls are synchronous on the caller's
// thread (the Nominatim spacing may pause it through the clock). A
// search raises OverpassOsmError for the failures meant for the user
// (Nominatim status >= 400, both Overpass endpoints failing); a Nominatim
// transport failure or a Nominatim answer that is not JSON travels as another
// std::exception and counts as an unexpected failure of the run.
class OSMOverpassClient {
 public:
  // Creates `base_dir`/cache/geo_city (with its parents). Pauses go through
  // `clock`, which must outlive the client.
  OSMOverpassClient(OSMEndpoints endpoints, std::filesystem::path base_dir, util::Clock& clock,
                    OSMTimeouts timeouts = {});
  ~OSMOverpassClient();
  OSMOverpassClient(const OSMOverpassClient&) = delete;
  OSMOverpassClient& operator=(const OSMOverpassClient&) = delete;

  // Businesses for `keyword` in `city` (and `province` when known): at most
  // max(1, max_results) records, best first. Empty when the city cannot be
  // geocoded or Overpass returns no usable element. Throws as described above.
  std::vector<OSMBusiness> search(const std::string& keyword, const std::string& city,
                                  const std::optional<std::string>& province = std::nullopt,
                                  int max_results = 40);
  std::vector<OSMBusiness> search(const std::string& keyword, const std::string& city, int max_results);

  // Closes the HTTP client; idempotent. A later search throws std::logic_error.
  void close();

  // Inner steps of search, public for the test suites.
  // The cache file of (city, province).
  std::filesystem::path _cache_file(const std::string& city, const std::optional<std::string>& province) const;
  // The cached or freshly geocoded city; absent when Nominatim has no usable match.
  std::optional<GeoCity> _geocode_city(const std::string& city, const std::optional<std::string>& province);
  // The parsed answer of the first Overpass endpoint that answers with JSON.
  nlohmann::json _fetch_overpass(const std::string& query);

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

 private:
  util::HttpClient& http();

  OSMEndpoints endpoints_;
  std::filesystem::path cache_dir_;
  util::Clock& clock_;
  std::unique_ptr<util::HttpClient> http_;
};

// Pure helpers of the source (module functions; exposed for tests and fuzzing).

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

struct AddressParts {
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> province;
  std::optional<std::string> country;
  std::optional<std::string> postal_code;
};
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

}  // namespace glants::overpass_osm
