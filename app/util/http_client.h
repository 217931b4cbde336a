#pragma once
// The one outgoing HTTP(S) client of the system: a thin libcurl wrapper with
// per-phase time-outs, redirects, default headers, a body cap and charset
// decoding. A client may be shared by threads only if each call is made from
// one thread at a time (it is used by one worker job at a time).

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace glants::util {

struct HttpOptions {
  double connect_timeout_seconds = 10.0;
  // Longest silence allowed on the connection once it is open (TLS handshake,
  // sending, waiting for and reading the answer).
  double read_timeout_seconds = 20.0;
  // Upper bound for the whole exchange; zero means none beyond the others.
  double total_timeout_seconds = 0.0;
  bool follow_redirects = true;
  long max_redirects = 20;
  // Bodies beyond this many bytes are cut (the answer is marked truncated).
  std::size_t body_cap_bytes = 8 * 1024 * 1024;
  // Sent with every request unless the call names the same header.
  std::map<std::string, std::string> default_headers;
  // Extra CA bundle for TLS, trusted besides the system's CAs (GLANTS_CA_FILE
  // when empty and set).
  std::string ca_file;
  // The process's stop: a request in progress aborts (within about a second)
  // and the call throws util::StopRequested (util/stop.h). Never, when empty.
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  std::string final_url;     // after redirects
  std::string content_type;  // as sent, may be empty
  std::string charset;       // declared charset, lower-cased; empty when none
  std::string raw_body;      // bytes as received (up to the cap)
  std::string body;          // raw_body decoded to UTF-8
  bool truncated = false;    // the cap cut the body
  std::map<std::string, std::string> headers;  // lower-cased names, last value wins
};

// Network-level failure: nothing usable came back.
class HttpError : public std::runtime_error {
 public:
  enum class Kind { timeout, connect, other };
  HttpError(Kind kind, const std::string& what, int curl_code = 0)
      : std::runtime_error(what), kind_(kind), curl_code_(curl_code) {}
  Kind kind() const { return kind_; }
  bool is_timeout() const { return kind_ == Kind::timeout; }
  // The libcurl result code behind the failure (0 when it did not come from a
  // transfer), for callers that tell transport faults from usage faults such
  // as too many redirects.
  int curl_code() const { return curl_code_; }

 private:
  Kind kind_;
  int curl_code_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET. Returns the answer whatever its status; throws HttpError on
  // time-outs, refused connections and other transport failures, and
  // StopRequested when the options' stop is requested before or during it.
  HttpResponse get(const std::string& url, const std::map<std::string, std::string>& headers = {});

  // Sends a request with a body (POST, PUT...). Same contract as get().
  HttpResponse send(const std::string& method, const std::string& url, const std::string& body,
                    const std::map<std::string, std::string>& headers = {});

  const HttpOptions& options() const { return options_; }

 private:
  struct Handle;
  HttpOptions options_;
  std::unique_ptr<Handle> handle_;
};

// Percent-encodes `value` for a form or query component (blanks as "+").
std::string form_encode(const std::string& value);

// Percent-encodes `value` for a URL path segment (blanks as "%20").
std::string url_encode_component(const std::string& value);

}  // namespace glants::util
