/*
 * Runs one HTTP exchange at a time on a libcurl handle that its client keeps for life, so
 * connections can be reused between calls. The send method sets every option afresh, then blocks
 * while libcurl calls back into a Transfer on its stack: on_header collects fields, on_body fills
 * the capped body and on_progress watches for a stop or for silence. A callback cannot throw
 * through libcurl, so it leaves a flag in the Transfer and aborts, and send turns flag and result
 * code into an exception or a response. The body is decoded to UTF-8 last, once the charset is
 * known.
 */
#include "app/util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/util/ascii.h"
#include "app/util/stop.h"
#include "app/util/text.h"

namespace glants::util {
namespace {

// Global initialisation must come before the first easy handle and must not run twice at once, so
// the constructor passes through here and call_once makes concurrent first clients wait for each
// other.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Extracts the charset parameter of a Content-Type value.
std::string charset_of(const std::string& content_type) {
  // Searching a lower-cased copy makes the match ignore case and lower-cases the result too:
  // 'text/html; Charset="UTF-8"; x=1' is cut at the semicolon, trimmed and unquoted to utf-8.
  std::string lowered = ascii_lower(content_type);
  auto pos = lowered.find("charset=");
  if (pos == std::string::npos) return "";
  std::string value = lowered.substr(pos + 8);
  auto end = value.find(';');
  if (end != std::string::npos) value = value.substr(0, end);
  value = ascii_trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
  return value;
}

// State of a single exchange, shared between send and the callbacks through a raw pointer. It must
// stay at the same address until curl_easy_perform returns.
struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool truncated = false;
  std::map<std::string, std::string> headers;

  // The silence watch: when a byte last moved either way.
  CURL* curl = nullptr;
  std::chrono::steady_clock::duration silence_limit{};
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool connected = false;
  bool silent_too_long = false;

  // The process's stop, asked at every progress call (at least about once a second).
  std::stop_token stop;
  bool stopped = false;
};

// Ends the transfer once no byte has moved for the read limit. libcurl's own
// low-speed check averages over a window of several seconds, so a call could
// otherwise outlive its limit by that much. The watch starts at the TCP
// connection (connecting has its own limit); the TLS handshake counts as reads.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(user);
  // Asked before the connection check, so a stop also interrupts a transfer that is still
  // connecting.
  if (transfer->stop.stop_requested()) {
    transfer->stopped = true;
    return 1;  // aborts the transfer
  }
  auto now = std::chrono::steady_clock::now();
  if (!transfer->connected) {
    // A reused connection reports no connect time, only the time before the transfer.
    curl_off_t connect_time = 0;
    curl_off_t pretransfer_time = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONNECT_TIME_T, &connect_time);
    curl_easy_getinfo(transfer->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_time);
    // Time spent connecting is not silence: until one of these times is set the function returns
    // early, and the clock starts at the moment the connection is first seen open.
    if (connect_time > 0 || pretransfer_time > 0) {
      transfer->connected = true;
      transfer->last_progress = now;
    }
    return 0;
  }
  // Movement in either direction restarts the clock, so a long upload is not mistaken for a silent
  // server. With a 20 second limit, a last byte seen at second 5 lets the transfer live until a
  // call at second 25 or later.
  if (down != transfer->last_down || up != transfer->last_up) {
    transfer->last_down = down;
    transfer->last_up = up;
    transfer->last_progress = now;
    return 0;
  }
  if (now - transfer->last_progress < transfer->silence_limit) return 0;
  transfer->silent_too_long = true;
  return 1;  // aborts the transfer
}

// Keeps the body at or below the cap. With a cap of 10 and 8 bytes held, a chunk of 5 adds 2, sets
// truncated and returns 0; libcurl reports that short count as a write error, which send accepts
// because of the flag. A body that exactly fills the cap is not marked truncated.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  size_t room = transfer->cap > transfer->body.size() ? transfer->cap - transfer->body.size() : 0;
  if (bytes > room) {
    transfer->body.append(data, room);
    transfer->truncated = true;
    return 0;  // stops the transfer; the caller keeps what arrived
  }
  transfer->body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->headers.clear();  // a new answer after a redirect
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    transfer->headers[ascii_lower(ascii_trim(line.substr(0, colon)))] = ascii_trim(line.substr(colon + 1));
  }
  return size * count;
}

// A time-out while connecting also arrives as CURLE_OPERATION_TIMEDOUT, so it is reported as
// timeout and not as connect. TLS failures and too many redirects fall under other.
HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::connect;
    default:
      return HttpError::Kind::other;
  }
}

// A file that cannot be opened yields an empty string, not an error.
std::string read_whole_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The system's CA bundle (libcurl's built-in default) followed by the extra
// one, so that the extra file widens the trust instead of replacing it.
std::string ca_bundle_with(const std::string& extra_file, CURL* curl) {
  std::string bundle;
  char* system_bundle = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &system_bundle) == CURLE_OK && system_bundle) {
    bundle = read_whole_file(system_bundle);
  }
  // The line break keeps the first certificate of the extra file off the last line of a system
  // bundle that lacks a final newline.
  bundle += "\n";
  bundle += read_whole_file(extra_file.c_str());
  return bundle;
}

}  // namespace

