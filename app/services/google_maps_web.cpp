#include "app/services/google_maps_web.h"
#include "app/services/google_maps_web_internal.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <unordered_set>

#include "app/config.h"
#include "app/services/maps_browsers.h"
#include "app/util/ascii.h"
#include "app/util/http_client.h"
#include "app/util/process.h"
#include "app/util/temp_dir.h"
#include "app/util/url.h"
#include "app/util/scope_guard.h"
#include "app/util/stop.h"

namespace glants::services {
namespace {


namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using json = nlohmann::json;

constexpr const char* kDefaultMapsOrigin = config::DEFAULT_MAPS_ORIGIN;
constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

// Fixed pauses that pace the requests made to the Maps web interface.
constexpr double kSearchPagePause = 5.0;
constexpr int kScrollSteps = 5;
constexpr double kScrollPause = 1.1;
constexpr double kPlacePagePause = 3.4;
constexpr double kAfterRecordPause = 0.8;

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

constexpr const char* kNotInstalled = "Chrome o Edge no estan instalados en esta PC.";
constexpr const char* kCannotOpen = "No pude abrir Chrome/Edge para Google Maps Web.";
constexpr const char* kBlocked = "Google Maps pidio verificacion o bloqueo la sesion local.";
constexpr const char* kNoSession = "Sesion CDP no iniciada.";
constexpr const char* kNoDetail = "No pude leer el detalle de Google Maps.";
constexpr const char* kTimedOut = "Google Maps Web no respondio a tiempo.";

// Hosts that never count as a business's own website.
constexpr std::array<const char*, 4> kNonBusinessHosts = {"google.", "gstatic.", "ggpht.", "schema.org"};

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool is_existing_file(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && std::filesystem::is_regular_file(path, ignored);
}

std::optional<std::string> optional_text(const std::string& value) {
  std::string trimmed = util::ascii_trim(value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Reads the whole text as a finite decimal number.
std::optional<double> read_number(std::string text) {
  text = util::ascii_trim(text);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty()) return std::nullopt;
  double number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

// "%Name%\rest" with the environment variable expanded; absent when unset.
std::optional<std::string> expand_windows_path(const std::string& variable, const std::string& rest) {
  std::string base = env_text(variable.c_str());
  if (base.empty()) return std::nullopt;
  return base + rest;
}

// The host (and port) part of an origin such as "https://www.google.com".
std::string origin_authority(const std::string& origin) {
  auto parts = util::parse_url(origin);
  if (!parts) return "";
  return parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
}

std::string origin_host(const std::string& origin) {
  auto parts = util::parse_url(origin);
  return parts ? util::ascii_lower(parts->host) : "";
}

std::string member_text(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return "";
  return found->get<std::string>();
}

// ---------------------------------------------------------------------------
// Debugging port: the browser is started with port 0, takes a free one itself
// and writes it as the first line of DevToolsActivePort in its profile. A port
// picked on this side could be taken by another program before the browser
// binds it, and the session would then talk to that program.

}  // namespace

int _devtools_port(const std::filesystem::path& profile) {
  std::ifstream file(profile / "DevToolsActivePort");
  std::string line;
  if (!file || !std::getline(file, line)) return 0;
  int port = 0;
  auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (error != std::errc() || end != line.data() + line.size() || port <= 0 || port > 65535) return 0;
  return port;
}

namespace {

// ---------------------------------------------------------------------------
// Page scripts. Each is one expression evaluated in the page; values from
// this side are passed in as JSON literals.

// Waits for the document to be parsed, so a read never sees half a page; a
// page that never finishes parsing is read as it stands after 10 s, well
// within the command time-out.
constexpr const char* kDomReady = R"JS(
  if (document.readyState === 'loading') {
    await Promise.race([
      new Promise((resolve) => document.addEventListener('DOMContentLoaded', resolve, { once: true })),
      new Promise((resolve) => setTimeout(resolve, 10000)),
    ]);
  }
)JS";

std::string blocked_script() {
  return std::string("(async () => {") + kDomReady + R"JS(
  const text = (document.body ? (document.body.innerText || '') : '').toLowerCase();
  return ['unusual traffic', 'tráfico inusual', 'captcha', 'verify you are human'].some((mark) => text.includes(mark));
})())JS";
}

