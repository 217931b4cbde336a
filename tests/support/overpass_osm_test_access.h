#pragma once
// The test seam of the OpenStreetMap client: its inner steps of a search, for
// the suites that check the geocoding cache and the Nominatim spacing without
// running whole searches. The client names this struct as its friend.

#include <filesystem>
#include <optional>
#include <string>

#include "app/services/overpass_osm.h"

namespace glants::services::overpass_osm {

struct OSMOverpassClientTestAccess {
  static std::filesystem::path _cache_file(const OSMOverpassClient& client, const std::string& city,
                                           const std::optional<std::string>& province) {
    return client._cache_file(city, province);
  }
  static std::optional<GeoCity> _geocode_city(OSMOverpassClient& client, const std::string& city,
                                              const std::optional<std::string>& province) {
    return client._geocode_city(city, province);
  }
};

}  // namespace glants::services::overpass_osm
