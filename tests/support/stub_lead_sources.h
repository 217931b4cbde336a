#pragma once
// Lead sources for the runner's suites: answers and failures set per source
// and keyword, every call recorded. The answers are plain records; what the
// sweep does with them is the real code.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/services/jobs/service.h"
#include "app/services/jobs/sources.h"

namespace glants::testing {

struct SourceCall {
  std::string source;  // "google_maps_web", "paginas_amarillas", "overpass", "close"
  std::string keyword;
  std::string city;
  std::optional<std::string> province;
  int max_results = 0;
};

// Shared by the test and every LeadSources object its factory makes.
// Thread-safe (two jobs may run at once).
class StubSourcesState {
 public:
  std::map<std::string, std::vector<services::GoogleMapsWebBusiness>> maps;      // by keyword
  std::map<std::string, std::vector<services::PABusiness>> directory;            // by keyword
  std::map<std::string, std::vector<services::overpass_osm::OSMBusiness>> osm;             // by keyword
  // Thrown by a source's search (by source name), for every keyword.
  std::map<std::string, std::function<void(const std::string& keyword)>> failures;

  std::vector<SourceCall> calls();
  void record(SourceCall call);
  // A factory whose sources answer from this state (which must outlive them).
  services::jobs::LeadSourcesFactory factory();

 private:
  std::mutex mutex_;
  std::vector<SourceCall> calls_;
};

// Records with the origins of the default settings, so their pages are shared
// hosts and the names tell the businesses apart.
services::GoogleMapsWebBusiness maps_business(const std::string& name, const std::optional<std::string>& phone = {});
services::PABusiness directory_business(const std::string& name, const std::optional<std::string>& phone = {});
services::overpass_osm::OSMBusiness osm_business(const std::string& name, long long osm_id,
                                       const std::optional<std::string>& phone = {});

}  // namespace glants::testing