constexpr const char* kScrollScript = R"JS((() => {
  const labelled = Array.from(document.querySelectorAll('div[aria-label]'))
    .find((element) => (element.getAttribute('aria-label') || '').includes('Resultados'));
  const list = document.querySelector('[role="feed"]') || labelled || document.scrollingElement;
  if (list) list.scrollTop = list.scrollHeight;
  window.scrollTo(0, document.body ? document.body.scrollHeight : 0);
  return true;
})())JS";

std::string place_links_script(int max_results, const std::string& maps_domain) {
  return std::string("(async (maxResults, mapsDomain) => {") + kDomReady + R"JS(
  const firstLine = (text) => {
    for (const line of String(text || '').split(/\r\n|[\n\r\u2028\u2029]/)) {
      const trimmed = line.trim();
      if (trimmed) return trimmed;
    }
    return '';
  };
  const length = (text) => Array.from(text).length;
  const taken = new Set();
  const places = [];
  for (const anchor of document.querySelectorAll('a[href]')) {
    const url = (anchor.getAttribute('href') || '').trim() ? (anchor.href || '') : '';
    const isPlace = url.includes('/maps/place/') || (mapsDomain !== '' && url.includes(mapsDomain + '/maps/place'));
    if (!isPlace || !url || taken.has(url)) continue;
    let name = (anchor.getAttribute('aria-label') || anchor.textContent || '').trim();
    name = firstLine(name) || name;
    if (length(name) < 2) {
      const box = anchor.parentElement ? anchor.parentElement.closest('[role="article"], div') : null;
      name = box ? firstLine(box.innerText) : '';
    }
    if (length(name) < 2) continue;
    taken.add(url);
    places.push({ name, url });
    if (places.length >= maxResults) break;
  }
  return places;
})()JS" + json(max_results).dump() + ", " + json(maps_domain).dump() + ")";
}

std::string place_detail_script(const std::vector<std::string>& excluded_hosts) {
  return std::string("(async (excludedHosts) => {") + kDomReady + R"JS(
  const splitLines = (text) => String(text || '').split(/\r\n|[\n\r\u2028\u2029]/);
  const heading = document.querySelector('h1');
  const title = heading ? (heading.innerText || '').trim() : '';
  const text = document.body ? (document.body.innerText || '') : '';
  const links = Array.from(document.querySelectorAll('a[href]'))
    .filter((anchor) => (anchor.getAttribute('href') || '').trim())
    .map((anchor) => anchor.href || '')
    .filter((href) => href);
  const hostOf = (href) => { try { return new URL(href).hostname.toLowerCase(); } catch (error) { return ''; } };
  const website = links.find((href) => (href.startsWith('http://') || href.startsWith('https://'))
    && !excludedHosts.some((host) => hostOf(href).includes(host))) || '';
  const labels = Array.from(document.querySelectorAll('[aria-label]')).map((element) => element.getAttribute('aria-label') || '');
  const combined = title + '\n' + labels.join('\n') + '\n' + text;

  let phone = '';
  const byLabel = combined.match(/(?:Tel[eé]fono|Phone|Llamar)[:\s]*([+()\d][+()\d\s.\-]{7,}\d)/i);
  if (byLabel) {
    phone = byLabel[1];
  } else {
    const bare = combined.match(/(?:\+?54\s?)?(?:0?\d{2,5}[\s.-]?)?\d{6,9}/);
    if (bare) phone = bare[0];
  }
  const ratingMatch = combined.match(/([0-5][,.][0-9])\s*(?:estrellas|stars)?/i);
  const reviewsMatch = combined.match(/([\d.,]+)\s*(?:reseñas|opiniones|reviews)/i);

  let address = '';
  for (const label of labels) {
    if (/Direcci[oó]n:|Address:/i.test(label)) {
      address = label.replace(/^(Direcci[oó]n|Address):\s*/i, '').trim();
      break;
    }
  }

  let category = '';
  const skipped = ['reseñas', 'cerrado', 'abierto', 'ruta', 'guardar'];
  for (const raw of splitLines(text)) {
    const line = raw.trim();
    const lowered = line.toLowerCase();
    if (line && Array.from(line).length < 80 && !skipped.some((word) => lowered.includes(word))) {
      category = line;
      break;
    }
  }

  return {
    title, text, links, website, phone,
    rating: ratingMatch ? ratingMatch[1] : '',
    reviews: reviewsMatch ? reviewsMatch[1] : '',
    address, category,
    url: location.href,
  };
})()JS" + json(excluded_hosts).dump() + ")";
}

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// The DevTools session.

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
        std::string address = target.is_object() ? member_text(target, "webSocketDebuggerUrl") : "";
        if (!address.empty()) return address;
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

