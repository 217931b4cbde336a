/*
 * Serves HTTPS on a loopback port picked by the system. One thread accepts connections and starts
 * another for each, which does a handshake, reads one request, sends one reply and ends. answer()
 * chooses the reply from the current mode, and act() supplies the replies of a working CRM. The
 * setters, the readers and the connection threads meet in Impl under one mutex, so a test can
 * reconfigure the server while it runs. Stopping depends on order: raise the flag, end blocked
 * reads, waits and the accept, join the accept thread, then join the connection threads.
 */
#include "tests/fakes/fake_bridge.h"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/util/ascii.h"
#include "app/util/process.h"
#include "tests/support/test_env.h"

namespace glants::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::ordered_json;

constexpr const char* kBridgePath = "/api/glants_local_bridge.php";
constexpr const char* kRedirectedPath = "/api/redirected_bridge.php";

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string location;
};

Reply json_reply(const ordered_json& body, int status = 200) { return {status, "application/json", body.dump(), ""}; }

// A self-signed certificate for 127.0.0.1 and localhost, valid for two days.
void make_certificate(const std::filesystem::path& dir) {
  const std::string tool = "/usr/bin/openssl";
  if (!std::filesystem::exists(tool)) throw std::runtime_error("the openssl command line tool is not installed");
  auto process = util::ChildProcess::launch(
      {tool, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  if (!process.wait_for(60) || process.exit_code() != 0 || !std::filesystem::exists(dir / "cert.pem")) {
    throw std::runtime_error("openssl could not make the fake bridge's certificate");
  }
}

}  // namespace

struct FakeBridge::Impl {
  TempDir dir;
  // Never run: the accept, handshake, read and write calls all block on their own threads, and the
  // context only backs the sockets.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread accept_thread;

  // Guards the members declared below it. The port, the certificate directory and the TLS context
  // need no lock because they are set before the accept thread starts.
  mutable std::mutex mutex;
  std::condition_variable stopping_signal;
  bool stopping = false;
  // Threads of finished connections stay here, still joinable, until the destructor joins them.
  std::vector<std::thread> connections;
  // Descriptors of the connections being served, kept so that the destructor can shut down reads
  // that would otherwise block its joins.
  std::set<int> open_sockets;

  FakeBridgeMode mode = FakeBridgeMode::normal;
  std::string refusal_message = "Operacion rechazada por el CRM";
  double slow_seconds = 8;
  Reply custom;
  struct Account {
    std::string password;
    ordered_json company;
    std::string token;
  };
  std::map<std::string, Account> accounts;  // by e-mail
  ordered_json search_cards = ordered_json::array();
  std::map<long long, ordered_json> searches;
  long long next_server_job_id = 501;
  std::vector<FakeBridgeRequest> requests;
  std::vector<ordered_json> synced;

  // The contains() check must come first, because operator[] on a const JSON object requires the
  // key to exist. A token is matched against all accounts, so it is not tied to an e-mail in the
  // request.
  bool known_token(const ordered_json& body) const {
    if (!body.contains("token") || !body["token"].is_string()) return false;
    for (const auto& [_, account] : accounts) {
      if (account.token == body["token"].get<std::string>()) return true;
    }
    return false;
  }

  // The four actions, as a CRM that is working would answer them. Holds the lock.
  Reply act(const FakeBridgeRequest& seen) {
    const ordered_json& body = seen.body;
    // Also catches bodies that were not JSON, which serve() turns into null. It has to precede the
    // value() calls, which throw on anything but an object.
    if (!body.is_object()) return json_reply({{"ok", false}, {"message", "Pedido invalido"}}, 400);
    std::string action = seen.action();
    if (action == "authenticate") {
      auto account = accounts.find(body.value("email", ""));
      // An unknown e-mail and a wrong password get the same refusal. Like the other refusals
      // below, it travels with status 200 and is told apart only by ok being false.
      if (account == accounts.end() || account->second.password != body.value("password", "")) {
        return json_reply({{"ok", false}, {"message", "Usuario o clave incorrectos"}});
      }
      return json_reply({{"ok", true}, {"company", account->second.company}, {"token", account->second.token}});
    }
    // Everything below needs a token, so an unknown action sent without a valid one gets this
    // message and not the last one.
    if (!known_token(body)) return json_reply({{"ok", false}, {"message", "Token de puente invalido"}});
    if (action == "dashboard") return json_reply({{"ok", true}, {"search_cards", search_cards}});
    if (action == "get_search") {
      // A missing or non-integer search_id, such as the string "12", becomes -1 and is then looked
      // up like any other id.
      auto id = body.contains("search_id") && body["search_id"].is_number_integer() ? body["search_id"].get<long long>()
                                                                                    : -1;
      auto found = searches.find(id);
      if (found == searches.end()) return json_reply({{"ok", false}, {"message", "Programacion no encontrada en el CRM"}});
      return json_reply({{"ok", true}, {"search", found->second}});
    }
    if (action == "sync_job") {
      // Reached only after the token check, so a refused sync_job appears in requests but not in
      // synced. With the initial counter the first accepted job gets 501 and the second 502.
      synced.push_back(body);
      return json_reply({{"ok", true}, {"server_job_id", next_server_job_id++}});
    }
    return json_reply({{"ok", false}, {"message", "Accion desconocida"}});
  }

  // Takes the caller's lock by reference because slow mode has to release it while waiting.
  Reply answer(const FakeBridgeRequest& seen, std::unique_lock<std::mutex>& lock) {
    // Without a question mark find() gives npos and substr() keeps the whole target.
    std::string path = seen.target.substr(0, seen.target.find('?'));
    if (seen.method != "POST" || (path != kBridgePath && path != kRedirectedPath)) {
      return {404, "text/plain", "not found", ""};
    }
    // Answered before the mode is looked at, otherwise redirect mode would send the client round
    // in circles. A client that follows the 302 with GET instead of POST gets the 404 above.
    if (path == kRedirectedPath) return act(seen);
    switch (mode) {
      case FakeBridgeMode::normal:
        return act(seen);
      case FakeBridgeMode::refuse_with_message:
        return json_reply({{"ok", false}, {"message", refusal_message}});
      case FakeBridgeMode::refuse_without_message:
        return json_reply({{"ok", false}});
      case FakeBridgeMode::status_500:
        // A client that looks only at the body would take this for an accepted job, yet nothing is
        // added to synced.
        return json_reply({{"ok", true}, {"server_job_id", 1}}, 500);
      case FakeBridgeMode::html:
        return {200, "text/html; charset=utf-8", "<html><body><h1>Mantenimiento</h1></body></html>", ""};
      case FakeBridgeMode::slow: {
        auto delay = std::chrono::duration<double>(slow_seconds);
        // The wait releases the mutex, so other connections and the setters carry on, and a stop
        // ends it early. act() then sees accounts and searches as they are after the delay, not
        // before it.
        stopping_signal.wait_for(lock, delay, [this] { return stopping; });
        return act(seen);
      }
      case FakeBridgeMode::redirect:
        return {302, "text/plain", "", kRedirectedPath};
      case FakeBridgeMode::custom:
        return custom;
    }
    return act(seen);
  }

  void serve(tcp::socket socket) {
    // Read before the socket is moved into the stream, since the moved-from socket no longer holds
    // the descriptor.
    int fd = socket.native_handle();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    try {
      stream.handshake(asio::ssl::stream_base::server);
      boost::beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit for request bodies to 67,108,864 bytes. A larger body makes
      // the read throw, and the connection closes without a reply.
      parser.body_limit(64 * 1024 * 1024);
      http::read(stream, buffer, parser);
      const auto& request = parser.get();

      FakeBridgeRequest seen;
      seen.method = std::string(request.method_string());
      seen.target = std::string(request.target());
      for (const auto& field : request) {
        seen.headers[util::ascii_lower(std::string(field.name_string()))] = std::string(field.value());
      }
      seen.raw_body = request.body();
      // With exceptions turned off, a parse failure yields a discarded value. Replacing it with
      // null keeps action() working and leads to the 400 reply in act().
      seen.body = ordered_json::parse(seen.raw_body, nullptr, false);
      if (seen.body.is_discarded()) seen.body = nullptr;

      Reply reply;
      {
        // The request is recorded before it is answered, so requests() shows it even while a slow
        // reply is pending. The lock ends before the write, so a client that reads slowly cannot
        // hold up the others.
        std::unique_lock lock(mutex);
        requests.push_back(seen);
        reply = answer(seen, lock);
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::content_type, reply.content_type);
      if (!reply.location.empty()) response.set(http::field::location, reply.location);
      response.body() = reply.body;
      response.keep_alive(false);
      response.prepare_payload();
      http::write(stream, response);
      SSL_shutdown(stream.native_handle());  // sends close_notify without waiting for the peer's
    } catch (const std::exception&) {
      // A client that gave up (time limit) or a wake-up connection at stop.
    }
    // Forgotten before the stream closes it, so a stop never shuts down a reused descriptor.
    std::lock_guard lock(mutex);
    // The lock is declared after the stream and so is released first; the stream closes the
    // descriptor only once it is out of the set.
    open_sockets.erase(fd);
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code error;
      acceptor.accept(socket, error);
      // Held from the stopping check until the thread is stored. A connection is therefore either
      // registered before the destructor raises the flag, and gets shut down by it, or is dropped
      // here.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (error) continue;
      open_sockets.insert(socket.native_handle());
      connections.emplace_back([this, client = std::move(socket)]() mutable { serve(std::move(client)); });
    }
  }
};

