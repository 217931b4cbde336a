#pragma once
// The directory source: businesses for one keyword in one city, read from the
// public result pages of the "Paginas Amarillas" directory. The client asks
// for the pages as a desktop browser would, reads the structured data they
// embed (the application-state script and the JSON-LD blocks), and ranks the
// records so that businesses of the requested city come first.

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/config.h"
#include "app/util/clock.h"

namespace re2 {
class RE2;
}

namespace glants::util {
class HttpClient;
}

namespace glants::services {

// One listing of the directory. Every field but `name` may be absent.
struct PABusiness {
  std::string name;                          // as the directory shows it
  std::optional<std::string> profile_url;    // absolute URL of the listing page
  std::optional<std::string> phone;          // as shown, not normalized
  std::optional<std::string> email;          // first e-mail of the listing
  std::optional<std::string> address;        // one line, parts joined by ", "
  std::optional<std::string> city;
  std::optional<std::string> province;
  std::optional<std::string> country;
  std::optional<std::string> postal_code;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> rating;
  std::optional<long long> review_count;
  std::optional<std::string> category_text;  // category or heading text
  std::optional<std::string> website;        // own site, else the listing page
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;

  bool operator==(const PABusiness&) const = default;
};

// A failure of the directory source; what() is the Spanish sentence shown to
// the user ("Paginas Amarillas devolvio estado 404", "Paginas Amarillas no
// respondio a tiempo").
class PaginasAmarillasError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Per-phase time-outs of the client's HTTP exchanges. The defaults are the
// production values; tests shorten them.
struct PaginasAmarillasTimeouts {
  double connect_seconds = 10.0;
  // Longest silence while sending the request or waiting for and reading the
  // answer (the read and write time-outs).
  double read_seconds = 20.0;
  // Bound on a whole exchange; zero means none beyond the two above.
  double total_seconds = 0.0;
};

// Fetches and ranks directory listings. A client lives for one job run and is
// used by one thread at a time; its requests are strictly sequential over one
// HTTP connection that is kept alive between pages.
class PaginasAmarillasClient {
 public:

  // Targets `base_url` (scheme and host, trailing slashes ignored); an empty
  // text means the public directory. Fixed pauses wait on `clock`, which must
  // outlive the client.
  explicit PaginasAmarillasClient(std::string base_url, PaginasAmarillasTimeouts timeouts = {},
                                  util::Clock& clock = util::system_clock());
  ~PaginasAmarillasClient();
  PaginasAmarillasClient(const PaginasAmarillasClient&) = delete;
  PaginasAmarillasClient& operator=(const PaginasAmarillasClient&) = delete;

  // Returns at most max(1, max_results) businesses for `keyword` in `city`,
  // local ones first. Up to five wordings of the keyword are tried, one result
  // page each, until the cap is reached. Returns an empty list without any
  // request when the city or the keyword has nothing to search for.
  // Throws PaginasAmarillasError when a page cannot be fetched after three
  // attempts (nothing gathered before is returned). Usage faults of the HTTP
  // layer, such as a redirect loop, leave as util::HttpError. Throws
  // std::logic_error after close().
  std::vector<PABusiness> search(const std::string& keyword, const std::string& city, int max_results = 40);

  // Closes the HTTP connection. Called once, after the last search; further
  // calls do nothing.
  void close();

  // The origin that page URLs start with (no trailing slash).
  const std::string& base_url() const { return base_url_; }

  // GETs one result page with up to three attempts, pausing 0.8 s and then
  // 1.6 s between them. Returns the decoded body (empty when there is none).
  // Throws PaginasAmarillasError "Paginas Amarillas devolvio estado {status}"
  // when the last attempt got a status of 400 or more, "Paginas Amarillas no
  // respondio a tiempo" when it failed in transport.
  std::string _fetch_search_html(const std::string& url);

 private:
  std::string base_url_;
  util::Clock& clock_;
  std::unique_ptr<util::HttpClient> http_;
};

// The pure helpers of the directory client. They never throw on malformed
// input: values of the wrong kind count as absent.
namespace paginas_amarillas {

inline constexpr std::string_view DEFAULT_BASE_URL = config::DEFAULT_PA_BASE_URL;
inline constexpr std::string_view USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/123.0.0.0 Safari/537.36";
inline constexpr std::string_view ACCEPT_LANGUAGE = "es-AR,es;q=0.9,en;q=0.7";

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

struct AddressParts {
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> province;
  std::optional<std::string> country;
  std::optional<std::string> postal_code;
  bool operator==(const AddressParts&) const = default;
};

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

}  // namespace paginas_amarillas
}  // namespace glants::services
