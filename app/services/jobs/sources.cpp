// The real lead sources of a job run: the three source clients.
#include "app/services/jobs/sources.h"

#include <exception>

#include "app/config/config.h"

namespace glants::services::jobs {
namespace {

services::overpass_osm::OSMEndpoints osm_endpoints(const config::Settings& settings) {
  services::overpass_osm::OSMEndpoints endpoints;
  if (!settings.nominatim_url.empty()) endpoints.nominatim_url = settings.nominatim_url;
  if (!settings.overpass_urls.empty()) endpoints.overpass_urls = settings.overpass_urls;
  if (!settings.osm_site_url.empty()) endpoints.osm_site_url = settings.osm_site_url;
  if (!settings.osm_contact_url.empty()) endpoints.contact_url = settings.osm_contact_url;
  return endpoints;
}

class ClientSources : public LeadSources {
 public:
  ClientSources(const config::Settings& settings, const std::filesystem::path& base_dir, std::stop_token stop)
      : maps_(settings.maps_origin, settings.google_maps_browser_path,
              services::headless_from_setting(settings.google_maps_web_headless), util::system_clock(),
              services::kDevToolsCommandTimeoutSeconds, stop),
        directory_(settings.pa_base_url, {}, util::system_clock(), stop),
        osm_(osm_endpoints(settings), base_dir, util::system_clock(), {}, stop) {}

  std::vector<services::GoogleMapsWebBusiness> search_google_maps_web(const std::string& keyword,
                                                                      const std::string& city,
                                                                      const std::optional<std::string>& province,
                                                                      int max_results) override {
    return maps_.search(keyword, city, province, max_results);
  }
  std::vector<services::PABusiness> search_paginas_amarillas(const std::string& keyword, const std::string& city,
                                                            int max_results) override {
    return directory_.search(keyword, city, max_results);
  }
  std::vector<services::overpass_osm::OSMBusiness> search_overpass(const std::string& keyword, const std::string& city,
                                                         const std::optional<std::string>& province,
                                                         int max_results) override {
    return osm_.search(keyword, city, province, max_results);
  }
  void close() override {
    std::exception_ptr first;
    for (auto* step : {+[](ClientSources& self) { self.maps_.close(); },
                       +[](ClientSources& self) { self.directory_.close(); },
                       +[](ClientSources& self) { self.osm_.close(); }}) {
      try {
        step(*this);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }

 private:
  // Members are made in declaration order: Maps web, directory, OpenStreetMap.
  services::GoogleMapsWebClient maps_;
  services::PaginasAmarillasClient directory_;
  services::overpass_osm::OSMOverpassClient osm_;
};

}  // namespace

std::unique_ptr<LeadSources> make_lead_sources(const config::Settings& settings,
                                               const std::filesystem::path& base_dir, std::stop_token stop) {
  return std::make_unique<ClientSources>(settings, base_dir, std::move(stop));
}

}  // namespace glants::services::jobs