// ---------------------------------------------------------------------------
// The client.

GoogleMapsWebClient::GoogleMapsWebClient(std::string maps_origin, const std::string& browser_path_override,
                                         bool headless, util::Clock& clock, double command_timeout_seconds,
                                         std::stop_token stop)
    : maps_origin_(util::ascii_trim(maps_origin)),
      browser_path_(_find_browser_executable(browser_path_override, env_text("PATH"))),
      headless_(headless),
      clock_(&clock),
      command_timeout_seconds_(command_timeout_seconds),
      stop_(std::move(stop)) {
  if (maps_origin_.empty()) maps_origin_ = kDefaultMapsOrigin;
  while (maps_origin_.size() > 1 && maps_origin_.back() == '/') maps_origin_.pop_back();
}

std::vector<GoogleMapsWebBusiness> GoogleMapsWebClient::search(const std::string& keyword, const std::string& city,
                                                               int max_results) {
  return search(keyword, city, std::nullopt, max_results);
}

std::vector<GoogleMapsWebBusiness> GoogleMapsWebClient::search(const std::string& keyword, const std::string& city,
                                                               const std::optional<std::string>& province,
                                                               std::optional<int> max_results) {
  if (!browser_path_) throw GoogleMapsWebError(kNotInstalled);
  std::string wanted = util::ascii_trim(keyword);
  std::string place = util::ascii_trim(city);
  std::optional<std::string> region = province ? optional_text(*province) : std::nullopt;
  if (wanted.empty() || place.empty()) return {};
  int cap = _search_cap(max_results);

  try {
    return sweep(wanted, place, region, cap);
  } catch (const GoogleMapsWebError&) {
    throw;
  } catch (const util::StopRequested&) {
    throw;  // the job ends at once, without a source error
  } catch (const std::exception&) {
    // The browser was ended under the search by the shutdown path.
    if (maps_browsers::shutting_down()) throw GoogleMapsWebError(maps_browsers::kShuttingDown);
    throw;
  }
}

std::vector<GoogleMapsWebBusiness> GoogleMapsWebClient::sweep(const std::string& keyword, const std::string& city,
                                                              const std::optional<std::string>& province,
                                                              int cap) const {
  CdpSession cdp(*browser_path_, headless_, *clock_, command_timeout_seconds_, stop_);
  cdp.open();
  cdp.navigate(_search_page_url(maps_origin_, keyword, city, province), kSearchPagePause);
  if (_looks_blocked(cdp)) throw GoogleMapsWebError(kBlocked);
  _scroll_results(cdp);
  auto places = _extract_place_links(cdp, cap);

  std::vector<GoogleMapsWebBusiness> records;
  std::unordered_set<std::string> taken;
  int listed = 0;
  for (const auto& [name, url] : places) {
    if (listed++ >= cap) break;
    if (url.empty() || !taken.insert(url).second) continue;
    if (maps_browsers::shutting_down()) throw GoogleMapsWebError(maps_browsers::kShuttingDown);
    GoogleMapsWebBusiness record;
    try {
      record = _extract_place_detail(cdp, url, name, city, province);
    } catch (const GoogleMapsWebError&) {
      // This place only. A place page that timed out took the connection
      // with it: the next places need a working page again.
      if (!cdp.connected()) {
        try {
          cdp.recover();
        } catch (const GoogleMapsWebError&) {
          break;  // no page to read the rest on: keep what was read
        }
      }
      continue;
    }
    if (record.name.empty()) continue;
    records.push_back(std::move(record));
    util::pause(*clock_, kAfterRecordPause, stop_);
  }
  cdp.close();
  return records;
}

void GoogleMapsWebClient::close() {}

bool GoogleMapsWebClient::_looks_blocked(CdpSession& cdp) {
  auto answer = cdp.eval_json(blocked_script());
  return answer && answer->is_boolean() && answer->get<bool>();
}

void GoogleMapsWebClient::_scroll_results(CdpSession& cdp) {
  for (int step = 0; step < kScrollSteps; ++step) {
    cdp.eval_json(kScrollScript);
    util::pause(cdp.clock(), kScrollPause, cdp.stop());
  }
}

