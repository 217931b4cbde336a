#include "app/services/google_maps_web_session.h"
#include "app/services/google_maps_web_internal.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/services/maps_browsers.h"
#include "app/util/http_client.h"
#include "app/util/process.h"
#include "app/util/scope_guard.h"
#include "app/util/stop.h"
#include "app/util/temp_dir.h"

namespace glants::services {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::json;

constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

// Waiting for the browser's DevTools endpoint.
constexpr int kEndpointAttempts = 50;
constexpr double kEndpointHttpTimeout = 2.0;
constexpr double kEndpointRetryPause = 0.15;
// How often a DevTools command in progress looks at the process's stop.
constexpr std::chrono::milliseconds kStopPollInterval{100};
constexpr double kBrowserExitWait = 4.0;
constexpr double kCloseHandshakeWait = 2.0;
// Recovering a session whose page stopped answering: a new page target is
// asked for in fewer attempts than a browser start, and must answer a trivial
// command within this bound before it is used.
constexpr int kRecoveryTargetAttempts = 10;
constexpr double kRecoveryProbeSeconds = 5.0;

// The browser's own DevTools endpoint on the loopback: short bounds, no redirects.
util::HttpOptions endpoint_http_options(const std::stop_token& stop = {}) {
  util::HttpOptions options;
  options.stop = stop;
  options.connect_timeout_seconds = kEndpointHttpTimeout;
  options.read_timeout_seconds = kEndpointHttpTimeout;
  options.total_timeout_seconds = kEndpointHttpTimeout;
  options.follow_redirects = false;
  return options;
}

constexpr const char* kCannotOpen = "No pude abrir Chrome/Edge para Google Maps Web.";
constexpr const char* kNoSession = "Sesion CDP no iniciada.";
constexpr const char* kTimedOut = "Google Maps Web no respondio a tiempo.";

// A ws://host:port/path address of a DevTools target.
struct WebSocketAddress {
  std::string host;
  std::string port;
  std::string path;
};

std::optional<WebSocketAddress> parse_websocket_address(const std::string& address) {
  const std::string scheme = "ws://";
  if (address.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = address.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  WebSocketAddress parsed;
  parsed.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    parsed.host = authority;
    parsed.port = "80";
  } else {
    parsed.host = authority.substr(0, colon);
    parsed.port = authority.substr(colon + 1);
  }
  if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
    parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
  }
  if (parsed.host.empty() || parsed.port.empty()) return std::nullopt;
  return parsed;
}

}  // namespace

struct CdpSession::Impl {
  Impl(std::string path, bool headless_flag, util::Clock& session_clock, double timeout, std::stop_token stop_token)
      : browser_path(std::move(path)),
        headless(headless_flag),
        clock(session_clock),
        command_timeout(timeout),
        stop(std::move(stop_token)),
        user_data_dir(maps_browsers::new_profile()) {}

  std::string browser_path;
  bool headless;
  util::Clock& clock;
  double command_timeout;
  std::stop_token stop;
  util::TemporaryDirectory user_data_dir;
  int port = 0;
  util::ChildProcess process;
  asio::io_context io;
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  std::string target_id;  // the page target the connection drives
  beast::flat_buffer incoming;
  long long message_id = 0;

  using Deadline = std::chrono::steady_clock::time_point;

  Deadline deadline_after(double seconds) const {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }

  // Drops the connection at once (no closing handshake) and lets any pending
  // operation finish with its abort.
  void drop_connection() {
    if (!ws) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
    io.restart();
    io.run();
    ws.reset();
    incoming.clear();
  }

  // Runs one asynchronous operation to its end or to the deadline. Past the
  // deadline the connection is dropped and the command counts as unanswered.
  template <class Start>
  void run_bounded(Start&& start, Deadline deadline) {
    boost::system::error_code result;
    bool done = false;
    start([&result, &done](boost::system::error_code error, auto&&...) {
      result = error;
      done = true;
    });
    io.restart();
    while (!done) {
      if (stop.stop_requested()) {
        drop_connection();
        throw util::StopRequested();
      }
      // Waits in slices, so that the process's stop is seen within one.
      auto slice = std::min(deadline, std::chrono::steady_clock::now() + kStopPollInterval);
      if (io.run_one_until(slice) == 0 && !done && std::chrono::steady_clock::now() >= deadline) {
        drop_connection();
        throw GoogleMapsWebError(kTimedOut);
      }
    }
    if (result) throw boost::system::system_error(result);
  }

