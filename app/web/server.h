#pragma once
// The HTTP server of the web frame: binds to the loopback address, refuses
// requests for foreign hosts (DNS rebinding) and cross-site posts, serves
// /static from one folder, runs the request filter, then the route table.
// Answers' after-send tasks run once the answer is out.
//
// Connections are served by a few I/O threads without a thread per
// connection; every request must arrive whole within a fixed deadline and
// within the size limits below, and route handlers run on a bounded pool of
// threads of their own, so slow peers and slow handlers never stall others.
// A route's quick handler (answers from memory) runs on the I/O thread.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "app/web/router.h"

namespace glants::web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8010;  // 0 picks a free port
  std::filesystem::path static_dir;

  // Time for one whole request (header and body) to arrive, counted from the
  // moment the server starts waiting for it: an idle kept-alive connection or
  // a peer that trickles its bytes is closed when it passes.
  std::chrono::milliseconds request_deadline{10000};
  // Time for one answer to be written out to the peer.
  std::chrono::milliseconds write_deadline{60000};
  // After refusing a request, the unread rest of it is read and dropped for at
  // most this long, so that the peer gets to read the refusal.
  std::chrono::milliseconds linger{2000};
  size_t max_body_bytes = 1024 * 1024;        // larger bodies: 413
  size_t max_header_bytes = 64 * 1024;        // request line and header fields together: 431
  size_t max_target_bytes = 8192;             // longer request targets: 414
  int io_threads = 2;
  int handler_threads = 16;
  // Open connections at most; beyond it the connection idle for longest is
  // closed to make room (a new one is refused when none is idle). 0 derives it
  // from the descriptor limit, keeping descriptors in reserve for the jobs,
  // the database and the answers being sent.
  int max_connections = 0;

  // Sent on every answer, with X-Frame-Options: DENY, X-Content-Type-Options:
  // nosniff and Referrer-Policy: same-origin. No page may be framed (a framed
  // page posts with its own Origin); the pages load only their own scripts and
  // styles, with the map tiles as the one outside source of images.
  std::string content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https://tile.openstreetmap.org "
      "https://*.tile.openstreetmap.org; "
      "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
      "frame-ancestors 'none'";
};

class WebServer {
 public:
  WebServer(std::shared_ptr<Router> router, ServerOptions options);
  ~WebServer();

  void set_filter(RequestFilter filter);
  // Binds the listening socket (SO_REUSEADDR only, so a second instance
  // cannot share the port); false when the address is in use or not available.
  bool bind();
  // The bound port.
  int port() const;
  // Serves in the calling thread (plus the other I/O and handler threads)
  // until stop(); returns false when serving failed. The listening socket is
  // closed when it returns; handlers still running have finished.
  bool serve();
  // Stops accepting and serving; safe to call from any thread, also before serve().
  void stop();

  // Handles one request without the network (used by the server and by tests).
  Response handle(Request& request) const;
  // The same checks and filter, then the route's quick handler, if it has one
  // and it answers (on the I/O thread: nothing in it waits).
  std::optional<Response> handle_quick(Request& request) const;

 private:
  // handle() before the filter's answer headers are added.
  Response handle_checked(Request& request) const;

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
