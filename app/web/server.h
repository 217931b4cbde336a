#pragma once
// The HTTP server of the web frame: binds to the loopback address, refuses
// requests for foreign hosts (DNS rebinding) and cross-site posts, serves
// /static from one folder, runs the request filter, then the route table.
// Answers' after-send tasks run once the answer is out.

#include <filesystem>
#include <memory>
#include <string>

#include "app/web/router.h"

namespace glants::web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8010;  // 0 picks a free port
  std::filesystem::path static_dir;
};

class WebServer {
 public:
  WebServer(std::shared_ptr<Router> router, ServerOptions options);
  ~WebServer();

  void set_filter(RequestFilter filter);
  // Binds the listening socket; false when the address is in use or not available.
  bool bind();
  // The bound port.
  int port() const;
  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

  // Handles one request without the network (used by the server and by tests).
  Response handle(Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The answer for GET /static/<relative>: the file, or 404 when it does not
// exist or lies outside `static_dir`.
Response serve_static(const std::filesystem::path& static_dir, const std::string& relative);

// True when `host_header` names this server: a loopback name or `configured_host`, with `port` when a port is given.
bool is_allowed_host(const std::string& host_header, const std::string& configured_host, int port);

// True when an Origin or Referer value belongs to this server.
bool is_same_origin(const std::string& origin_or_referer, const std::string& configured_host, int port);

}  // namespace glants::web