  void connect(const std::string& address) {
    auto target = parse_websocket_address(address);
    if (!target) throw GoogleMapsWebError(kCannotOpen);
    auto deadline = deadline_after(command_timeout);
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(target->host, target->port);
    ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->read_message_max(kMaxMessageBytes);
    run_bounded(
        [&](auto handler) { asio::async_connect(beast::get_lowest_layer(*ws), endpoints, std::move(handler)); },
        deadline);
    std::string host_header = target->host + ":" + target->port;
    run_bounded([&](auto handler) { ws->async_handshake(host_header, target->path, std::move(handler)); }, deadline);
    ws->text(true);
  }

  // Waits for the DevTools endpoint and asks it for a new page target, in up
  // to `attempts` attempts; returns the target's WebSocket address, empty when
  // none came.
  std::string wait_for_page_target(int attempts = kEndpointAttempts) {
    util::HttpClient http(endpoint_http_options(stop));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string new_target = base + "/json/new?about:blank";
    for (int attempt = 0; attempt < attempts; ++attempt) {
      // A browser that has already ended will never answer.
      if (!process.running()) return "";
      try {
        http.get(base + "/json/version");
        util::HttpResponse answer;
        try {
          answer = http.send("PUT", new_target, "");
          if (answer.status >= 400) throw util::HttpError(util::HttpError::Kind::other, "PUT refused");
        } catch (const util::HttpError&) {
          answer = http.get(new_target);
        }
        json target = json::parse(answer.body);
        if (target.is_object()) {
          auto address = target.find("webSocketDebuggerUrl");
          if (address != target.end() && address->is_string() && !address->get_ref<const std::string&>().empty()) {
            return address->get<std::string>();
          }
        }
      } catch (const util::StopRequested&) {
        throw;
      } catch (const std::exception&) {
        // The polling interval is real time even under a test clock: the
        // browser starts at its own pace.
        util::pause(util::system_clock(), kEndpointRetryPause, stop);
      }
    }
    return "";
  }

  // Asks the browser to close a page target (a hung page takes its renderer
  // with it); failures are ignored.
  void close_target(const std::string& id) noexcept {
    if (id.empty() || port <= 0) return;
    try {
      util::HttpClient http(endpoint_http_options());
      http.get("http://127.0.0.1:" + std::to_string(port) + "/json/close/" + id);
    } catch (...) {
    }
  }

  // One DevTools command bounded by `seconds` (see CdpSession::call).
  json call(const std::string& method, const json& params, double seconds) {
    if (!ws) throw GoogleMapsWebError(kNoSession);
    auto deadline = deadline_after(seconds);
    long long id = ++message_id;
    json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    std::string frame = message.dump();
    run_bounded([&](auto handler) { ws->async_write(asio::buffer(frame), std::move(handler)); }, deadline);
    while (true) {
      incoming.clear();
      run_bounded([&](auto handler) { ws->async_read(incoming, std::move(handler)); }, deadline);
      json answer = json::parse(beast::buffers_to_string(incoming.data()));
      // Events and answers to other commands are not ours.
      if (!answer.is_object()) continue;
      auto answer_id = answer.find("id");
      if (answer_id == answer.end() || !answer_id->is_number_integer() || answer_id->get<long long>() != id) continue;
      if (auto error = answer.find("error"); error != answer.end()) throw GoogleMapsWebError(error->dump());
      auto result = answer.find("result");
      return result == answer.end() ? json::object() : *result;
    }
  }

  // Connects to the page target at `address` and enables the domains the
  // client uses.
  void attach(const std::string& address) {
    connect(address);
    auto slash = address.rfind('/');
    target_id = slash == std::string::npos ? "" : address.substr(slash + 1);
    call("Page.enable", json::object(), command_timeout);
    call("Runtime.enable", json::object(), command_timeout);
  }

  // Starts the browser on a port of its own and attaches to a new page.
  void start() {
    port = 0;
    auto arguments =
        _browser_arguments(browser_path, headless, 0, user_data_dir.path().string(), util::running_as_root());
    try {
      process = util::ChildProcess::launch(arguments);
    } catch (const util::ProcessError&) {
      if (maps_browsers::shutting_down()) throw GoogleMapsWebError(maps_browsers::kShuttingDown);
      throw GoogleMapsWebError(kCannotOpen);
    }
    port = wait_for_devtools_port();
    if (port <= 0) throw GoogleMapsWebError(kCannotOpen);
    std::string address = wait_for_page_target();
    if (address.empty()) throw GoogleMapsWebError(kCannotOpen);
    attach(address);
  }

