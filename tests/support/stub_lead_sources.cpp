#include "tests/support/stub_lead_sources.h"

#include "app/services/normalization.h"

namespace glants::testing {
namespace {

std::string slug(const std::string& name) {
  std::string out = services::normalization::normalize_text(name);
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return out;
}

class StubSources : public services::jobs::LeadSources {
 public:
  explicit StubSources(StubSourcesState* state) : state_(state) {}

  std::vector<services::GoogleMapsWebBusiness> search_google_maps_web(const std::string& keyword,
                                                                      const std::string& city,
                                                                      const std::optional<std::string>& province,
                                                                      int max_results) override {
    state_->record({"google_maps_web", keyword, city, province, max_results});
    fail("google_maps_web", keyword);
    return answer(state_->maps, keyword);
  }
  std::vector<services::PABusiness> search_paginas_amarillas(const std::string& keyword, const std::string& city,
                                                            int max_results) override {
    state_->record({"paginas_amarillas", keyword, city, std::nullopt, max_results});
    fail("paginas_amarillas", keyword);
    return answer(state_->directory, keyword);
  }
  std::vector<services::overpass_osm::OSMBusiness> search_overpass(const std::string& keyword, const std::string& city,
                                                         const std::optional<std::string>& province,
                                                         int max_results) override {
    state_->record({"overpass", keyword, city, province, max_results});
    fail("overpass", keyword);
    return answer(state_->osm, keyword);
  }
  void close() override { state_->record({"close", "", "", std::nullopt, 0}); }

 private:
  void fail(const std::string& source, const std::string& keyword) {
    auto found = state_->failures.find(source);
    // An empty function counts as no failure. One that returns without throwing lets the search go
    // on to its answer, so it can also throw for selected keywords only.
    if (found != state_->failures.end() && found->second) found->second(keyword);
  }
  template <class Record>
  static std::vector<Record> answer(const std::map<std::string, std::vector<Record>>& answers,
                                    const std::string& keyword) {
    auto found = answers.find(keyword);
    // A keyword without an entry gives an empty list, not an error. The match is exact, and the
    // caller gets its own copy.
    return found == answers.end() ? std::vector<Record>{} : found->second;
  }

  StubSourcesState* state_;
};

}  // namespace

std::vector<SourceCall> StubSourcesState::calls() {
  // The list is copied while the lock is held, so the caller can walk it while jobs go on
  // recording.
  std::lock_guard lock(mutex_);
  return calls_;
}

void StubSourcesState::record(SourceCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

services::jobs::LeadSourcesFactory StubSourcesState::factory() {
  // The test keeps the state alive for as long as its jobs run.
  return [this](std::stop_token) { return std::make_unique<StubSources>(this); };
}

services::GoogleMapsWebBusiness maps_business(const std::string& name, const std::optional<std::string>& phone) {
  services::GoogleMapsWebBusiness business;
  business.name = name;
  business.profile_url = "https://www.google.com/maps/place/" + slug(name);
  business.phone = phone;
  business.city = "Rosario";
  business.latitude = -32.95;
  business.longitude = -60.65;
  return business;
}

services::PABusiness directory_business(const std::string& name, const std::optional<std::string>& phone) {
  services::PABusiness business;
  business.name = name;
  business.profile_url = "https://www.paginasamarillas.com.ar/empresa/" + slug(name);
  // The website equals the profile page, so this record has no site of its own.
  business.website = business.profile_url;
  business.phone = phone;
  business.city = "Rosario";
  return business;
}

services::overpass_osm::OSMBusiness osm_business(const std::string& name, long long osm_id,
                                       const std::optional<std::string>& phone) {
  services::overpass_osm::OSMBusiness business;
  business.name = name;
  business.osm_type = "node";
  business.osm_id = osm_id;
  business.profile_url = "https://www.openstreetmap.org/node/" + std::to_string(osm_id);
  business.phone = phone;
  business.city = "Rosario";
  business.tags = {{"name", name}, {"amenity", "bar"}};
  business.relevance_score = 12;
  return business;
}

}  // namespace glants::testing
