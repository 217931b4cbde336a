#pragma once
// The start and stop of a fake's HTTP server on 127.0.0.1, the same for every fake.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace glants::testing {

class LocalServer {
 public:
  // Binds `server` (its routes already set) to an ephemeral port of 127.0.0.1
  // and runs its accept loop on a thread of its own. Connections made before
  // the loop runs wait in the backlog. Throws std::runtime_error naming `what`
  // when no port can be bound.
  LocalServer(httplib::Server& server, const std::string& what);
  ~LocalServer() { stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  // Stops the accept loop and joins its thread. The server ignores a stop that
  // comes before its loop runs, so this waits for the loop (or its failure)
  // first. Safe to call more than once.
  void stop();

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace glants::testing
