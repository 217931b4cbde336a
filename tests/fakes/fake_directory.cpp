/*
 * Serves scripted pages over plain HTTP on loopback. One catch-all GET route passes each request
 * to State, which records it, takes the next answer queued for its path and plays it at once,
 * after a wait, cut off halfway or as a long stream. Handlers and test code share the queues and
 * the request log under a mutex, while the streamed byte count is atomic. The destructor releases
 * waiting handlers before it stops the listener.
 */
#include "tests/fakes/fake_directory.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/fakes/local_server.h"
#include "tests/support/test_env.h"

namespace glants::testing {

struct FakeDirectory::State {
  httplib::Server server;
  std::unique_ptr<LocalServer> listener;

  mutable std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::map<std::string, std::deque<FakeDirectoryAnswer>> answers;
  std::vector<FakeDirectoryRequest> requests;
  // Atomic because the stream provider adds to it without taking the mutex.
  std::atomic<std::size_t> streamed{0};

  FakeDirectoryAnswer next_answer(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    requests.push_back({request.path, request.get_header_value("User-Agent"),
                        request.get_header_value("Accept-Language")});
    // Looks up the path alone, so requests that differ only in their query share one queue.
    auto it = answers.find(request.path);
    if (it == answers.end() || it->second.empty()) {
      FakeDirectoryAnswer page;
      page.body = empty_results_page();
      return page;
    }
    FakeDirectoryAnswer answer = it->second.front();
    // The last answer is never removed, so a queue of A and B gives A, B, B and so on.
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
  }

  // Waits until the fake is torn down or `seconds` pass.
  void wait_released(double seconds) {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a handler that arrives after the release does
    // not wait at all.
    released_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return released; });
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    FakeDirectoryAnswer answer = next_answer(request);
    response.status = answer.status;
    if (!answer.location.empty()) response.set_header("Location", answer.location);
    switch (answer.mode) {
      case FakeDirectoryAnswer::Mode::respond:
        response.set_content(answer.body, answer.content_type);
        return;
      case FakeDirectoryAnswer::Mode::hang:
        wait_released(answer.hang_seconds);
        response.set_content(answer.body, answer.content_type);
        return;
      case FakeDirectoryAnswer::Mode::hang_mid_body: {
        // A body of 10 bytes sends 5. The text and the wait are copied into the provider because
        // it runs after this function has returned.
        std::string head = answer.body.substr(0, answer.body.size() / 2);
        double seconds = answer.hang_seconds;
        response.set_chunked_content_provider(
            answer.content_type, [this, head, seconds](std::size_t offset, httplib::DataSink& sink) {
              // The offset counts what was already written, so the first call sends the half page
              // and the next one waits and then gives up.
              if (offset == 0) return sink.write(head.data(), head.size());
              wait_released(seconds);
              return false;  // drops the connection mid-body
            });
        return;
      }
      case FakeDirectoryAnswer::Mode::stream: {
        // An empty body would keep the loop below from ever ending and make the period zero in the
        // modulo.
        if (answer.body.empty()) answer.body = " ";
        // A window of the repeated body wide enough to copy any chunk from.
        static constexpr std::size_t kChunk = 64 * 1024;
        // Shared with the provider, which outlives this call. A body of 1,000 bytes grows the
        // window to 67,000, the first multiple that reaches 65,536 + 1,000. The chunk at offset
        // 65,536 then starts at 536 and ends at 66,072, still inside.
        auto window = std::make_shared<std::string>();
        while (window->size() < kChunk + answer.body.size()) *window += answer.body;
        std::size_t period = answer.body.size();
        response.set_content_provider(
            answer.stream_bytes, answer.content_type,
            [this, window, period](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              std::size_t count = std::min(length, kChunk);
              if (!sink.write(window->data() + offset % period, count)) return false;
              // Counted only after a successful write, so a client that disconnects stops the
              // count.
              streamed += count;
              return true;
            });
        return;
      }
    }
  }
};

// The route is registered before the listener is created. It captures a raw pointer to the state,
// which is why the destructor stops the listener while the state still exists.
FakeDirectory::FakeDirectory() : state_(std::make_shared<State>()) {
  State* state = state_.get();
  state->server.Get(".*", [state](const httplib::Request& request, httplib::Response& response) {
    state->handle(request, response);
  });
  state->listener = std::make_unique<LocalServer>(state->server, "the fake directory");
}

FakeDirectory::~FakeDirectory() {
  {
    // The flag changes under the mutex so that a handler between its check and its wait cannot
    // miss the notification.
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->released_cv.notify_all();
  state_->listener->stop();
}

std::string FakeDirectory::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->listener->port()); }

void FakeDirectory::serve(const std::string& path, FakeDirectoryAnswer answer) {
  serve_sequence(path, {std::move(answer)});
}

void FakeDirectory::serve_sequence(const std::string& path, std::vector<FakeDirectoryAnswer> answers) {
  std::lock_guard lock(state_->mutex);
  // Replaces whatever was left of an earlier sequence for the path. An empty list brings back the
  // page without results.
  state_->answers[path] = std::deque<FakeDirectoryAnswer>(answers.begin(), answers.end());
}

void FakeDirectory::serve_fixture(const std::string& keyword_slug, const std::string& city_slug,
                                  const std::string& fixture_name) {
  FakeDirectoryAnswer page;
  page.body = fixture(fixture_name);
  serve("/b/" + keyword_slug + "/" + city_slug, std::move(page));
}

std::vector<FakeDirectoryRequest> FakeDirectory::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> FakeDirectory::request_paths() const {
  std::vector<std::string> paths;
  // Goes through requests(), which returns a copy made under the lock, so the loop itself needs
  // none.
  for (const auto& request : requests()) paths.push_back(request.path);
  return paths;
}

std::size_t FakeDirectory::streamed_bytes() const { return state_->streamed.load(); }

std::string FakeDirectory::empty_results_page() {
  return "<!DOCTYPE html><html lang=\"es\"><head><title>Sin resultados</title></head>"
         "<body><p>No encontramos resultados para tu búsqueda.</p></body></html>";
}

// Puts the businesses where the page's embedded JSON holds them, under props, pageProps and
// results. Order and duplicates are kept, and infoUrl is numbered from 1, so two businesses with
// the same name still have different links.
std::string FakeDirectory::listings_page(const std::vector<std::pair<std::string, std::string>>& name_and_phone,
                                         const std::string& locality) {
  nlohmann::json results = nlohmann::json::array();
  int number = 1;
  for (const auto& [name, phone] : name_and_phone) {
    results.push_back({{"name", name},
                       {"infoUrl", "/empresas/listado/" + std::to_string(number++)},
                       {"mainAddress", {{"streetName", "Córdoba"}, {"streetNumber", "1000"},
                                        {"localityToShow", locality}}},
                       {"mainPhone", {{"number", phone}}},
                       {"productType", "Alojamiento"}});
  }
  nlohmann::json data = {{"props", {{"pageProps", {{"results", results}}}}}};
  return "<html><body><script id=\"__NEXT_DATA__\" type=\"application/json\">" + data.dump() +
         "</script></body></html>";
}

std::string FakeDirectory::results_page(const std::vector<FakeListing>& listings) {
  std::vector<std::pair<std::string, std::string>> name_and_phone;
  for (const auto& listing : listings) name_and_phone.emplace_back(listing.name, listing.phone);
  return listings_page(name_and_phone, "Rosario - Santa Fe");
}

std::string FakeDirectory::fixture(const std::string& fixture_name) {
  return read_fixture("directory/" + fixture_name);
}

}  // namespace glants::testing
