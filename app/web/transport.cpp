#include "app/web/transport.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/config/logging.h"
#include "app/util/ascii.h"
#include "app/util/descriptors.h"
#include "app/util/url.h"
#include "app/web/forms.h"
#include "app/web/router.h"
#include "app/web/spool.h"

namespace glants::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using RawRequest = http::request<http::string_body>;
using RawResponse = http::response<http::string_body>;

const char* kLogName = "glants.http";
// Room for one read beyond the header limit, so the limit is what stops a long header.
constexpr size_t kReadChunk = 8192;
// A connection's read buffer is given back when a large request left it bigger than this.
constexpr size_t kIdleBufferBytes = 16 * 1024;
// The file part of a spooled answer goes out in pieces of this size.
constexpr size_t kSpoolPieceBytes = 256 * 1024;


std::map<std::string, std::string> parse_cookies(const std::string& header) {
  std::map<std::string, std::string> cookies;
  std::istringstream stream(header);
  std::string item;
  while (std::getline(stream, item, ';')) {
    auto equals = item.find('=');
    if (equals == std::string::npos) continue;
    std::string name = util::ascii_trim(item.substr(0, equals));
    std::string value = util::ascii_trim(item.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!name.empty() && !cookies.count(name)) cookies[name] = value;
  }
  return cookies;
}

std::string size_text(size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// A request the transport answers itself; the connection closes after it.
struct Refusal {
  int status;
  std::string detail;
};

Refusal malformed(const std::string& why) { return {400, "Solicitud HTTP mal formada: " + why}; }

// The refusal for a failed read, or absent when the peer went away or took too long (then
// the connection just closes).
std::optional<Refusal> refusal_for(const beast::error_code& error, const ServerOptions& options) {
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    return Refusal{431, "Los encabezados de la solicitud superan el limite de " + size_text(options.max_header_bytes)};
  }
  if (error == http::error::body_limit) {
    return Refusal{413, "El cuerpo de la solicitud supera el limite de " + size_text(options.max_body_bytes)};
  }
  if (error == http::error::end_of_stream || error == http::error::partial_message ||
      error == http::error::short_read) {
    return std::nullopt;
  }
  if (error.category() == make_error_code(http::error::bad_method).category()) {
    if (error == http::error::multiple_content_length) return malformed("Content-Length repetido con otro valor");
    if (error == http::error::bad_content_length || error == http::error::bad_transfer_encoding) {
      return malformed("Content-Length y Transfer-Encoding no concuerdan");
    }
    return malformed("no se pudo leer la solicitud");
  }
  return std::nullopt;
}

// Faults of a parsed header that the parser lets through.
std::optional<Refusal> framing_refusal(const http::request_parser<http::string_body>& parser,
                                       const ServerOptions& options) {
  const auto& header = parser.get();
  if (header.target().size() > options.max_target_bytes) {
    return Refusal{414, "La direccion de la solicitud es demasiado larga"};
  }
  if (header.count(http::field::host) > 1) return malformed("encabezado Host repetido");
  if (header.count(http::field::origin) > 1) return malformed("encabezado Origin repetido");
  // A transfer coding other than a final "chunked" leaves the body's length unknown.
  if (header.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    return malformed("Transfer-Encoding no admitido");
  }
  return std::nullopt;
}

Request to_request(RawRequest&& raw, const std::string& remote_addr) {
  Request request;
  request.method = std::string(raw.method_string());
  std::string target(raw.target());
  auto question = target.find('?');
  request.path = util::percent_decode(target.substr(0, question), false);
  request.query_string = question == std::string::npos ? "" : target.substr(question + 1);
  request.query = parse_urlencoded(request.query_string);
  for (const auto& field : raw) {
    request.headers[util::ascii_lower(std::string(field.name_string()))] = std::string(field.value());
  }
  request.cookies = parse_cookies(request.header("cookie"));
  request.content_type = request.header("content-type");
  request.body = std::move(raw.body());
  request.remote_addr = remote_addr;
  std::string type = util::ascii_lower(request.content_type);
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    request.form = parse_urlencoded(request.body);
  } else if (type.rfind("multipart/form-data", 0) == 0) {
    request.form = parse_multipart(request.body, request.content_type);
  }
  return request;
}