std::vector<std::pair<std::string, std::string>> GoogleMapsWebClient::_extract_place_links(CdpSession& cdp,
                                                                                          int max_results) const {
  auto answer = cdp.eval_json(place_links_script(max_results, origin_authority(maps_origin_)));
  std::vector<std::pair<std::string, std::string>> places;
  if (!answer || !answer->is_array()) return places;
  for (const auto& item : *answer) {
    if (!item.is_object()) continue;
    places.emplace_back(member_text(item, "name"), member_text(item, "url"));
  }
  return places;
}

GoogleMapsWebBusiness GoogleMapsWebClient::_extract_place_detail(CdpSession& cdp, const std::string& url,
                                                                 const std::string& name_hint,
                                                                 const std::string& city,
                                                                 const std::optional<std::string>& province) const {
  cdp.navigate(url, kPlacePagePause);
  std::string maps_host = origin_host(maps_origin_);
  std::vector<std::string> excluded(kNonBusinessHosts.begin(), kNonBusinessHosts.end());
  if (!maps_host.empty()) excluded.push_back(maps_host);
  auto answer = cdp.eval_json(place_detail_script(excluded));
  if (!answer) throw GoogleMapsWebError(kNoDetail);
  return _business_from_detail(*answer, url, name_hint, city, province, maps_host);
}

GoogleMapsWebBusiness _business_from_detail(const json& detail, const std::string& url, const std::string& name_hint,
                                            const std::string& city, const std::optional<std::string>& province,
                                            const std::string& maps_host) {
  if (!detail.is_object()) throw GoogleMapsWebError(kNoDetail);

  std::string final_url = member_text(detail, "url");
  if (final_url.empty()) final_url = url;
  auto [latitude, longitude] = _extract_coordinates(final_url);

  std::vector<std::string> links;
  if (auto found = detail.find("links"); found != detail.end() && found->is_array()) {
    for (const auto& link : *found) {
      if (link.is_string()) links.push_back(link.get<std::string>());
    }
  }
  SocialLinks social = _extract_social(links);

  GoogleMapsWebBusiness record;
  record.name = util::ascii_trim(member_text(detail, "title"));
  if (record.name.empty()) record.name = util::ascii_trim(name_hint);
  record.profile_url = final_url;
  record.phone = optional_text(member_text(detail, "phone"));
  record.address = optional_text(member_text(detail, "address"));
  record.category_text = optional_text(member_text(detail, "category"));
  record.city = city;
  record.province = province;
  record.latitude = latitude;
  record.longitude = longitude;
  record.rating = _coerce_float(member_text(detail, "rating"));
  record.review_count = _coerce_int(member_text(detail, "reviews"));
  record.website = _normalize_external_url(member_text(detail, "website"), maps_host);
  record.facebook_url = social.facebook_url;
  record.instagram_url = social.instagram_url;
  record.linkedin_url = social.linkedin_url;
  return record;
}

// ---------------------------------------------------------------------------
// Pure helpers.

