/*
 * Decides for each request whether it is refused, answered from the static folder or passed to the
 * route table. The transport built in the constructor calls back into handle_quick() on an I/O
 * thread and into handle() on its pool. Both check the host first, then run the filter, then the
 * router, and both append the request's answer_headers to the response they return. An empty
 * result from handle_quick() leaves the request to handle(), so the filter can run twice for one
 * request. The filter is read without a lock, so it has to be set before serving starts.
 */
#include "app/web/server.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/util/ascii.h"
#include "app/config/logging.h"
#include "app/util/text.h"
#include "app/util/url.h"
#include "app/web/transport.h"

namespace glants::web {
namespace fs = std::filesystem;
namespace {


// Suffixes must be written in lower case: the extension is lowered before it is compared, so an
// entry with capitals would never match.
const std::pair<const char*, const char*> kContentTypes[] = {
    {".css", "text/css; charset=utf-8"},         {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},  {".html", "text/html; charset=utf-8"},
    {".json", "application/json"},               {".png", "image/png"},
    {".jpg", "image/jpeg"},                      {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},                       {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},                    {".woff", "font/woff"},
    {".woff2", "font/woff2"},                    {".txt", "text/plain; charset=utf-8"},
    {".map", "application/json"},
};

// Only the last suffix counts, dot included: "app.min.JS" is looked up as ".js", while "LICENSE"
// gives an empty extension and falls through to the binary type.
std::string content_type_for(const fs::path& path) {
  std::string extension = util::ascii_lower(path.extension().string());
  for (const auto& [suffix, type] : kContentTypes) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

// Compares whole path components rather than characters, so /srv/static-old is not inside
// /srv/static although the text starts the same. Both paths must already be canonical, because a
// ".." would be compared here like any other name.
bool is_inside(const fs::path& root, const fs::path& candidate) {
  auto root_it = root.begin();
  auto it = candidate.begin();
  for (; root_it != root.end(); ++root_it, ++it) {
    if (it == candidate.end() || *it != *root_it) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port" into its parts.
std::pair<std::string, std::string> split_host_port(const std::string& authority) {
  // Bracketed addresses come first because their own colons would mislead the search for the port
  // below. The brackets stay in the host: "[::1]:8010" gives "[::1]" and "8010", the form
  // is_loopback_name() compares with.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return {authority, ""};
    std::string port = close + 1 < authority.size() && authority[close + 1] == ':' ? authority.substr(close + 2) : "";
    return {authority.substr(0, close + 1), port};
  }
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return {authority, ""};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

bool is_loopback_name(const std::string& host, const std::string& configured_host) {
  std::string name = util::ascii_lower(host);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]" || name == util::ascii_lower(configured_host);
}

bool is_state_changing(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

bool is_allowed_host(const std::string& host_header, const std::string& configured_host, int port) {
  auto [host, host_port] = split_host_port(util::ascii_trim(host_header));
  if (!is_loopback_name(host, configured_host)) return false;
  // A Host without a port is accepted whatever the server's port is; one that is given must match
  // as text.
  return host_port.empty() || host_port == std::to_string(port);
}

bool is_same_origin(const std::string& origin_or_referer, const std::string& configured_host, int port) {
  auto parts = util::parse_url(util::ascii_trim(origin_or_referer));
  if (!parts || parts->scheme != "http") return false;
  std::string host = parts->host;
  // An IPv6 host that the parser returns bare gets its brackets back, so "::1" becomes "[::1]" and
  // can match the loopback names.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string effective_port = parts->port.empty() ? "80" : parts->port;
  return is_loopback_name(host, configured_host) && effective_port == std::to_string(port);
}

Response serve_static(const fs::path& static_dir, const std::string& relative) {
  if (relative.empty() || relative.find('\0') != std::string::npos || relative.find('\\') != std::string::npos) {
    return Response::detail(404, "Not Found");
  }
  std::error_code error;
  fs::path root = fs::weakly_canonical(static_dir, error);
  if (error) return Response::detail(404, "Not Found");
  // relative_path() drops a leading slash; without that, joining an absolute path would discard
  // the root altogether. Symbolic links and ".." are resolved before is_inside() looks, so
  // "css/../app.js" is served as app.js, while a link leading out of the folder ends in a 404.
  fs::path candidate = fs::weakly_canonical(root / fs::path(relative).relative_path(), error);
  if (error || !is_inside(root, candidate) || !fs::is_regular_file(candidate, error)) {
    return Response::detail(404, "Not Found");
  }
  std::ifstream in(candidate, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  Response response;
  response.body = content.str();
  response.content_type = content_type_for(candidate);
  response.set_header("Cache-Control", "no-cache");
  return response;
}

struct WebServer::Impl {
  std::shared_ptr<Router> router;
  ServerOptions options;
  RequestFilter filter;
  std::unique_ptr<HttpTransport> transport;
};

WebServer::WebServer(std::shared_ptr<Router> router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  // Copied before the options are moved into the transport below; the request checks read this
  // copy.
  impl_->options = options;
  // Both callbacks hold a bare pointer to this object, so it must outlive any serving by the
  // transport.
  impl_->transport = std::make_unique<HttpTransport>(
      std::move(options), [this](Request& request) { return handle(request); },
      [this](Request& request) { return handle_quick(request); });
}

WebServer::~WebServer() = default;

void WebServer::set_filter(RequestFilter filter) { impl_->filter = std::move(filter); }

bool WebServer::bind() { return impl_->transport->bind(); }

int WebServer::port() const { return impl_->transport->port(); }

bool WebServer::serve() { return impl_->transport->serve(); }

void WebServer::stop() { impl_->transport->stop(); }

Response WebServer::handle(Request& request) const {
  Response response = handle_checked(request);
  // Added outside handle_checked() so that refusals and the filter's own answers carry these
  // headers too.
  for (auto& header : request.answer_headers) response.headers.push_back(header);
  return response;
}

Response WebServer::handle_checked(Request& request) const {
  const ServerOptions& options = impl_->options;
  // The bound port wins, which matters when the configured one is 0. Before bind() it is still 0,
  // and the configured port is used instead.
  int port = this->port() ? this->port() : options.port;
  if (!is_allowed_host(request.header("host"), options.host, port)) {
    return Response::detail(403, "Host no permitido");
  }
  if (is_state_changing(request.method)) {
    std::string origin = request.header("origin");
    std::string referer = request.header("referer");
    // Origin decides whenever it is present; Referer is consulted only without it. A foreign
    // Origin is therefore refused even beside a matching Referer, and a request with neither
    // header passes.
    bool foreign = !origin.empty() ? !is_same_origin(origin, options.host, port)
                                   : (!referer.empty() && !is_same_origin(referer, options.host, port));
    if (foreign) return Response::detail(403, "Origen no permitido");
  }
  auto log_error = [&request](const std::string& what) {
    config::logging::error("glants.http", "Error al atender " + request.method + " " + request.path + ": " + what);
  };
  if (impl_->filter) {
    std::optional<Response> early;
    // run_guarded() returns a Response either way, so this flag tells a filter that finished from
    // one that threw. Only in the second case is the guarded response the answer.
    bool completed = false;
    Response guarded = run_guarded(
        [&] {
          early = impl_->filter(request);
          completed = true;
          return Response{};
        },
        log_error);
    if (!completed) return guarded;
    if (early) return *early;
  }
  if (request.path.rfind("/static/", 0) == 0 && (request.method == "GET" || request.method == "HEAD")) {
    // Eight is the length of "/static/": "/static/css/a.css" becomes "css/a.css", and the bare
    // prefix becomes an empty name, which gets a 404.
    return serve_static(options.static_dir, request.path.substr(8));
  }
  return impl_->router->dispatch(request);
}

std::optional<Response> WebServer::handle_quick(Request& request) const {
  const ServerOptions& options = impl_->options;
  int port = this->port() ? this->port() : options.port;
  // Declining here lets handle() produce the 403. The transport sends only GET and HEAD requests
  // this way, so the origin check is not repeated.
  if (!is_allowed_host(request.header("host"), options.host, port)) return std::nullopt;
  if (impl_->filter) {
    // The same Request object goes on to handle() after a decline, so the flag must be cleared on
    // every way out, exceptions included.
    request.quick = true;
    try {
      // Whatever the filter answers itself is left to handle(), and so is what it cannot decide without waiting.
      bool answered = static_cast<bool>(impl_->filter(request));
      request.quick = false;
      if (answered || request.needs_pool) return std::nullopt;
    } catch (...) {
      request.quick = false;
      return std::nullopt;
    }
  }
  // Static files are read from disk, which belongs on the pool and not on an I/O thread.
  if (request.path.rfind("/static/", 0) == 0) return std::nullopt;
  auto response = impl_->router->dispatch_quick(request);
  if (response) {
    for (auto& header : request.answer_headers) response->headers.push_back(header);
  }
  return response;
}

}  // namespace glants::web