// Line breaks in a header value would start a header of the peer's choosing
// (a Location built from a form field): they go out percent-encoded.
std::string header_value(const std::string& value) {
  if (value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) return value;
  std::string out;
  for (char c : value) {
    if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else if (c == '\0') out += "%00";
    else out.push_back(c);
  }
  return out;
}

// How the answer to one request goes out.
struct Framing {
  unsigned version = 11;
  bool keep_alive = false;
  bool head = false;  // HEAD: the length of the body, not the body
};

// The headers every answer carries, whoever made it (a route, the static files, a refusal).
void add_security_headers(RawResponse& raw, const ServerOptions& options) {
  raw.set("Content-Security-Policy", options.content_security_policy);
  raw.set("X-Frame-Options", "DENY");
  raw.set("X-Content-Type-Options", "nosniff");
  raw.set("Referrer-Policy", "same-origin");
}

RawResponse to_raw_response(Response&& response, const Framing& framing, const ServerOptions& options) {
  RawResponse raw{static_cast<http::status>(response.status), framing.version};
  for (const auto& [name, value] : response.headers) raw.insert(name, header_value(value));
  add_security_headers(raw, options);
  if (!response.content_type.empty() || !response.body.empty()) {
    raw.set(http::field::content_type, response.content_type.empty() ? "text/plain" : response.content_type);
  }
  raw.keep_alive(framing.keep_alive);
  size_t length = response.body.size();
  if (!framing.head) raw.body() = std::move(response.body);
  raw.content_length(length);
  return raw;
}

void run_tasks(std::vector<std::function<void()>>& tasks) {
  for (auto& task : tasks) {
    try {
      task();
    } catch (const std::exception& error) {
      config::logging::error(kLogName, std::string("Error en una tarea posterior a la respuesta: ") + error.what());
    } catch (...) {
      config::logging::error(kLogName, "Error en una tarea posterior a la respuesta");
    }
  }
}

// An answer as bytes on the wire: the head and the body, sent with one
// system call where the socket takes them.
struct Wire {
  explicit Wire(RawResponse&& raw) : keep_alive(raw.keep_alive()), body(std::move(raw.body())) {
    head = "HTTP/" + std::to_string(raw.version() / 10) + "." + std::to_string(raw.version() % 10) + " " +
           std::to_string(raw.result_int()) + " " + std::string(raw.reason()) + "\r\n";
    for (const auto& field : raw) {
      head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
    }
    head += "\r\n";
  }

  bool done() const { return sent == head.size() + body.size(); }

  // Writes what the socket takes without waiting.
  void send_now(int fd) {
    while (!done()) {
      std::array<iovec, 2> parts = {};
      int count = 0;
      if (sent < head.size()) {
        parts[count++] = {const_cast<char*>(head.data()) + sent, head.size() - sent};
      }
      size_t body_sent = sent > head.size() ? sent - head.size() : 0;
      if (body_sent < body.size()) parts[count++] = {const_cast<char*>(body.data()) + body_sent, body.size() - body_sent};
      msghdr message = {};
      message.msg_iov = parts.data();
      message.msg_iovlen = static_cast<size_t>(count);
      ssize_t written = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (written <= 0) {
        failed = true;
        return;
      }
      sent += static_cast<size_t>(written);
    }
  }

  // What is still to be sent.
  std::array<asio::const_buffer, 2> rest() const {
    if (sent < head.size()) return {asio::buffer(head.data() + sent, head.size() - sent), asio::buffer(body)};
    size_t body_sent = sent - head.size();
    return {asio::buffer(body.data() + body_sent, body.size() - body_sent), asio::const_buffer()};
  }

  bool keep_alive;
  std::string head;
  std::string body;
  size_t sent = 0;
  bool failed = false;
};

// What every connection of one transport shares.
class Connection;

// The open connections of a transport, and those waiting idle for a request,
// longest waiting first: the first to close when the descriptors run short.
struct ConnectionRegistry {
  std::mutex lock;
  std::list<std::weak_ptr<Connection>> idle;
  size_t open = 0;
  size_t most = 0;  // the cap on open connections
};

struct Shared {
  ServerOptions options;
  std::function<Response(Request&)> handler;
  QuickHandler quick;  // may be empty
  std::optional<asio::thread_pool> handlers;  // exists while serving
  // Shared with every connection: connections still owned by queued work end
  // after the transport (when its I/O context goes).
  std::shared_ptr<ConnectionRegistry> connections = std::make_shared<ConnectionRegistry>();
};

