#include "app/web/server.h"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/util/ascii.h"
#include "app/logging.h"
#include "app/util/text.h"
#include "app/util/url.h"
#include "app/web/forms.h"


namespace glants::web {
namespace fs = std::filesystem;
namespace {

std::string lower(std::string value) { return util::ascii_lower(std::move(value)); }
std::string trim(const std::string& value) { return util::ascii_trim(value); }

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

std::string content_type_for(const fs::path& path) {
  std::string extension = lower(path.extension().string());
  for (const auto& [suffix, type] : kContentTypes) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

bool is_inside(const fs::path& root, const fs::path& candidate) {
  auto root_it = root.begin();
  auto it = candidate.begin();
  for (; root_it != root.end(); ++root_it, ++it) {
    if (it == candidate.end() || *it != *root_it) return false;
  }
  return true;
}

std::map<std::string, std::string> parse_cookies(const std::string& header) {
  std::map<std::string, std::string> cookies;
  std::istringstream stream(header);
  std::string item;
  while (std::getline(stream, item, ';')) {
    auto equals = item.find('=');
    if (equals == std::string::npos) continue;
    std::string name = trim(item.substr(0, equals));
    std::string value = trim(item.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!name.empty() && !cookies.count(name)) cookies[name] = value;
  }
  return cookies;
}

// Splits "host:port" / "[v6]:port" into its parts.
std::pair<std::string, std::string> split_host_port(const std::string& authority) {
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
  std::string name = lower(host);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]" || name == lower(configured_host);
}

bool is_state_changing(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

bool is_allowed_host(const std::string& host_header, const std::string& configured_host, int port) {
  auto [host, host_port] = split_host_port(trim(host_header));
  if (!is_loopback_name(host, configured_host)) return false;
  return host_port.empty() || host_port == std::to_string(port);
}

bool is_same_origin(const std::string& origin_or_referer, const std::string& configured_host, int port) {
  auto parts = util::parse_url(trim(origin_or_referer));
  if (!parts || parts->scheme != "http") return false;
  std::string host = parts->host;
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

namespace {
// The library compresses with Brotli at its fixed top quality whenever a client
// accepts it, which costs seconds per megabyte of page (a long lead list takes
// tens of seconds); gzip, the next choice, costs milliseconds. The library picks
// the encoding from the request's own header, after the route ran, so the offer
// is taken out of that header (the request object is the server's own, not const).
void offer_no_brotli(const httplib::Request& raw) {
  auto& headers = const_cast<httplib::Headers&>(raw.headers);
  auto range = headers.equal_range("Accept-Encoding");
  for (auto it = range.first; it != range.second; ++it) {
    std::string kept;
    std::istringstream offers(it->second);
    std::string offer;
    while (std::getline(offers, offer, ',')) {
      std::string name = lower(trim(offer.substr(0, offer.find(';'))));
      if (name == "br" || name.empty()) continue;
      kept += (kept.empty() ? "" : ", ") + trim(offer);
    }
    it->second = kept;
  }
}
}  // namespace

struct WebServer::Impl {
  std::shared_ptr<Router> router;
  ServerOptions options;
  RequestFilter filter;
  httplib::Server server;
  int bound_port = 0;
};

namespace {
// After-send tasks of the answer being written by this request thread.
thread_local std::vector<std::function<void()>> pending_after_send;
}  // namespace

WebServer::WebServer(std::shared_ptr<Router> router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->options = std::move(options);
  impl_->server.set_payload_max_length(16 * 1024 * 1024);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which
  // would let a second instance share the port instead of failing.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  impl_->server.set_keep_alive_max_count(1000);
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Catch-all routes rather than the pre-routing hook: the library reads the
  // request body only after the pre-routing hook, so form posts need a route.
  auto answer = [this](const httplib::Request& raw, httplib::Response& out) {
    offer_no_brotli(raw);
    Request request;
    request.method = raw.method;
    request.path = raw.path;
    auto question = raw.target.find('?');
    request.query_string = question == std::string::npos ? "" : raw.target.substr(question + 1);
    request.query = parse_urlencoded(request.query_string);
    for (const auto& [name, value] : raw.headers) request.headers[lower(name)] = value;
    request.cookies = parse_cookies(request.header("cookie"));
    request.content_type = request.header("content-type");
    request.body = raw.body;
    request.remote_addr = raw.remote_addr;
    std::string type = lower(request.content_type);
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
      request.form = parse_urlencoded(request.body);
    } else if (type.rfind("multipart/form-data", 0) == 0) {
      // The library parses form-data bodies itself; files are not form fields.
      for (const auto& [name, item] : raw.files) {
        if (item.filename.empty()) request.form.emplace(name, text::sanitize_utf8(item.content));
      }
      if (raw.files.empty()) request.form = parse_multipart(request.body, request.content_type);
    }
    Response response = handle(request);
    out.status = response.status;
    for (const auto& [name, value] : response.headers) out.headers.emplace(name, value);
    if (response.stream) {
      auto stream = std::move(response.stream);
      std::string type = response.content_type.empty() ? "application/octet-stream" : response.content_type;
      out.set_chunked_content_provider(type, [stream, path = request.path](size_t, httplib::DataSink& sink) {
        try {
          stream([&sink](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
        } catch (const std::exception& error) {
          logging::error("glants.http", "Error al enviar " + path + ": " + error.what());
          return false;
        }
        sink.done();
        return true;
      });
    } else if (!response.content_type.empty() || !response.body.empty()) {
      out.set_content(std::move(response.body),
                      response.content_type.empty() ? "text/plain" : response.content_type.c_str());
    }
    pending_after_send = std::move(response.after_send);
  };
  impl_->server.Get(".*", answer);
  impl_->server.Post(".*", answer);
  impl_->server.Put(".*", answer);
  impl_->server.Patch(".*", answer);
  impl_->server.Delete(".*", answer);
  impl_->server.Options(".*", answer);
  // The server calls its logger after writing the answer: the moment for after-send work.
  impl_->server.set_logger([](const httplib::Request&, const httplib::Response&) {
    auto tasks = std::move(pending_after_send);
    pending_after_send.clear();
    for (auto& task : tasks) {
      try {
        task();
      } catch (const std::exception& error) {
        logging::error("glants.http", std::string("Error en una tarea posterior a la respuesta: ") + error.what());
      }
    }
  });
}

WebServer::~WebServer() = default;

void WebServer::set_filter(RequestFilter filter) { impl_->filter = std::move(filter); }

bool WebServer::bind() {
  if (impl_->options.port == 0) {
    impl_->bound_port = impl_->server.bind_to_any_port(impl_->options.host);
    return impl_->bound_port > 0;
  }
  if (!impl_->server.bind_to_port(impl_->options.host, impl_->options.port)) return false;
  impl_->bound_port = impl_->options.port;
  return true;
}

int WebServer::port() const { return impl_->bound_port; }

bool WebServer::serve() { return impl_->server.listen_after_bind(); }

void WebServer::stop() { impl_->server.stop(); }

Response WebServer::handle(Request& request) const {
  const ServerOptions& options = impl_->options;
  int port = impl_->bound_port ? impl_->bound_port : options.port;
  if (!is_allowed_host(request.header("host"), options.host, port)) {
    return Response::detail(403, "Host no permitido");
  }
  if (is_state_changing(request.method)) {
    std::string origin = request.header("origin");
    std::string referer = request.header("referer");
    bool foreign = !origin.empty() ? !is_same_origin(origin, options.host, port)
                                   : (!referer.empty() && !is_same_origin(referer, options.host, port));
    if (foreign) return Response::detail(403, "Origen no permitido");
  }
  auto log_error = [&request](const std::string& what) {
    logging::error("glants.http", "Error al atender " + request.method + " " + request.path + ": " + what);
  };
  if (impl_->filter) {
    std::optional<Response> early;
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
    return serve_static(options.static_dir, request.path.substr(8));
  }
  return impl_->router->dispatch(request);
}

}  // namespace glants::web
