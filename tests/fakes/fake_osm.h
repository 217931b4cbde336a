#pragma once
// A fake Nominatim and a fake pair of Overpass interpreters (primary and
// mirror): real HTTP servers on 127.0.0.1 with ephemeral ports that answer
// with the fixtures under tests/fixtures/osm and record every request.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/overpass_osm.h"
#include "app/util/clock.h"

namespace glants::testing {

struct FakeOsmRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;  // query parameters, decoded
  std::string body;
  std::string user_agent;
  std::string accept_language;
  std::string content_type;
  // Reading of the attached clock when the request arrived (see stamp_with).
  std::optional<util::Clock::time_point> clock_time;
};

// How a fake answers every request.
enum class FakeOsmMode {
  normal,        // the configured answer, status 200
  status_error,  // the configured error status (504 unless set) with an HTML page
  timeout,       // never answers until the server stops (the client times out)
  invalid_json,  // status 200 with a body that is not JSON
  empty,         // status 200 with an empty answer ("[]" or no elements)
};

class FakeOsmServer {
 public:
  FakeOsmServer(std::string path, std::string empty_answer);
  ~FakeOsmServer();
  FakeOsmServer(const FakeOsmServer&) = delete;
  FakeOsmServer& operator=(const FakeOsmServer&) = delete;

  // http://127.0.0.1:{port}{path}
  std::string url() const;
  void set_mode(FakeOsmMode mode);
  void set_error_status(int status);
  // The answer for every request, or, for the Nominatim fake, for the request
  // whose q parameter equals `q` (other q values get the empty answer).
  void set_answer(std::string body);
  void set_answer_for(const std::string& q, std::string body);
  // Stamps each request with `clock->now()` on arrival (null stops stamping).
  void stamp_with(util::Clock* clock);
  std::vector<FakeOsmRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The three servers, preloaded with the fixtures: Nominatim knows
// "Córdoba, Córdoba, Argentina", "Villa María, Argentina" and
// "Villa General Belgrano, Córdoba, Argentina"; the primary serves
// osm/overpass_cabanas.json and the mirror osm/overpass_mirror.json.
class FakeOsm {
 public:
  FakeOsm();
  // Endpoints for a client: this Nominatim, primary then mirror.
  services::overpass_osm::OSMEndpoints endpoints() const;

  FakeOsmServer nominatim;
  FakeOsmServer primary;
  FakeOsmServer mirror;
};

}  // namespace glants::testing