// Descriptors kept free for what is not a connection: the database, the jobs'
// browsers and their pipes, the log, spooled answers.
size_t connection_cap(long descriptor_limit) {
  long reserve = 256 + descriptor_limit / 8;
  return static_cast<size_t>(std::max(64L, descriptor_limit - reserve));
}

// One connection: reads a request, has it answered on the handler pool,
// writes the answer, and reads the next one, strictly in turn. Every step
// runs on the connection's strand, except the handler.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared)
      : stream_(std::move(socket)), shared_(shared), buffer_(shared.options.max_header_bytes + kReadChunk) {
    beast::error_code error;
    auto peer = stream_.socket().remote_endpoint(error);
    if (!error) remote_addr_ = peer.address().to_string();
    std::lock_guard<std::mutex> held(registry_->lock);
    ++registry_->open;
  }

  ~Connection() {
    std::lock_guard<std::mutex> held(registry_->lock);
    --registry_->open;
    if (idle_entry_) registry_->idle.erase(*idle_entry_);
  }

  // Closes the connection that has waited idle for longest, to make room for a
  // new one; false when none is idle.
  static bool close_longest_idle(ConnectionRegistry& registry) {
    std::shared_ptr<Connection> oldest;
    {
      std::lock_guard<std::mutex> held(registry.lock);
      while (!oldest && !registry.idle.empty()) {
        oldest = registry.idle.front().lock();
        if (oldest) oldest->idle_entry_.reset();
        registry.idle.pop_front();
      }
    }
    if (!oldest) return false;
    asio::post(oldest->stream_.get_executor(), [oldest] { oldest->close(); });
    return true;
  }

  void start() { asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Connection::read_header, self())); }

 private:
  std::shared_ptr<Connection> self() { return shared_from_this(); }
  const ServerOptions& options() const { return shared_.options; }

  void read_header() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().max_header_bytes));
    parser_->body_limit(options().max_body_bytes);
    header_bytes_ = 0;
    // One deadline for the whole request, header and body: bytes that trickle in do not extend it.
    stream_.expires_after(options().request_deadline);
    if (buffer_.size() == 0) mark_idle();  // a pipelined request already waiting is no idleness
    read_header_part();
  }

  void mark_idle() {
    std::lock_guard<std::mutex> held(registry_->lock);
    if (idle_entry_) return;
    registry_->idle.push_back(weak_from_this());
    idle_entry_ = std::prev(registry_->idle.end());
  }

  void unmark_idle() {
    std::lock_guard<std::mutex> held(registry_->lock);
    if (!idle_entry_) return;
    registry_->idle.erase(*idle_entry_);
    idle_entry_.reset();
  }

  // The parser's own header limit bounds each read, not the header as a whole
  // (it keeps the fields it has parsed): the total is counted here.
  void read_header_part() {
    http::async_read_some(stream_, buffer_, *parser_, [me = self()](beast::error_code error, size_t used) {
      me->unmark_idle();
      if (error) return me->on_read_error(error);
      me->header_bytes_ += used;
      bool done = me->parser_->is_header_done();
      size_t pending = done ? 0 : me->buffer_.size();
      if (me->header_bytes_ + pending > me->options().max_header_bytes) {
        return me->on_read_error(http::error::header_limit);
      }
      if (!done) return me->read_header_part();
      me->on_header();
    });
  }

  void on_header() {
    if (auto refusal = framing_refusal(*parser_, options())) return refuse(*refusal);
    if (parser_->is_done()) return hand_over();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        parser_->get().version());
      http::async_write(stream_, *interim, [me = self(), interim](beast::error_code write_error, size_t) {
        if (write_error) return me->close();
        me->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [me = self()](beast::error_code error, size_t) {
      if (error) return me->on_read_error(error);
      me->hand_over();
    });
  }

  void on_read_error(const beast::error_code& error) {
    if (auto refusal = refusal_for(error, options())) return refuse(*refusal);
    close();
  }

  // The whole request is in: a GET the quick handler answers goes out at once
  // from this I/O thread; any other request runs on the pool, off the I/O threads.
  void hand_over() {
    stream_.expires_never();
    request_ = parser_->release();
    parser_.reset();
    if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
    framing_ = {request_.version(), request_.keep_alive(), request_.method() == http::verb::head};
    path_ = std::string(request_.target());
    // Only bodiless reads: a body is not parsed on an I/O thread.
    bool reading = (request_.method() == http::verb::get || request_.method() == http::verb::head) &&
                   request_.body().empty();
    if (shared_.quick && reading && answer_quickly()) return;
    asio::post(*shared_.handlers, [me = self()] { me->answer(); });
  }

  // On the I/O thread. False when the quick handler declined: the request,
  // already converted, then waits in `converted_` for the pool.
  bool answer_quickly() {
    std::optional<Response> quick;
    try {
      converted_ = to_request(std::move(request_), remote_addr_);
      request_ = {};
      quick = shared_.quick(*converted_);
    } catch (...) {
      // The pool answers it, with the frame's error answers.
      if (!converted_) conversion_error_ = std::current_exception();
      return false;
    }
    if (!quick) return false;
    converted_.reset();
    if (quick->stream) {  // producing a body takes a while: that is the pool's business
      auto response = std::make_shared<Response>(std::move(*quick));
      asio::post(*shared_.handlers, [me = self(), response] { me->deliver(std::move(*response), false); });
      return true;
    }
    deliver(std::move(*quick), true);
    return true;
  }

  // On a handler thread; nothing else touches the connection meanwhile.
  void answer() {
    Response response = run_guarded(
        [this] {
          if (conversion_error_) std::rethrow_exception(std::exchange(conversion_error_, nullptr));
          Request request = converted_ ? std::move(*converted_) : to_request(std::move(request_), remote_addr_);
          converted_.reset();
          return shared_.handler(request);
        },
        [](const std::string& what) { config::logging::error(kLogName, "Error al atender una solicitud: " + what); });
    request_ = {};
    deliver(std::move(response), false);
  }

  // Writes the answer, from a handler thread or (`on_strand`) from the connection's strand.
  // A streamed body is produced in full first (into a spool), so that its producer
  // never waits for the client; the network threads then send it.
  void deliver(Response&& response, bool on_strand) {
    auto tasks = std::move(response.after_send);
    if (response.parts) return start_parts(std::move(response), std::move(tasks));
    std::shared_ptr<Spool> spool;
    if (response.stream) spool = produce(response);
    auto raw = to_raw_response(std::move(response), framing_, options());
    if (spool) raw.content_length(spool->size());
    auto wire = std::make_shared<Wire>(std::move(raw));
    spool_ = framing_.head ? nullptr : spool;
    spool_sent_ = 0;
    // Sent from here while the socket has room, so an answer does not wait for an
    // I/O thread to wake up; the rest, if any, goes out from the connection's strand.
    wire->send_now(stream_.socket().native_handle());
    if (on_strand) return finish_answer(wire, std::move(tasks));
    asio::post(stream_.get_executor(), [me = self(), wire, tasks = std::move(tasks)]() mutable {
      me->finish_answer(wire, std::move(tasks));
    });
  }

  // An answer made a part at a time: the head, then each part produced on the
  // pool and written from the strand; the pool makes the next part only once
  // the one before is out.
  void start_parts(Response&& response, std::vector<std::function<void()>> tasks) {
    parts_ = std::move(response.parts);
    response.parts = nullptr;
    parts_tasks_ = std::move(tasks);
    chunked_ = framing_.version >= 11;
    if (!chunked_) framing_.keep_alive = false;
    auto raw = to_raw_response(std::move(response), framing_, options());
    raw.erase(http::field::content_length);
    if (chunked_) raw.chunked(true);
    auto head = std::make_shared<std::string>(Wire(std::move(raw)).head);
    asio::post(stream_.get_executor(), [me = self(), head] {
      me->write_part(head, me->framing_.head);
    });
  }

  // On the strand: writes `bytes`, then has the next part made, or ends the answer.
  void write_part(std::shared_ptr<std::string> bytes, bool last) {
    stream_.expires_after(options().write_deadline);
    asio::async_write(stream_, asio::buffer(*bytes), [me = self(), bytes, last](beast::error_code error, size_t) {
      if (error) return me->end_parts(true);
      if (last) return me->end_parts(false);
      asio::post(*me->shared_.handlers, [me] { me->make_part(); });
    });
  }

  // On a handler thread: one part, framed as a chunk.
  void make_part() {
    std::string part;
    bool more = false;
    try {
      more = parts_([&part](std::string_view piece) {
        part.append(piece);
        return true;
      });
    } catch (const std::exception& error) {
      config::logging::error(kLogName, "Error al enviar " + path_ + ": " + error.what());
      return asio::post(stream_.get_executor(), [me = self()] { me->end_parts(true); });
    }
    auto bytes = std::make_shared<std::string>();
    if (chunked_ && !part.empty()) {
      std::ostringstream size;
      size << std::hex << part.size() << "\r\n";
      *bytes = size.str() + part + "\r\n";
    } else {
      *bytes = std::move(part);
    }
    if (chunked_ && !more) *bytes += "0\r\n\r\n";
    asio::post(stream_.get_executor(), [me = self(), bytes, more] { me->write_part(bytes, !more); });
  }

  void end_parts(bool failed) {
    parts_ = nullptr;
    after_answer(failed, framing_.keep_alive, std::exchange(parts_tasks_, {}));
  }

  // Runs the answer's producer into a spool; its memory part becomes the body.
  // A producer that fails turns the answer into a plain 500 (nothing was sent yet).
  std::shared_ptr<Spool> produce(Response& response) {
    auto producer = std::move(response.stream);
    response.stream = nullptr;
    auto spool = std::make_shared<Spool>();
    try {
      producer([&](std::string_view piece) {
        spool->append(piece);
        return true;
      });
    } catch (const std::exception& error) {
      config::logging::error(kLogName, "Error al producir " + path_ + ": " + error.what());
      response = Response::detail(500, "Internal Server Error");
      return nullptr;
    }
    response.body = spool->take_memory();
    return spool;
  }

  void finish_answer(std::shared_ptr<Wire> wire, std::vector<std::function<void()>> tasks) {
    if (wire->failed) return after_answer(true, wire->keep_alive, std::move(tasks));
    if (wire->done()) return send_spooled(wire->keep_alive, std::move(tasks));
    stream_.expires_after(options().write_deadline);
    asio::async_write(stream_, wire->rest(),
                      [me = self(), wire, tasks = std::move(tasks)](beast::error_code error, size_t) mutable {
                        if (error) return me->after_answer(true, wire->keep_alive, std::move(tasks));
                        me->send_spooled(wire->keep_alive, std::move(tasks));
                      });
  }

  // The file part of a spooled body, a piece at a time; each piece must go out
  // within the write deadline, so a client that stops reading is let go.
  void send_spooled(bool keep_alive, std::vector<std::function<void()>> tasks) {
    if (!spool_ || spool_sent_ >= spool_->file_size()) {
      spool_.reset();
      return after_answer(false, keep_alive, std::move(tasks));
    }
    auto piece = std::make_shared<std::string>(spool_->read_file(spool_sent_, kSpoolPieceBytes));
    if (piece->empty()) {
      spool_.reset();
      return after_answer(true, keep_alive, std::move(tasks));
    }
    stream_.expires_after(options().write_deadline);
    asio::async_write(stream_, asio::buffer(*piece),
                      [me = self(), piece, keep_alive, tasks = std::move(tasks)](beast::error_code error,
                                                                                size_t written) mutable {
                        if (error) {
                          me->spool_.reset();
                          return me->after_answer(true, keep_alive, std::move(tasks));
                        }
                        me->spool_sent_ += written;
                        me->send_spooled(keep_alive, std::move(tasks));
                      });
  }

  void after_answer(bool failed, bool keep_alive, std::vector<std::function<void()>> tasks) {
    if (!tasks.empty()) {
      asio::post(*shared_.handlers, [tasks = std::move(tasks)]() mutable { run_tasks(tasks); });
    }
    if (failed || !keep_alive) return close();
    read_header();
  }

  void refuse(const Refusal& refusal) {
    parser_.reset();
    auto raw = std::make_shared<RawResponse>(
        to_raw_response(Response::detail(refusal.status, refusal.detail), Framing{}, options()));
    stream_.expires_after(options().write_deadline);
    http::async_write(stream_, *raw, [me = self(), raw](beast::error_code error, size_t) {
      if (error) return me->close();
      me->linger();
    });
  }

  // After a refusal: stop sending, read and drop what the peer still sends for
  // a short while (so it reads the refusal instead of a reset), then close.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(options().linger);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kReadChunk), [me = self()](beast::error_code error, size_t) {
      if (error) return me->close();
      me->drain();
    });
  }

  void close() {
    unmark_idle();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  std::shared_ptr<ConnectionRegistry> registry_ = shared_.connections;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  size_t header_bytes_ = 0;
  RawRequest request_;
  std::optional<Request> converted_;      // set when the quick handler declined it
  std::exception_ptr conversion_error_;  // its conversion failed: the pool answers the error
  std::string path_;                      // the request target, for the log
  std::shared_ptr<Spool> spool_;          // the file part of the answer being sent, if any
  std::function<bool(const Response::BodyWriter&)> parts_;  // the producer of an answer made in parts
  std::vector<std::function<void()>> parts_tasks_;
  bool chunked_ = false;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> idle_entry_;  // under the registry's lock
  size_t spool_sent_ = 0;
  Framing framing_;
  std::string remote_addr_;
};

}  // namespace

