/*
 * Runs one keyword and city search on the Maps web interface and turns the rendered pages into
 * business records. A search checks its arguments, opens a browser session, loads the result page,
 * ends on a block notice, scrolls the list, collects place links and visits them one by one. The
 * page scripts answer with JSON, and the pure helpers at the end turn its text into numbers,
 * coordinates and filtered links. An unreadable value becomes an absent field. The steps share one
 * session and its current page, so their order matters.
 */
#include "app/services/google_maps_web.h"
#include "app/services/google_maps_web_internal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <unordered_set>

#include "app/config/config.h"
#include "app/services/google_maps_web_scripts.h"
#include "app/services/maps_browsers.h"
#include "app/util/ascii.h"
#include "app/util/http_client.h"
#include "app/util/stop.h"
#include "app/util/url.h"

namespace glants::services {
namespace {

using json = nlohmann::json;

constexpr const char* kDefaultMapsOrigin = config::DEFAULT_MAPS_ORIGIN;

// Fixed pauses that pace the requests made to the Maps web interface.
constexpr double kSearchPagePause = 5.0;
constexpr int kScrollSteps = 5;
constexpr double kScrollPause = 1.1;
// With the default of 20 places, all kept, the pauses alone take 5.0 + 5 x 1.1 + 20 x (3.4 + 0.8)
// = 94.5 s.
constexpr double kPlacePagePause = 3.4;
constexpr double kAfterRecordPause = 0.8;

constexpr const char* kNotInstalled = "Chrome o Edge no estan instalados en esta PC.";
constexpr const char* kBlocked = "Google Maps pidio verificacion o bloqueo la sesion local.";
constexpr const char* kNoDetail = "No pude leer el detalle de Google Maps.";

// Hosts that never count as a business's own website.
constexpr std::array<const char*, 4> kNonBusinessHosts = {"google.", "gstatic.", "ggpht.", "schema.org"};

// Blank text becomes absent here, so an optional field of a record is either missing or holds real
// text, never an empty string.
std::optional<std::string> optional_text(const std::string& value) {
  std::string trimmed = util::ascii_trim(value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Reads the whole text as a finite decimal number.
std::optional<double> read_number(std::string text) {
  text = util::ascii_trim(text);
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are removed first.
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty()) return std::nullopt;
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops quietly at the first character that does not fit, so the end check is what
  // rejects "4.5 x". It also parses "inf" and "nan", which the finite check turns away.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

// The host (and port) part of an origin such as "https://www.google.com".
std::string origin_authority(const std::string& origin) {
  // The port stays in because the link script looks for this text inside whole addresses. An
  // origin that cannot be parsed gives "", which switches that comparison off in the script.
  auto parts = util::parse_url(origin);
  if (!parts) return "";
  return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

// Unlike origin_authority this drops the port and lowers the case, because the result is compared
// with bare host names. Callers treat "" as no host to exclude.
std::string origin_host(const std::string& origin) {
  auto parts = util::parse_url(origin);
  return parts ? util::ascii_lower(parts->host) : "";
}

std::string path_variable() {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* value = std::getenv("PATH");
  return value ? value : "";
}

std::string member_text(const json& object, const char* key) {
  auto found = object.find(key);
  // Page answers are not guaranteed to have the expected shape. A missing key, null or number
  // reads as "", so get() never meets a wrong type and throws.
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

}  // namespace

// ---------------------------------------------------------------------------
// The client.

GoogleMapsWebClient::GoogleMapsWebClient(std::string maps_origin, const std::string& browser_path_override,
                                         bool headless, util::Clock& clock, double command_timeout_seconds,
                                         std::stop_token stop)
    : maps_origin_(util::ascii_trim(maps_origin)),
      browser_path_(_find_browser_executable(browser_path_override, path_variable())),
      headless_(headless),
      clock_(&clock),
      command_timeout_seconds_(command_timeout_seconds),
      stop_(std::move(stop)) {
  // The fallback is applied after trimming, so an origin of blanks also selects the default. The
  // browser look-up above has run by now and is not repeated: a browser installed later is seen
  // only by a new client.
  if (maps_origin_.empty()) maps_origin_ = kDefaultMapsOrigin;
  while (maps_origin_.size() > 1 && maps_origin_.back() == '/') maps_origin_.pop_back();
}

std::vector<GoogleMapsWebBusiness> GoogleMapsWebClient::search(const std::string& keyword, const std::string& city,
                                                               int max_results) {
  // The explicit nullopt selects the four-parameter overload, so this does not call itself.
  return search(keyword, city, std::nullopt, max_results);
}

std::vector<GoogleMapsWebBusiness> GoogleMapsWebClient::search(const std::string& keyword, const std::string& city,
                                                               const std::optional<std::string>& province,
                                                               std::optional<int> max_results) {
  // This check comes before the one for empty arguments, so a missing browser is reported even
  // when the keyword is blank.
  if (!browser_path_) throw GoogleMapsWebError(kNotInstalled);
  std::string wanted = util::ascii_trim(keyword);
  std::string place = util::ascii_trim(city);
  std::optional<std::string> region = province ? optional_text(*province) : std::nullopt;
  if (wanted.empty() || place.empty()) return {};
  int cap = _search_cap(max_results);

  try {
    return sweep(wanted, place, region, cap);
  } catch (const GoogleMapsWebError&) {
    // A source error already carries its message and passes unchanged, even when the process is
    // shutting down.
    throw;
  } catch (const util::StopRequested&) {
    throw;  // the job ends at once, without a source error
  } catch (const std::exception&) {
    // The browser was ended under the search by the shutdown path.
    if (maps_browsers::shutting_down()) throw GoogleMapsWebError(maps_browsers::kShuttingDown);
    throw;
  }
}

std::vector<GoogleMapsWebBusiness> GoogleMapsWebClient::sweep(const std::string& keyword, const std::string& city,
                                                              const std::optional<std::string>& province,
                                                              int cap) const {
  // The session is a local object, so an exception from any step below destroys it while the stack
  // unwinds.
  CdpSession cdp(*browser_path_, headless_, *clock_, command_timeout_seconds_, stop_);
  cdp.open();
  cdp.navigate(_search_page_url(maps_origin_, keyword, city, province), kSearchPagePause);
  // Checked before scrolling, since a notice page has no place links and would otherwise look like
  // a search without results.
  if (_looks_blocked(cdp)) throw GoogleMapsWebError(kBlocked);
  _scroll_results(cdp);
  auto places = _extract_place_links(cdp, cap);

  std::vector<GoogleMapsWebBusiness> records;
  std::unordered_set<std::string> taken;
  int listed = 0;
  for (const auto& [name, url] : places) {
    // Counts listed places, not kept records. Duplicates and unreadable places use up the cap too:
    // with a cap of 20 and 3 failures, at most 17 records come back.
    if (listed++ >= cap) break;
    if (url.empty() || !taken.insert(url).second) continue;
    // Thrown outside the inner try, so a shutdown ends the whole search and drops the records read
    // so far instead of costing a single place.
    if (maps_browsers::shutting_down()) throw GoogleMapsWebError(maps_browsers::kShuttingDown);
    GoogleMapsWebBusiness record;
    try {
      record = _extract_place_detail(cdp, url, name, city, province);
    } catch (const GoogleMapsWebError&) {
      // This place only. A place page that timed out took the connection
      // with it: the next places need a working page again.
      if (!cdp.connected()) {
        try {
          cdp.recover();
        } catch (const GoogleMapsWebError&) {
          break;  // no page to read the rest on: keep what was read
        }
      }
      continue;
    }
    // Neither the page title nor the list gave a name. The place is dropped without the pause that
    // follows a kept record.
    if (record.name.empty()) continue;
    records.push_back(std::move(record));
    util::pause(*clock_, kAfterRecordPause, stop_);
  }
  cdp.close();
  return records;
}

void GoogleMapsWebClient::close() {}

bool GoogleMapsWebClient::_looks_blocked(CdpSession& cdp) {
  auto answer = cdp.eval_json(maps_blocked_script());
  // No answer, or one that is not a boolean, counts as not blocked, and the search goes on.
  return answer && answer->is_boolean() && answer->get<bool>();
}

void GoogleMapsWebClient::_scroll_results(CdpSession& cdp) {
  for (int step = 0; step < kScrollSteps; ++step) {
    cdp.eval_json(kMapsScrollScript);
    // The session supplies the clock and the stop token because this method is static; a stop
    // request can therefore end the scrolling between steps.
    util::pause(cdp.clock(), kScrollPause, cdp.stop());
  }
}

std::vector<std::pair<std::string, std::string>> GoogleMapsWebClient::_extract_place_links(CdpSession& cdp,
                                                                                          int max_results) const {
  auto answer = cdp.eval_json(maps_place_links_script(max_results, origin_authority(maps_origin_)));
  std::vector<std::pair<std::string, std::string>> places;
  // An unusable answer is treated as an empty list, so the search then returns no records rather
  // than an error.
  if (!answer || !answer->is_array()) return places;
  for (const auto& item : *answer) {
    if (!item.is_object()) continue;
    places.emplace_back(member_text(item, "name"), member_text(item, "url"));
  }
  return places;
}

GoogleMapsWebBusiness GoogleMapsWebClient::_extract_place_detail(CdpSession& cdp, const std::string& url,
                                                                 const std::string& name_hint,
                                                                 const std::string& city,
                                                                 const std::optional<std::string>& province) const {
  cdp.navigate(url, kPlacePagePause);
  std::string maps_host = origin_host(maps_origin_);
  std::vector<std::string> excluded(kNonBusinessHosts.begin(), kNonBusinessHosts.end());
  if (!maps_host.empty()) excluded.push_back(maps_host);
  auto answer = cdp.eval_json(maps_place_detail_script(excluded));
  if (!answer) throw GoogleMapsWebError(kNoDetail);
  return _business_from_detail(*answer, url, name_hint, city, province, maps_host);
}

GoogleMapsWebBusiness _business_from_detail(const json& detail, const std::string& url, const std::string& name_hint,
                                            const std::string& city, const std::optional<std::string>& province,
                                            const std::string& maps_host) {
  if (!detail.is_object()) throw GoogleMapsWebError(kNoDetail);

  std::string final_url = member_text(detail, "url");
  // The address reported by the page wins over the requested one, and the coordinates are read
  // from the same address that is stored as the profile.
  if (final_url.empty()) final_url = url;
  auto [latitude, longitude] = _extract_coordinates(final_url);

  std::vector<std::string> links;
  if (auto found = detail.find("links"); found != detail.end() && found->is_array()) {
    for (const auto& link : *found) {
      if (link.is_string()) links.push_back(link.get<std::string>());
    }
  }
  SocialLinks social = _extract_social(links);

  GoogleMapsWebBusiness record;
  record.name = util::ascii_trim(member_text(detail, "title"));
  if (record.name.empty()) record.name = util::ascii_trim(name_hint);
  record.profile_url = final_url;
  record.phone = optional_text(member_text(detail, "phone"));
  record.address = optional_text(member_text(detail, "address"));
  record.category_text = optional_text(member_text(detail, "category"));
  record.city = city;
  record.province = province;
  record.latitude = latitude;
  record.longitude = longitude;
  record.rating = _coerce_float(member_text(detail, "rating"));
  record.review_count = _coerce_int(member_text(detail, "reviews"));
  // The script has already skipped excluded hosts; the chosen link is parsed and tested again
  // here, and a rejected one leaves the field absent.
  record.website = _normalize_external_url(member_text(detail, "website"), maps_host);
  record.facebook_url = social.facebook_url;
  record.instagram_url = social.instagram_url;
  record.linkedin_url = social.linkedin_url;
  return record;
}

// ---------------------------------------------------------------------------
// Pure helpers.

std::optional<double> _coerce_float(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string text = *value;
  // Every comma is replaced, so "1,234,5" becomes "1.234.5", which read_number rejects as a whole
  // instead of returning its first part.
  std::replace(text.begin(), text.end(), ',', '.');
  return read_number(text);
}

std::optional<int> _coerce_int(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string text;
  for (char c : *value) {
    // With both separators, "1.234,7" becomes "1234.7" and ends as 1234.
    if (c == '.') continue;
    text.push_back(c == ',' ? '.' : c);
  }
  auto number = read_number(text);
  if (!number) return std::nullopt;
  double truncated = std::trunc(*number);
  // The range is tested on the double because converting an out-of-range value to int is
  // undefined. "3000000000" therefore gives absent.
  if (truncated < std::numeric_limits<int>::min() || truncated > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(truncated);
}

std::optional<std::string> _normalize_external_url(const std::string& value, const std::string& maps_host) {
  std::string url = util::ascii_trim(value);
  if (url.empty()) return std::nullopt;
  auto parts = util::parse_url(url);
  if (!parts) return std::nullopt;
  if (parts->scheme != "http" && parts->scheme != "https") return std::nullopt;
  std::string host = util::ascii_lower(parts->host);
  for (const char* excluded : kNonBusinessHosts) {
    if (host.find(excluded) != std::string::npos) return std::nullopt;
  }
  std::string own_host = util::ascii_lower(util::ascii_trim(maps_host));
  // The empty check is essential: find("") matches at position 0, so without it an empty maps_host
  // would reject every address.
  if (!own_host.empty() && host.find(own_host) != std::string::npos) return std::nullopt;
  return url;
}

std::pair<std::optional<double>, std::optional<double>> _extract_coordinates(const std::string& url) {
  static const RE2 kAtForm(R"(@(-?\d+(?:\.\d+)?),(-?\d+(?:\.\d+)?))");
  static const RE2 kDataForm(R"(!3d(-?\d+(?:\.\d+)?)!4d(-?\d+(?:\.\d+)?))");
  std::string latitude;
  std::string longitude;
  // "@-34.6037,-58.3816,15z" gives -34.6037 and -58.3816; the partial match ignores the rest. The
  // patterns are static, so they are compiled once and shared by all calls.
  if (RE2::PartialMatch(url, kAtForm, &latitude, &longitude) ||
      RE2::PartialMatch(url, kDataForm, &latitude, &longitude)) {
    return {_coerce_float(latitude), _coerce_float(longitude)};
  }
  return {std::nullopt, std::nullopt};
}

SocialLinks _extract_social(const std::vector<std::string>& links) {
  SocialLinks social;
  for (const auto& link : links) {
    std::string lowered = util::ascii_lower(link);
    // Only the search uses the lowered copy; the link is stored as written, since paths can be
    // case-sensitive. The empty check keeps the first match.
    if (!social.facebook_url && lowered.find("facebook.com") != std::string::npos) social.facebook_url = link;
    if (!social.instagram_url && lowered.find("instagram.com") != std::string::npos) social.instagram_url = link;
    if (!social.linkedin_url && lowered.find("linkedin.com") != std::string::npos) social.linkedin_url = link;
  }
  return social;
}

std::string _search_page_url(const std::string& maps_origin, const std::string& keyword, const std::string& city,
                             const std::optional<std::string>& province) {
  // "dentista", "Rosario" and "Santa Fe" give "dentista Rosario Santa Fe Argentina", which is
  // encoded as one piece. The hl parameter asks for the Spanish interface, whose words the page
  // scripts look for.
  std::string query = keyword + " " + city;
  if (province && !province->empty()) query += " " + *province;
  query += " Argentina";
  std::string origin = maps_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + "/maps/search/" + util::form_encode(query) + "?hl=es-419";
}

int _search_cap(std::optional<int> max_results) {
  int wanted = max_results.value_or(0);
  // Zero stands for "not given", but a negative count does not: -3 ends as 1, while 100 ends as
  // 40.
  if (wanted == 0) wanted = 20;
  return std::max(1, std::min(wanted, 40));
}

}  // namespace glants::services