// The certificate must exist before the TLS context loads it, and the port is known only after the
// bind to port 0. The accept thread starts last because it uses all of this, and because a throw
// before that point leaves no running thread behind.
FakeBridge::FakeBridge() : impl_(std::make_unique<Impl>()) {
  make_certificate(impl_->dir.path());
  impl_->tls.use_certificate_chain_file((impl_->dir.path() / "cert.pem").string());
  impl_->tls.use_private_key_file((impl_->dir.path() / "key.pem").string(), asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeBridge::~FakeBridge() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Ends reads that wait on clients still connected.
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopping_signal.notify_all();
  try {
    // A connection of our own wakes the blocking accept.
    tcp::socket wake(impl_->io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(impl_->port)));
  } catch (const std::exception&) {
  }
  // Joined before the connection threads are collected, since this thread is the one that adds to
  // them.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    // Moved to a local so that the joins run without the mutex. serve() needs it to erase its
    // descriptor, so joining under the lock would deadlock.
    connections.swap(impl_->connections);
  }
  for (auto& connection : connections) connection.join();
}

std::string FakeBridge::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + kBridgePath; }

std::filesystem::path FakeBridge::ca_file() const { return impl_->dir.path() / "cert.pem"; }

void FakeBridge::set_mode(FakeBridgeMode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

void FakeBridge::set_refusal_message(std::string message) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal_message = std::move(message);
}