struct HttpTransport::Impl {
  // Declared first so it is destroyed last: connections still owned by queued
  // work hold sockets of this context.
  asio::io_context io;
  Shared shared;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  int bound_port = 0;
  std::atomic<bool> failed{false};

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
      if (!acceptor.is_open() || error == asio::error::operation_aborted) return;
      if (error == asio::error::connection_aborted) return accept();
      if (error) {
        // Out of descriptors, most likely: wait a moment instead of spinning.
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](beast::error_code wait_error) {
          if (!wait_error) accept();
        });
        return;
      }
      beast::error_code ignored;
      if (at_capacity() && !Connection::close_longest_idle(*shared.connections)) {
        socket.close(ignored);  // every connection is busy: this one must wait for a free place
        return accept();
      }
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), shared)->start();
      accept();
    });
  }

  bool at_capacity() {
    std::lock_guard<std::mutex> held(shared.connections->lock);
    return shared.connections->open >= shared.connections->most;
  }

  void run_io() {
    try {
      io.run();
    } catch (const std::exception& error) {
      config::logging::error(kLogName, std::string("El servidor HTTP se detuvo por un error: ") + error.what());
      failed = true;
      io.stop();
    }
  }
};

HttpTransport::HttpTransport(ServerOptions options, std::function<Response(Request&)> handler, QuickHandler quick)
    : impl_(std::make_unique<Impl>()) {
  impl_->shared.options = std::move(options);
  impl_->shared.handler = std::move(handler);
  impl_->shared.quick = std::move(quick);
}

