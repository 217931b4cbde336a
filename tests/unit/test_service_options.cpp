// The options the start-up and the web layer build for the job services carry
// the settings they were made from, not the process settings.

#include "app/services/jobs/service_options.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace glants::services::jobs {
namespace {

TEST(ServiceOptionsTest, CarryTheGivenSettings) {
  testing::TempDir base;
  config::Settings settings;
  settings.pa_base_url = "http://directorio.localhost:8001";
  settings.osm_site_url = "http://osm.localhost:8002";
  settings.maps_origin = "http://mapas.localhost:8003";
  settings.request_timeout_seconds = 7;
  settings.local_session_secret = "clave-de-estas-opciones";

  ServiceOptions options = service_options(settings, base.path());
  EXPECT_EQ(options.source_origins,
            (std::vector<std::string>{settings.pa_base_url, settings.osm_site_url, settings.maps_origin}));
  EXPECT_EQ(options.request_timeout_seconds, 7);
  ASSERT_TRUE(options.session_key);
  settings.local_session_secret = "otra";  // the options keep their own copy
  EXPECT_EQ(options.session_key(), "clave-de-estas-opciones");
  EXPECT_TRUE(options.lead_sources);
  EXPECT_FALSE(options.stop.stop_possible());  // only the worker queue's jobs get one

  // A default record needs no settings: the public services' origins, no sources.
  ServiceOptions defaults;
  EXPECT_EQ(defaults.source_origins, (std::vector<std::string>{config::DEFAULT_PA_BASE_URL,
                                                               config::DEFAULT_OSM_SITE_URL,
                                                               config::DEFAULT_MAPS_ORIGIN}));
  EXPECT_FALSE(defaults.lead_sources);
  EXPECT_FALSE(defaults.session_key);
}

}  // namespace
}  // namespace glants::services::jobs
