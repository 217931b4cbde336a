// The client built from the process settings. Kept apart from the rest of the
// client so that programs which build their clients by hand (the test suites)
// do not need the settings module.
#include "app/config.h"
#include "app/services/overpass_osm.h"

namespace glants::overpass_osm {
namespace {

OSMEndpoints endpoints_from_settings(const config::Settings& settings) {
  OSMEndpoints endpoints;
  if (!settings.nominatim_url.empty()) endpoints.nominatim_url = settings.nominatim_url;
  if (!settings.overpass_urls.empty()) endpoints.overpass_urls = settings.overpass_urls;
  if (!settings.osm_site_url.empty()) endpoints.osm_site_url = settings.osm_site_url;
  if (!settings.osm_contact_url.empty()) endpoints.contact_url = settings.osm_contact_url;
  return endpoints;
}

}  // namespace

OSMOverpassClient::OSMOverpassClient()
    : OSMOverpassClient(endpoints_from_settings(config::get_settings()), config::base_dir(), util::system_clock()) {}

}  // namespace glants::overpass_osm
