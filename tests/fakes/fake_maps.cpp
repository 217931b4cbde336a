/*
 * Serves fixture pages for map searches and places over loopback HTTP. Two routes record the
 * request target under a mutex and then choose a file: searches by words found in the query,
 * places by a file name built from the slug. Each request is recorded before its page is loaded,
 * so those that end in a 404 are listed too.
 */
#include "tests/fakes/fake_maps.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "tests/fakes/local_server.h"
#include "tests/support/test_env.h"

namespace glants::testing {
namespace {

// Turns "Hotel+Sol" into "maps/place_hotel_sol.html". The cast to unsigned char is needed because
// tolower() is undefined for negative values.
std::string fixture_name_of_slug(std::string slug) {
  for (char& c : slug) c = c == '+' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "maps/place_" + slug + ".html";
}

// The slug becomes part of a file name, so dots, slashes and other punctuation are refused, as is
// an empty slug.
bool is_safe_slug(const std::string& slug) {
  return !slug.empty() && std::all_of(slug.begin(), slug.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-';
  });
}

}  // namespace

struct FakeMapsOrigin::Impl {
  httplib::Server server;
  std::unique_ptr<LocalServer> listener;
  mutable std::mutex mutex;
  std::vector<std::string> requests;

  void record(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request.target);
  }

  static void send_fixture(httplib::Response& response, const std::string& name) {
    response.set_content(read_fixture(name), "text/html; charset=utf-8");
  }
};

FakeMapsOrigin::FakeMapsOrigin() : impl_(std::make_unique<Impl>()) {
  Impl& fake = *impl_;
  fake.server.Get(R"(/maps/search/(.*))", [&fake](const httplib::Request& request, httplib::Response& response) {
    fake.record(request);
    std::string query = request.matches[1];
    std::string page = "maps/search.html";
    if (query.find("bloqueo") != std::string::npos) page = "maps/blocked.html";
    // Checked last, so it wins when a query holds both words.
    if (query.find("colgado") != std::string::npos) page = "maps/search_colgado.html";
    Impl::send_fixture(response, page);
  });
  fake.server.Get(R"(/maps/place/([^/]+)(/.*)?)", [&fake](const httplib::Request& request, httplib::Response& response) {
    fake.record(request);
    std::string slug = request.matches[1];
    try {
      // Thrown so that a refused slug ends in the same 404 as an exception from loading the
      // fixture.
      if (!is_safe_slug(slug)) throw std::runtime_error("bad slug");
      Impl::send_fixture(response, fixture_name_of_slug(slug));
    } catch (const std::exception&) {
      response.status = 404;
      response.set_content("<!doctype html><title>404</title>", "text/html");
    }
  });
  // Created after both routes are in place, because it is what puts the server to work.
  fake.listener = std::make_unique<LocalServer>(fake.server, "the fake Maps origin");
}

FakeMapsOrigin::~FakeMapsOrigin() {
  impl_->listener->stop();
}

std::string FakeMapsOrigin::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->listener->port()); }

std::vector<std::string> FakeMapsOrigin::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace glants::testing
