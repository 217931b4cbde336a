#pragma once
// The OpenStreetMap source: finds businesses for one keyword in one city.
// The city is geocoded once through Nominatim (and kept in a disk cache for
// good), an Overpass QL query over its bounding box asks for elements whose
// tags match the keyword, and the returned elements are scored for relevance
// and handed back, best first, as OSMBusiness records.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "app/models/lead_fields.h"
#include "app/util/clock.h"

namespace glants::util {
class HttpClient;
}

namespace glants::services::overpass_osm {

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

// A business found in OpenStreetMap data. Plain record; the address and
// position are those of models::BusinessLocation.
struct OSMBusiness : models::BusinessLocation {
  std::string name;
  std::string osm_type;  // "node", "way" or "relation"
  long long osm_id = 0;
  std::optional<std::string> phone;
  std::optional<std::string> email;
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
  // holding the lock. Throws util::StopRequested when `stop` is requested
  // during the wait (the turn is not taken).
  void wait_turn(util::Clock& clock, const std::stop_token& stop = {});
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
  // `clock`, which must outlive the client. Once `stop` is requested, a request
  // or pause in progress ends and the search throws util::StopRequested.
  OSMOverpassClient(OSMEndpoints endpoints, std::filesystem::path base_dir, util::Clock& clock,
                    OSMTimeouts timeouts = {}, std::stop_token stop = {});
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

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

 private:
  friend struct OSMOverpassClientTestAccess;

  // Inner steps of search (the test suites reach them through
  // OSMOverpassClientTestAccess).
  // The cache file of (city, province).
  std::filesystem::path _cache_file(const std::string& city, const std::optional<std::string>& province) const;
  // The cached or freshly geocoded city; absent when Nominatim has no usable match.
  std::optional<GeoCity> _geocode_city(const std::string& city, const std::optional<std::string>& province);
  // The parsed answer of the first Overpass endpoint that answers with JSON.
  nlohmann::json _fetch_overpass(const std::string& query);

  util::HttpClient& http();

  OSMEndpoints endpoints_;
  std::filesystem::path cache_dir_;
  util::Clock& clock_;
  std::stop_token stop_;
  std::unique_ptr<util::HttpClient> http_;
};

}  // namespace glants::services::overpass_osm