  // The port the browser wrote into its profile, in as many attempts as the
  // endpoint gets; 0 when the browser ended or never wrote it.
  int wait_for_devtools_port() {
    for (int attempt = 0; attempt < kEndpointAttempts; ++attempt) {
      if (!process.running()) return 0;
      if (int written = _devtools_port(user_data_dir.path()); written > 0) return written;
      util::pause(util::system_clock(), kEndpointRetryPause, stop);
    }
    return 0;
  }

  // A new page in the same browser, used only once it answers.
  bool reattach() {
    if (!process.valid() || !process.running()) return false;
    close_target(target_id);
    target_id.clear();
    std::string address = wait_for_page_target(kRecoveryTargetAttempts);
    if (address.empty()) return false;
    attach(address);
    json answer = call("Runtime.evaluate", {{"expression", "1"}, {"returnByValue", true}},
                       std::min(command_timeout, kRecoveryProbeSeconds));
    return answer.contains("result") && answer["result"].value("value", json()) == json(1);
  }

  void close() noexcept {
    if (ws) {
      try {
        run_bounded([&](auto handler) { ws->async_close(websocket::close_code::normal, std::move(handler)); },
                    deadline_after(kCloseHandshakeWait));
      } catch (...) {
      }
      try {
        drop_connection();
      } catch (...) {
      }
    }
    try {
      if (process.valid() && process.running()) {
        process.terminate();
        if (!process.wait_for(kBrowserExitWait)) process.kill();
      }
    } catch (...) {
    }
    process.kill();  // reaps an exited browser; no-op when nothing is owned
    std::filesystem::path profile = user_data_dir.path();
    maps_browsers::remove_profile(profile);
    user_data_dir.remove();
    maps_browsers::forget_profile(profile);
    port = 0;
    target_id.clear();
  }
};

CdpSession::CdpSession(std::string browser_path, bool headless, util::Clock& clock,
                         double command_timeout_seconds, std::stop_token stop)
    : impl_(std::make_unique<Impl>(std::move(browser_path), headless, clock, command_timeout_seconds,
                                   std::move(stop))) {}

CdpSession::~CdpSession() { close(); }

void CdpSession::open() {
  util::ScopeGuard close_on_failure([this] { close(); });
  impl_->start();
  close_on_failure.dismiss();
}

bool CdpSession::connected() const { return impl_->ws != nullptr; }

void CdpSession::recover() {
  Impl& session = *impl_;
  session.drop_connection();
  try {
    if (session.reattach()) return;
  } catch (const std::exception&) {
    // The browser does not serve a new page either: a new browser follows.
  }
  session.close();
  util::ScopeGuard close_on_failure([&session] { session.close(); });
  session.user_data_dir = maps_browsers::new_profile();
  session.start();
  close_on_failure.dismiss();
}

void CdpSession::close() noexcept { impl_->close(); }

json CdpSession::call(const std::string& method, const json& params) {
  return impl_->call(method, params, impl_->command_timeout);
}

void CdpSession::navigate(const std::string& url, double wait_seconds) {
  call("Page.navigate", {{"url", url}});
  util::pause(impl_->clock, wait_seconds, impl_->stop);
}

std::optional<json> CdpSession::eval_json(const std::string& expression) {
  json answer = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  // A script that threw answers with the exception as its result.
  if (answer.contains("exceptionDetails")) return std::nullopt;
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return std::nullopt;
  auto value = result->find("value");
  if (value == result->end()) return std::nullopt;
  return *value;
}

const std::string& CdpSession::browser_path() const { return impl_->browser_path; }
const std::filesystem::path& CdpSession::user_data_dir() const { return impl_->user_data_dir.path(); }
int CdpSession::port() const { return impl_->port; }
int CdpSession::browser_pid() const { return impl_->process.valid() ? impl_->process.pid() : -1; }
util::Clock& CdpSession::clock() const { return impl_->clock; }
const std::stop_token& CdpSession::stop() const { return impl_->stop; }

}  // namespace glants::services
