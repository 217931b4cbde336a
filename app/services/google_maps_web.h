#pragma once
// The Maps web source client: finds businesses for one keyword in one city on
// the Maps web interface, without an API key, by driving a private instance of
// the locally installed Chrome, Edge or Chromium over the DevTools protocol.
// Every search starts its own browser with a fresh temporary profile, loads the
// search page, scrolls the result list, opens each listed place in turn and
// reads it from the rendered page; browser and profile are gone when the
// search returns or fails.

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/services/google_maps_web_session.h"
#include "app/util/clock.h"

namespace glants::services {

// One business as read from a place page of the Maps web interface.
struct GoogleMapsWebBusiness {
  std::string name;         // the place page's title, else the name in the result list
  std::string profile_url;  // the place page's address after navigation
  std::optional<std::string> phone;  // as shown on the page
  std::optional<std::string> email;  // always absent
  std::optional<std::string> address;
  std::string city;                     // the requested city, trimmed
  std::optional<std::string> province;  // the requested province, trimmed; absent when empty
  std::string country = "Argentina";
  std::optional<std::string> postal_code;  // always absent
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> rating;
  std::optional<int> review_count;
  std::optional<std::string> category_text;
  std::optional<std::string> website;  // the business's own site (may be a social page)
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;
};

// The Maps web source client. It holds the origin of the Maps web interface,
// the browser found when it was made, the headless flag and the clock through
// which every fixed pause is taken; it keeps no state between searches.
//
// Contract for the job runner: make one client per job run, call search()
// once per keyword on the job's own thread, and call close() when the run ends
// whatever its outcome. search() blocks for the whole sweep (a browser start,
// then 5.0 s on the search page, 5 scroll steps of 1.1 s, and per place 3.4 s
// plus 0.8 s after each kept record). A client is used by one thread at a
// time; separate clients may search at the same time (each search has its own
// browser, port and profile).
class GoogleMapsWebClient {
 public:
  // `maps_origin` such as "https://www.google.com"; `browser_path_override`
  // is tried before the search path (empty for none). Once `stop` is
  // requested, a search in progress ends with util::StopRequested (its browser
  // and profile gone as on any other end).
  GoogleMapsWebClient(std::string maps_origin, const std::string& browser_path_override, bool headless,
                      util::Clock& clock, double command_timeout_seconds = kDevToolsCommandTimeoutSeconds,
                      std::stop_token stop = {});

  // Searches `keyword` in `city` (and `province` when given) and returns at
  // most max(1, min(max_results, 40)) records (20 when absent or zero), in the
  // order of the result list; an empty keyword or city gives an empty list
  // without starting a browser. Raises GoogleMapsWebError when no browser is
  // installed ("Chrome o Edge no estan instalados en esta PC."), when the
  // browser cannot be started or reached, when Maps shows a verification page
  // ("Google Maps pidio verificacion o bloqueo la sesion local."), or when a
  // DevTools command on the search page fails or times out. A place that
  // cannot be read is skipped; a place page that times out costs that place
  // (the command bound) and the session is recovered (CdpSession::recover)
  // before the next place; when it cannot be, the records read so far are
  // returned. A broken connection propagates as its own failure type (see
  // CdpSession::call), except when the process stops under the search:
  // then GoogleMapsWebError maps_browsers::kShuttingDown. The browser and its
  // profile are gone when this returns or throws.
  std::vector<GoogleMapsWebBusiness> search(const std::string& keyword, const std::string& city,
                                            const std::optional<std::string>& province = std::nullopt,
                                            std::optional<int> max_results = 20);
  // The same without a province.
  std::vector<GoogleMapsWebBusiness> search(const std::string& keyword, const std::string& city, int max_results);

  // Ends the client's use. Does nothing: every browser is closed at the end
  // of its own search.
  void close();

  // The browser executable found when the client was made; absent when none.
  const std::optional<std::string>& browser_path() const { return browser_path_; }
  const std::string& maps_origin() const { return maps_origin_; }

 private:
  // Steps of a search, each on an open session.
  // True when the page shows a verification or block notice.
  static bool _looks_blocked(CdpSession& cdp);
  // Scrolls the result list to its end 5 times, pausing 1.1 s after each.
  static void _scroll_results(CdpSession& cdp);
  // The listed places in document order as (name, url), at most `max_results`.
  std::vector<std::pair<std::string, std::string>> _extract_place_links(CdpSession& cdp, int max_results) const;
  // Opens one place page (3.4 s pause) and reads it. Raises GoogleMapsWebError
  // "No pude leer el detalle de Google Maps." when the page script gives no object.
  GoogleMapsWebBusiness _extract_place_detail(CdpSession& cdp, const std::string& url, const std::string& name_hint,
                                              const std::string& city,
                                              const std::optional<std::string>& province) const;

  // The search on an open browser, once the arguments are checked.
  std::vector<GoogleMapsWebBusiness> sweep(const std::string& keyword, const std::string& city,
                                           const std::optional<std::string>& province, int cap) const;

  std::string maps_origin_;
  std::optional<std::string> browser_path_;
  bool headless_ = true;
  util::Clock* clock_;
  double command_timeout_seconds_;
  std::stop_token stop_;
};

// Whether the GOOGLE_MAPS_WEB_HEADLESS setting asks for a headless browser:
// yes unless its trimmed, lower-cased text is "0", "no" or "false".
bool headless_from_setting(const std::string& value);

}  // namespace glants::services