HttpTransport::~HttpTransport() = default;

bool HttpTransport::bind() {
  const ServerOptions& options = impl_->shared.options;
  beast::error_code error;
  tcp::resolver resolver(impl_->io);
  auto endpoints = resolver.resolve(options.host, std::to_string(options.port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, error);
  if (error) return false;
  for (const auto& entry : endpoints) {
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(entry.endpoint().protocol(), error);
    if (error) continue;
    // SO_REUSEADDR only: SO_REUSEPORT would let a second instance share the port instead of failing.
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(entry.endpoint(), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      beast::error_code ignored;
      acceptor.close(ignored);
      continue;
    }
    impl_->bound_port = acceptor.local_endpoint().port();
    return true;
  }
  return false;
}

int HttpTransport::port() const { return impl_->bound_port; }

bool HttpTransport::serve() {
  if (!impl_->acceptor.is_open()) return false;
  const ServerOptions& options = impl_->shared.options;
  impl_->shared.handlers.emplace(static_cast<size_t>(std::max(1, options.handler_threads)));
  impl_->shared.connections->most = options.max_connections > 0 ? static_cast<size_t>(options.max_connections)
                                                                 : connection_cap(util::descriptor_limit());
  impl_->accept();
  std::vector<std::thread> io_threads;
  for (int i = 1; i < options.io_threads; ++i) io_threads.emplace_back([this] { impl_->run_io(); });
  impl_->run_io();
  for (auto& thread : io_threads) thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  // Requests not yet started are dropped; those running finish before serve() returns.
  impl_->shared.handlers->stop();
  impl_->shared.handlers->join();
  return !impl_->failed;
}

void HttpTransport::stop() { impl_->io.stop(); }

}  // namespace glants::web
