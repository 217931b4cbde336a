#include "tests/fakes/fake_osm.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "tests/fakes/local_server.h"
#include "tests/support/test_env.h"

namespace glants::testing {

struct FakeOsmServer::Impl {
  std::string path;
  std::string empty_answer;
  httplib::Server server;
  std::unique_ptr<LocalServer> listener;

  mutable std::mutex mutex;
  std::condition_variable stopping_signal;
  bool stopping = false;
  FakeOsmMode mode = FakeOsmMode::normal;
  int error_status = 504;
  std::optional<std::string> answer;
  std::map<std::string, std::string> answers_by_q;
  // Borrowed, not owned: the clock must outlive its use here. Null leaves requests unstamped.
  util::Clock* clock = nullptr;
  std::vector<FakeOsmRequest> requests;

  void handle(const httplib::Request& request, httplib::Response& response) {
    FakeOsmRequest seen;
    seen.method = request.method;
    seen.path = request.path;
    // The map holds one value per name, so a repeated parameter keeps the last one visited.
    for (const auto& [name, value] : request.params) seen.params[name] = value;
    seen.body = request.body;
    seen.user_agent = request.get_header_value("User-Agent");
    seen.accept_language = request.get_header_value("Accept-Language");
    seen.content_type = request.get_header_value("Content-Type");

    std::unique_lock lock(mutex);
    // Stamped under the same lock that appends the request, so the times are taken in the order of
    // the log.
    if (clock) seen.clock_time = clock->now();
    requests.push_back(seen);
    switch (mode) {
      // The wait gives up the mutex, so further requests are still recorded and the mode can be
      // changed meanwhile. The change does not affect a request already waiting here.
      case FakeOsmMode::timeout:
        // Held until the server stops; the client gives up long before.
        stopping_signal.wait_for(lock, std::chrono::seconds(30), [this] { return stopping; });
        response.status = 504;
        return;
      case FakeOsmMode::status_error:
        response.status = error_status;
        response.set_content("<html><body><p>The server is probably too busy to handle your request.</p></body></html>",
                             "text/html; charset=utf-8");
        return;
      case FakeOsmMode::invalid_json:
        // Labelled as JSON although the body is unfinished XML, so a client that trusts the
        // content type fails in its parser.
        response.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?><osm version=\"0.6\"><remark>runtime error",
                             "application/json");
        return;
      case FakeOsmMode::empty:
        response.set_content(empty_answer, "application/json");
        return;
      case FakeOsmMode::normal:
        break;
    }
    std::string body = empty_answer;
    // Indexing adds an empty q to this local copy when the request had none; the logged copy was
    // made earlier and stays as received.
    if (auto it = answers_by_q.find(seen.params["q"]); it != answers_by_q.end()) {
      body = it->second;
    } else if (answer) {
      body = *answer;
    }
    response.set_content(body, "application/json; charset=utf-8");
  }
};

// The path and the empty answer are stored before the routes are registered and the listener
// starts. The handler captures this, so the object must stay at its address while the server runs.
FakeOsmServer::FakeOsmServer(std::string path, std::string empty_answer) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->empty_answer = std::move(empty_answer);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    impl_->handle(request, response);
  };
  impl_->server.Get(impl_->path, handler);
  impl_->server.Post(impl_->path, handler);
  impl_->listener = std::make_unique<LocalServer>(impl_->server, "the fake OSM server");
}

FakeOsmServer::~FakeOsmServer() {
  {
    // Raising the flag under the mutex, then notifying, frees handlers held in timeout mode before
    // the listener is stopped.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_signal.notify_all();
  impl_->listener->stop();
}

std::string FakeOsmServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->listener->port()) + impl_->path;
}

void FakeOsmServer::set_mode(FakeOsmMode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

void FakeOsmServer::set_error_status(int status) {
  std::lock_guard lock(impl_->mutex);
  // Also switches the mode, so the status takes effect with the next request.
  impl_->mode = FakeOsmMode::status_error;
  impl_->error_status = status;
}

void FakeOsmServer::set_answer(std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer = std::move(body);
}

void FakeOsmServer::set_answer_for(const std::string& q, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers_by_q[q] = std::move(body);
}

void FakeOsmServer::stamp_with(util::Clock* clock) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock = clock;
}

std::vector<FakeOsmRequest> FakeOsmServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void FakeOsmServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

// The geocoder matches q exactly: the three places below get their fixtures and any other text
// gets an empty array. The two Overpass servers ignore what the query asks and, in normal mode,
// return their own fixture unless an answer was set for that q.
FakeOsm::FakeOsm()
    : nominatim("/search", "[]"),
      primary("/api/interpreter", R"({"version": 0.6, "generator": "Overpass API 0.7.62.1", "elements": []})"),
      mirror("/api/interpreter", R"({"version": 0.6, "generator": "Overpass API 0.7.61.8", "elements": []})") {
  nominatim.set_answer_for("Córdoba, Córdoba, Argentina", read_fixture("osm/nominatim_cordoba.json"));
  nominatim.set_answer_for("Villa María, Argentina", read_fixture("osm/nominatim_villa_maria.json"));
  nominatim.set_answer_for("Villa General Belgrano, Córdoba, Argentina",
                           read_fixture("osm/nominatim_villa_general_belgrano.json"));
  primary.set_answer(read_fixture("osm/overpass_cabanas.json"));
  mirror.set_answer(read_fixture("osm/overpass_mirror.json"));
}

services::overpass_osm::OSMEndpoints FakeOsm::endpoints() const {
  services::overpass_osm::OSMEndpoints endpoints;
  endpoints.nominatim_url = nominatim.url();
  endpoints.overpass_urls = {primary.url(), mirror.url()};
  endpoints.osm_site_url = "https://www.openstreetmap.org";
  endpoints.contact_url = "https://korvandelo.com/contacto";
  return endpoints;
}

}  // namespace glants::testing