void FakeBridge::set_slow_seconds(double seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->slow_seconds = seconds;
}

void FakeBridge::set_custom_reply(int status, std::string content_type, std::string body) {
  std::lock_guard lock(impl_->mutex);
  // Switches the mode as well, so no set_mode() call is needed; a later set_mode() leaves the
  // custom reply stored.
  impl_->mode = FakeBridgeMode::custom;
  impl_->custom = {status, std::move(content_type), std::move(body), ""};
}

void FakeBridge::add_account(const std::string& email, const std::string& password, ordered_json company,
                             const std::string& token) {
  std::lock_guard lock(impl_->mutex);
  impl_->accounts[email] = {password, std::move(company), token};
}

void FakeBridge::set_search_cards(ordered_json cards) {
  std::lock_guard lock(impl_->mutex);
  impl_->search_cards = std::move(cards);
}

void FakeBridge::set_search(long long search_id, ordered_json search) {
  std::lock_guard lock(impl_->mutex);
  impl_->searches[search_id] = std::move(search);
}

void FakeBridge::set_next_server_job_id(long long id) {
  std::lock_guard lock(impl_->mutex);
  impl_->next_server_job_id = id;
}

std::vector<FakeBridgeRequest> FakeBridge::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<ordered_json> FakeBridge::synced() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->synced;
}

void FakeBridge::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
  impl_->synced.clear();
}

}  // namespace glants::testing
