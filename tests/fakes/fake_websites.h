#pragma once
// Fake business websites: one real HTTP server on 127.0.0.1 (ephemeral port)
// that serves many sites, told apart by the Host header. Host names ending in
// ".localhost" reach it because libcurl resolves them to the loopback address
// itself. Pages are registered per (host, path) before or while requests run;
// every request is logged. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/local_server.h"

namespace httplib {
class Server;
}

namespace glants::testing {

struct FakePage {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::string location;  // sent as Location when not empty
  bool hang = false;     // accept the request and never answer (until the server stops)
  // A generated body of `generated_bytes` bytes (filler text, with `pieces`
  // written at their offsets), streamed in chunks; used when non-zero.
  std::size_t generated_bytes = 0;
  std::vector<std::pair<std::size_t, std::string>> pieces;
};

class FakeWebsites {
 public:
  FakeWebsites();
  ~FakeWebsites();
  FakeWebsites(const FakeWebsites&) = delete;
  FakeWebsites& operator=(const FakeWebsites&) = delete;

  int port() const { return port_; }
  // "http://{host}:{port}".
  std::string origin(const std::string& host) const;

  // Serves `page` for GET `path` (without query) on `host` (without port).
  void add(const std::string& host, const std::string& path, FakePage page);
  // An HTML page; "{{PORT}}" in `body` becomes the server's port.
  void add_html(const std::string& host, const std::string& path, const std::string& body,
                const std::string& content_type = "text/html; charset=utf-8");
  // A redirect to `target` (an absolute URL; "{{PORT}}" is replaced).
  void add_redirect(const std::string& host, const std::string& path, const std::string& target, int status = 301);

  // The requests answered or held so far, as "host path", in arrival order.
  std::vector<std::string> requests() const;
  std::size_t count(const std::string& host, const std::string& path) const;
  // The User-Agent header of each logged request ("" when none was sent).
  std::vector<std::string> user_agents() const;

  // `text` with every "{{PORT}}" replaced by the port.
  std::string with_port(std::string text) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<LocalServer> listener_;  // declared after the server: stopped first
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, FakePage> pages_;  // key "host path"
  std::vector<std::string> requests_;
  std::vector<std::string> user_agents_;
};

// `address` hidden as the e-mail protection of hosting proxies writes it (in a
// data-cfemail attribute or after "/cdn-cgi/l/email-protection#"): the key
// byte, then every character XOR the key, in hexadecimal.
std::string protect_email(const std::string& address, unsigned char key);

// While it lives, plain-http requests of this process (libcurl reads
// `http_proxy`) go to `sites` as a forward proxy, so sites answer under their
// real host names (http://pizzeria.com.ar/); loopback addresses and
// *.localhost are still reached directly. Not thread-safe: made and dropped
// while no request runs.
class ForwardProxy {
 public:
  explicit ForwardProxy(const FakeWebsites& sites);
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

 private:
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace glants::testing