std::optional<std::string> _find_browser_executable(const std::string& preferred_path,
                                                    const std::string& search_path) {
  std::string preferred = util::ascii_trim(preferred_path);
  if (!preferred.empty() && is_existing_file(preferred)) return preferred;

  static const std::array<const char*, 9> kSearchPathNames = {
      "chrome", "chrome.exe", "msedge", "msedge.exe",
      // Names under which Linux distributions install the same browsers.
      "google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "microsoft-edge"};
  for (const char* name : kSearchPathNames) {
    if (auto found = util::find_on_search_path(name, search_path)) return found;
  }

  static const std::array<const char*, 4> kMacApplications = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Applications/Google Chrome Canary.app/Contents/MacOS/Google Chrome Canary"};
  for (const char* path : kMacApplications) {
    if (is_existing_file(path)) return std::string(path);
  }

  const std::array<std::pair<const char*, const char*>, 5> kWindowsPaths = {{
      {"ProgramFiles", "\\Google\\Chrome\\Application\\chrome.exe"},
      {"ProgramFiles(x86)", "\\Google\\Chrome\\Application\\chrome.exe"},
      {"LocalAppData", "\\Google\\Chrome\\Application\\chrome.exe"},
      {"ProgramFiles", "\\Microsoft\\Edge\\Application\\msedge.exe"},
      {"ProgramFiles(x86)", "\\Microsoft\\Edge\\Application\\msedge.exe"},
  }};
  for (const auto& [variable, rest] : kWindowsPaths) {
    auto path = expand_windows_path(variable, rest);
    if (path && is_existing_file(*path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> _find_browser_executable() {
  return _find_browser_executable(env_text("GOOGLE_MAPS_BROWSER_PATH"), env_text("PATH"));
}

std::optional<double> _coerce_float(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string text = *value;
  std::replace(text.begin(), text.end(), ',', '.');
  return read_number(text);
}

std::optional<int> _coerce_int(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string text;
  for (char c : *value) {
    if (c == '.') continue;
    text.push_back(c == ',' ? '.' : c);
  }
  auto number = read_number(text);
  if (!number) return std::nullopt;
  double truncated = std::trunc(*number);
  if (truncated < std::numeric_limits<int>::min() || truncated > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(truncated);
}

std::optional<std::string> _normalize_external_url(const std::string& value, const std::string& maps_host) {
  std::string url = util::ascii_trim(value);
  if (url.empty()) return std::nullopt;
  auto parts = util::parse_url(url);
  if (!parts) return std::nullopt;
  if (parts->scheme != "http" && parts->scheme != "https") return std::nullopt;
  std::string host = util::ascii_lower(parts->host);
  for (const char* excluded : kNonBusinessHosts) {
    if (host.find(excluded) != std::string::npos) return std::nullopt;
  }
  std::string own_host = util::ascii_lower(util::ascii_trim(maps_host));
  if (!own_host.empty() && host.find(own_host) != std::string::npos) return std::nullopt;
  return url;
}

std::pair<std::optional<double>, std::optional<double>> _extract_coordinates(const std::string& url) {
  static const RE2 kAtForm(R"(@(-?\d+(?:\.\d+)?),(-?\d+(?:\.\d+)?))");
  static const RE2 kDataForm(R"(!3d(-?\d+(?:\.\d+)?)!4d(-?\d+(?:\.\d+)?))");
  std::string latitude;
  std::string longitude;
  if (RE2::PartialMatch(url, kAtForm, &latitude, &longitude) ||
      RE2::PartialMatch(url, kDataForm, &latitude, &longitude)) {
    return {_coerce_float(latitude), _coerce_float(longitude)};
  }
  return {std::nullopt, std::nullopt};
}

SocialLinks _extract_social(const std::vector<std::string>& links) {
  SocialLinks social;
  for (const auto& link : links) {
    std::string lowered = util::ascii_lower(link);
    if (!social.facebook_url && lowered.find("facebook.com") != std::string::npos) social.facebook_url = link;
    if (!social.instagram_url && lowered.find("instagram.com") != std::string::npos) social.instagram_url = link;
    if (!social.linkedin_url && lowered.find("linkedin.com") != std::string::npos) social.linkedin_url = link;
  }
  return social;
}

std::string _search_page_url(const std::string& maps_origin, const std::string& keyword, const std::string& city,
                             const std::optional<std::string>& province) {
  std::string query = keyword + " " + city;
  if (province && !province->empty()) query += " " + *province;
  query += " Argentina";
  std::string origin = maps_origin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin + "/maps/search/" + util::form_encode(query) + "?hl=es-419";
}

int _search_cap(std::optional<int> max_results) {
  int wanted = max_results.value_or(0);
  if (wanted == 0) wanted = 20;
  return std::max(1, std::min(wanted, 40));
}

bool headless_from_setting(const std::string& value) {
  std::string flag = util::ascii_lower(util::ascii_trim(value));
  return !(flag == "0" || flag == "no" || flag == "false");
}

std::vector<std::string> _browser_arguments(const std::string& browser_path, bool headless, int port,
                                            const std::string& user_data_dir, bool running_as_root) {
  std::vector<std::string> arguments = {browser_path};
  if (headless) arguments.push_back("--headless=new");
  arguments.push_back("--remote-debugging-port=" + std::to_string(port));
  arguments.push_back("--user-data-dir=" + user_data_dir);
  for (const char* flag : {"--lang=es-AR", "--disable-first-run-ui", "--no-first-run", "--no-default-browser-check",
                           "--disable-sync"}) {
    arguments.push_back(flag);
  }
  if (headless) arguments.push_back("--disable-gpu");
  // Chromium refuses to start its sandbox with root rights.
  if (running_as_root) arguments.push_back("--no-sandbox");
  // Without these a browser on a closed network stalls on its own update and
  // background requests.
  arguments.push_back("--disable-background-networking");
  arguments.push_back("--disable-component-update");
  arguments.push_back("about:blank");
  return arguments;
}

}  // namespace glants::services
