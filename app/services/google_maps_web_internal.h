#pragma once
// Inner steps of the Maps web source client (google_maps_web.cpp: the search
// and the place record; google_maps_web_browser.cpp: the browser look-up, its
// command line and debugging port), for its own implementation, its
// tests and its fuzz target. Not part of the client's contract: the job runner
// and the pages use google_maps_web.h only.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/services/google_maps_web.h"

namespace glants::services {

// Social links of a place page, each the first link to that network.
struct SocialLinks {
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;
};

// The browser to drive: `preferred_path` (trimmed) when it names an existing
// file; then "chrome", "chrome.exe", "msedge", "msedge.exe" on `search_path`;
// then "google-chrome", "google-chrome-stable", "chromium", "chromium-browser",
// "microsoft-edge" on `search_path`; then the standard macOS application
// paths; then the Windows installation paths (when their environment
// variables are set). Absent when none exists.
std::optional<std::string> _find_browser_executable(const std::string& preferred_path,
                                                    const std::string& search_path);
// The same with GOOGLE_MAPS_BROWSER_PATH and PATH from the environment.
std::optional<std::string> _find_browser_executable();

// "4,5" gives 4.5; absent, empty or unreadable text gives absent.
std::optional<double> _coerce_float(const std::optional<std::string>& value);
// Dots dropped, commas read as decimal point, truncated toward zero:
// "1.234" gives 1234, "12,5" gives 12, "1,234" gives 1.
std::optional<int> _coerce_int(const std::optional<std::string>& value);
// The trimmed link when it is an http(s) address outside Google's hosts, the
// Schema.org host and `maps_host` (the configured Maps origin's host); else absent.
std::optional<std::string> _normalize_external_url(const std::string& value, const std::string& maps_host = "");
// Latitude and longitude from a place address ("@lat,lng" first, else "!3d..!4d..").
std::pair<std::optional<double>, std::optional<double>> _extract_coordinates(const std::string& url);
// The first Facebook, Instagram and LinkedIn link among `links`.
SocialLinks _extract_social(const std::vector<std::string>& links);

// The record of one place from the answer of the place page script (`url` is
// the address navigated to, `name_hint` the name in the result list, `maps_host`
// the configured Maps origin's host). Raises GoogleMapsWebError "No pude leer
// el detalle de Google Maps." when `detail` is not an object.
GoogleMapsWebBusiness _business_from_detail(const nlohmann::json& detail, const std::string& url,
                                            const std::string& name_hint, const std::string& city,
                                            const std::optional<std::string>& province,
                                            const std::string& maps_host);

// The search page of `keyword` in `city` (and `province`) under `maps_origin`.
std::string _search_page_url(const std::string& maps_origin, const std::string& keyword, const std::string& city,
                             const std::optional<std::string>& province);
// max(1, min(max_results, 40)), 20 when absent or zero.
int _search_cap(std::optional<int> max_results);
// The browser's command line, executable first.
std::vector<std::string> _browser_arguments(const std::string& browser_path, bool headless, int port,
                                            const std::string& user_data_dir, bool running_as_root);
// The debugging port a browser started with port 0 wrote as the first line of
// DevToolsActivePort in `profile`; 0 while the file is missing or unreadable.
int _devtools_port(const std::filesystem::path& profile);

}  // namespace glants::services