// Owns the easy handle. The destructor body runs before the members are destroyed, so libcurl lets
// go of the handle while ca_bundle, which it may point into, still exists.
struct HttpClient::Handle {
  CURL* curl = nullptr;
  std::string ca_bundle;  // system and extra CAs, when an extra file is set
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  ensure_curl_global();
  // An explicit ca_file wins over the environment variable, and the choice is stored in options_,
  // so options() shows the file in use.
  if (options_.ca_file.empty()) {
    if (const char* ca = std::getenv("GLANTS_CA_FILE"); ca && *ca) options_.ca_file = ca;
  }
  // A failed init is not reported here: the pointer stays null and send throws on it.
  handle_->curl = curl_easy_init();
  if (handle_->curl && !options_.ca_file.empty()) handle_->ca_bundle = ca_bundle_with(options_.ca_file, handle_->curl);
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::get(const std::string& url, const std::map<std::string, std::string>& headers) {
  return send("GET", url, "", headers);
}

// Sets up, performs and translates one exchange. The handle and its options are shared by all
// calls on this client, hence one call at a time.
HttpResponse HttpClient::send(const std::string& method, const std::string& url, const std::string& body,
                              const std::map<std::string, std::string>& headers) {
  CURL* curl = handle_->curl;
  if (!curl) throw HttpError(HttpError::Kind::other, "no se pudo iniciar el cliente HTTP");
  // Reset clears the options of the previous call, among them pointers to its dead Transfer and
  // header list, but keeps open connections. Every option therefore has to be set again below.
  curl_easy_reset(curl);
  throw_if_stopped(options_.stop);

  Transfer transfer;
  transfer.stop = options_.stop;
  transfer.cap = options_.body_cap_bytes;
  transfer.curl = curl;
  transfer.silence_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options_.read_timeout_seconds));

  // Keyed by lower-cased name with the call's headers written second, so a call's "user-agent"
  // replaces a default "User-Agent" instead of being sent beside it.
  std::map<std::string, std::string> merged;
  for (const auto& [name, value] : options_.default_headers) merged[ascii_lower(name)] = name + ": " + value;
  for (const auto& [name, value] : headers) merged[ascii_lower(name)] = name + ": " + value;
  curl_slist* header_list = nullptr;
  for (const auto& [_, line] : merged) header_list = curl_slist_append(header_list, line.c_str());
  // libcurl does not copy the list, so the guard keeps it alive through the transfer and frees it
  // on every way out, exceptions included.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(header_list, &curl_slist_free_all);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this libcurl may use signals for time-outs, which does not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout_seconds * 1000));
  // A trickle guard: fewer than 1 byte per second on average for that long ends the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // The option takes whole seconds, so the limit is rounded and kept at 1 or more: 20.0 gives 20,
  // while 0.3 would give 0, which switches the check off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options_.read_timeout_seconds + 0.5)));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (options_.total_timeout_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout_seconds * 1000));
  }
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate as the server offers
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (!handle_->ca_bundle.empty()) {
    // NOCOPY makes libcurl read the bundle in place; it lives in the handle and is not changed
    // after construction.
    curl_blob blob{handle_->ca_bundle.data(), handle_->ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }

  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // The explicit size lets a body contain zero bytes. POSTFIELDS does not copy either, so the
    // caller's body must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  CURLcode code = curl_easy_perform(curl);
  // Both aborts share one result code, so the flags tell them apart. They are tested before the
  // general case, where kind_of would turn a silence into other instead of timeout.
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stopped) throw StopRequested();
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.silent_too_long) {
    throw HttpError(HttpError::Kind::timeout,
                    "no data for " + std::to_string(static_cast<long>(options_.read_timeout_seconds * 1000)) + " ms",
                    static_cast<int>(CURLE_OPERATION_TIMEDOUT));
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.truncated)) {
    throw HttpError(kind_of(code), curl_easy_strerror(code), static_cast<int>(code));
  }

  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  // The strings returned by getinfo belong to the handle and last only until it is reused, so they
  // are copied into the response.
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.final_url = effective ? effective : url;
  char* content_type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
  response.content_type = content_type ? content_type : "";
  response.charset = charset_of(response.content_type);
  response.truncated = transfer.truncated;
  response.headers = std::move(transfer.headers);
  response.raw_body = std::move(transfer.body);
  response.body = util::text::decode_to_utf8(response.raw_body, response.charset);
  return response;
}

namespace {

// Works byte by byte on the UTF-8 text: "a b/ñ" becomes "a+b%2F%C3%B1" with plus_for_blank and
// "a%20b%2F%C3%B1" without. The unsigned char matters, since a negative value would index outside
// the hex table.
std::string percent_encode(const std::string& value, bool plus_for_blank) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus_for_blank) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string form_encode(const std::string& value) { return percent_encode(value, true); }

std::string url_encode_component(const std::string& value) { return percent_encode(value, false); }

}  // namespace glants::util
