// The real lead sources of a job run: the three source clients.
#include "app/services/jobs/sources.h"

#include <exception>

namespace glants::jobs {
namespace {

class ClientSources : public LeadSources {
 public:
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
  std::vector<overpass_osm::OSMBusiness> search_overpass(const std::string& keyword, const std::string& city,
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
  overpass_osm::OSMOverpassClient osm_;
};

}  // namespace

std::unique_ptr<LeadSources> make_lead_sources() { return std::make_unique<ClientSources>(); }

}  // namespace glants::jobs
