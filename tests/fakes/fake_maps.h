#pragma once
// A fake Maps web origin for the browser tests: a real HTTP server on
// 127.0.0.1 (ephemeral port) serving the pages of tests/fixtures/maps.
//
//   /maps/search/{query}   the result list (search.html); the "unusual
//                          traffic" page when the query holds "bloqueo"; a
//                          list whose second place hangs its page when it
//                          holds "colgado"
//   /maps/place/{slug}/... the place page place_{slug}.html, the slug
//                          lower-cased with "+" as "_" (404 when none)

#include <memory>
#include <string>
#include <vector>

namespace glants::testing {

class FakeMapsOrigin {
 public:
  // Starts serving; throws std::runtime_error when no port can be bound.
  FakeMapsOrigin();
  // Stops the server.
  ~FakeMapsOrigin();
  FakeMapsOrigin(const FakeMapsOrigin&) = delete;
  FakeMapsOrigin& operator=(const FakeMapsOrigin&) = delete;

  // "http://127.0.0.1:{port}".
  std::string origin() const;
  // Targets (path and query, as sent) of the /maps requests so far, in order.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glants::testing
