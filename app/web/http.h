#pragma once
// Request and answer records of the web frame, independent of the HTTP
// server library, plus the error a route raises to answer 400/401/404.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glants::web {

struct CompanySession;  // the signed company session, filled by the scope guard

struct Request {
  std::string method;
  std::string path;          // decoded path, without the query string
  std::string query_string;  // raw, without "?"
  std::multimap<std::string, std::string> query;   // decoded query parameters
  std::multimap<std::string, std::string> form;    // URL-encoded or multipart fields
  std::map<std::string, std::string> headers;      // lower-cased names
  std::map<std::string, std::string> cookies;
  std::map<std::string, long long> path_params;
  std::string body;
  std::string content_type;
  std::string remote_addr;
  std::shared_ptr<const CompanySession> company_session;
  // Set once the scope guard has decided the request's session (then
  // `company_session` holds it, or nothing when the cookie did not hold up).
  bool company_session_known = false;
  // True while the request is looked at on an I/O thread, where nothing may
  // wait; a filter that must wait (a database check) sets `needs_pool`
  // and the request goes to the handler pool instead.
  bool quick = false;
  bool needs_pool = false;
  // Headers the filter adds to whatever answer the request gets (a renewed or
  // deleted session cookie).
  std::vector<std::pair<std::string, std::string>> answer_headers;

  // First value of a query parameter, or absent.
  std::optional<std::string> query_value(const std::string& name) const;
  // First value of a form field, or absent.
  std::optional<std::string> form_value(const std::string& name) const;
  // A header value ("" when absent); `name` in lower case.
  std::string header(const std::string& name) const;
  // An integer path parameter (the route table validated it).
  long long param(const std::string& name) const { return path_params.at(name); }
};

struct Response {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Set-Cookie may repeat
  // Work that runs once the answer has been sent.
  std::vector<std::function<void()>> after_send;
  // A body produced piece by piece, used instead of `body` when set: called once,
  // after the route returned, on a handler thread, with a `write` that takes each
  // piece. The whole body is produced before the answer goes out (into memory and
  // a temporary file, see spool.h), so a producer never waits for a slow client
  // and its database work ends early; an error it throws answers a plain 500.
  using BodyWriter = std::function<bool(std::string_view piece)>;
  std::function<void(const BodyWriter& write)> stream;
  // A body too large to produce in full (an export of any size), used instead
  // of `body` and `stream` when set: called again and again on a handler
  // thread, each call writing one part through `write` (a few hundred KiB)
  // and returning true while more remain. The next call comes only once the
  // part before has been sent, so a client that does not read holds no
  // thread; a producer should hold no database connection between calls. It
  // is sent chunked (up to the close on HTTP/1.0); an error it throws cuts the
  // answer off unfinished, so the client never takes a partial body for a whole one.
  std::function<bool(const BodyWriter& write)> parts;

  static Response html(std::string body, int status = 200);
  static Response json_text(std::string json, int status = 200);
  // 303 See Other with a Location and no body.
  static Response redirect(const std::string& location);
  // {"detail": text}
  static Response detail(int status, const std::string& text);
  void set_header(const std::string& name, const std::string& value);
};

// Raised by a route to answer with a JSON `detail` (404, 400, 401, 403 ...).
class HttpException : public std::runtime_error {
 public:
  HttpException(int status, std::string detail)
      : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const std::string& detail() const { return detail_; }

 private:
  int status_;
  std::string detail_;
};

// The same-site rule for return targets: text that begins with one "/" whose
// second character is neither "/" nor "\" and that holds no control
// character. Anything else gives `fallback`.
std::string safe_next_url(const std::optional<std::string>& next_url, const std::string& fallback);

// Reads a flag the lenient way of the list pages: absent means `absent_value`;
// otherwise true exactly for "1", "on", "yes", "true" (lower-cased).
bool query_flag(const Request& request, const std::string& name, bool absent_value);

// JSON text escaped for embedding inside a <script> element of a page.
std::string json_for_script(const std::string& json_text);

}  // namespace glants::web
