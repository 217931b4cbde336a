#pragma once
// A fake of the directory's public web site: a real HTTP server on 127.0.0.1
// (ephemeral port) that serves result pages at "/b/{keyword}/{city}" from
// fixtures, answers with error statuses, hangs, redirects or streams huge
// bodies on demand, and records every request it receives.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace glants::testing {

// One answer of the fake. Plain pages by default.
struct FakeDirectoryAnswer {
  enum class Mode {
    respond,        // status, headers and body at once
    hang,           // says nothing until released (or hang_seconds pass)
    hang_mid_body,  // sends half of `body` chunked, then goes silent
    stream,         // `body` repeated until stream_bytes were offered
  };
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  Mode mode = Mode::respond;
  std::string location;          // Location header (redirect statuses)
  std::size_t stream_bytes = 0;  // stream mode
  double hang_seconds = 10.0;    // hang modes: longest wait before giving up
};

// One business of a generated result page.
struct FakeListing {
  std::string name;
  std::string phone;
};

struct FakeDirectoryRequest {
  std::string path;
  std::string user_agent;
  std::string accept_language;
};

class FakeDirectory {
 public:
  // Starts serving; every path without an answer gets a page without listings.
  FakeDirectory();
  // Releases hanging answers and stops the server.
  ~FakeDirectory();
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  // "http://127.0.0.1:{port}".
  std::string base_url() const;

  // Answers `path` with `answer` from now on.
  void serve(const std::string& path, FakeDirectoryAnswer answer);
  // Answers `path` with the answers in turn; the last one repeats.
  void serve_sequence(const std::string& path, std::vector<FakeDirectoryAnswer> answers);
  // Answers "/b/{keyword_slug}/{city_slug}" with tests/fixtures/directory/{fixture}.
  void serve_fixture(const std::string& keyword_slug, const std::string& city_slug, const std::string& fixture);

  // Every request so far, in arrival order.
  std::vector<FakeDirectoryRequest> requests() const;
  std::vector<std::string> request_paths() const;
  // Bytes handed to the network by stream answers so far.
  std::size_t streamed_bytes() const;

  // A page that embeds no listing data.
  static std::string empty_results_page();
  // A result page whose embedded data lists these businesses (name, phone), each
  // at "Córdoba 1000" in `locality` (e.g. "Rosario - Santa Fe").
  static std::string listings_page(const std::vector<std::pair<std::string, std::string>>& name_and_phone,
                                   const std::string& locality);
  // listings_page of `listings` in "Rosario - Santa Fe".
  static std::string results_page(const std::vector<FakeListing>& listings);
  // The text of tests/fixtures/directory/{fixture}.
  static std::string fixture(const std::string& fixture);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace glants::testing
