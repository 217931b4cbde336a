/*
 * Runs a server's accept loop on its own thread and ends it in a fixed order: wait until the loop
 * runs or has returned, ask it to stop, then join the thread.
 */
#include "tests/fakes/local_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace glants::testing {

LocalServer::LocalServer(httplib::Server& server, const std::string& what) : server_(server) {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error(what + " could not bind a port");
  thread_ = std::thread([&server = server_, finished = finished_] {
    server.listen_after_bind();
    *finished = true;
  });
}

void LocalServer::stop() {
  if (!thread_.joinable()) return;
  while (!server_.is_running() && !*finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_.stop();
  thread_.join();
}

}  // namespace glants::testing
