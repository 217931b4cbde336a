#pragma once
// The lead sources of one job run, as the sweep sees them: the Maps web
// interface, the directory and OpenStreetMap, asked one after the other.
// The real set wraps the three source clients; test suites give stubs.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/services/google_maps_web.h"
#include "app/services/overpass_osm.h"
#include "app/services/paginas_amarillas.h"

namespace glants::config {
struct Settings;
}

namespace glants::services::jobs {

// Lives for one job run and is used by its worker thread only. Each search
// fails with its source's error type for the failures meant for the user
// (GoogleMapsWebError, PaginasAmarillasError, OverpassOsmError); anything else
// it throws ends the run as an unexpected failure.
class LeadSources {
 public:
  virtual ~LeadSources() = default;
  virtual std::vector<services::GoogleMapsWebBusiness> search_google_maps_web(
      const std::string& keyword, const std::string& city, const std::optional<std::string>& province,
      int max_results) = 0;
  virtual std::vector<services::PABusiness> search_paginas_amarillas(const std::string& keyword,
                                                                    const std::string& city, int max_results) = 0;
  virtual std::vector<services::overpass_osm::OSMBusiness> search_overpass(const std::string& keyword,
                                                                           const std::string& city,
                                                                           const std::optional<std::string>& province,
                                                                           int max_results) = 0;
  // Closes the clients: the Maps web client, then the directory client, then
  // the OpenStreetMap client; each is closed even when an earlier close fails.
  virtual void close() = 0;
};

// The three real clients, made in the order Maps web, directory, OpenStreetMap
// from `settings` (origins, browser, headless flag), with the geocoding cache
// under `base_dir` and the real clock; their requests and pauses end with
// util::StopRequested once `stop` is requested. Throws when a client cannot be made.
std::unique_ptr<LeadSources> make_lead_sources(const config::Settings& settings,
                                               const std::filesystem::path& base_dir, std::stop_token stop = {});

}  // namespace glants::services::jobs
