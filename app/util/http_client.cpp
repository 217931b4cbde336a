#include "app/util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "app/util/ascii.h"
#include "app/util/text.h"

namespace glants::util {
namespace {

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Extracts the charset parameter of a Content-Type value.
std::string charset_of(const std::string& content_type) {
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

struct Transfer {
  std::string body;
  std::size_t cap = 0;
  bool truncated = false;
  std::map<std::string, std::string> headers;
};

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

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  ensure_curl_global();
  if (options_.ca_file.empty()) {
    if (const char* ca = std::getenv("GLANTS_CA_FILE"); ca && *ca) options_.ca_file = ca;
  }
  handle_->curl = curl_easy_init();
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::get(const std::string& url, const std::map<std::string, std::string>& headers) {
  return send("GET", url, "", headers);
}

HttpResponse HttpClient::send(const std::string& method, const std::string& url, const std::string& body,
                              const std::map<std::string, std::string>& headers) {
  CURL* curl = handle_->curl;
  if (!curl) throw HttpError(HttpError::Kind::other, "no se pudo iniciar el cliente HTTP");
  curl_easy_reset(curl);

  Transfer transfer;
  transfer.cap = options_.body_cap_bytes;

  std::map<std::string, std::string> merged;
  for (const auto& [name, value] : options_.default_headers) merged[ascii_lower(name)] = name + ": " + value;
  for (const auto& [name, value] : headers) merged[ascii_lower(name)] = name + ": " + value;
  curl_slist* header_list = nullptr;
  for (const auto& [_, line] : merged) header_list = curl_slist_append(header_list, line.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(header_list, &curl_slist_free_all);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout_seconds * 1000));
  // A read time-out: fewer than 1 byte per second for that long ends the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(options_.read_timeout_seconds + 0.5)));
  if (options_.total_timeout_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout_seconds * 1000));
  }
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate as the server offers
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());

  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.truncated)) {
    throw HttpError(kind_of(code), curl_easy_strerror(code), static_cast<int>(code));
  }

  HttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.final_url = effective ? effective : url;
  char* content_type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
  response.content_type = content_type ? content_type : "";
  response.charset = charset_of(response.content_type);
  response.truncated = transfer.truncated;
  response.headers = std::move(transfer.headers);
  response.raw_body = std::move(transfer.body);
  response.body = text::decode_to_utf8(response.raw_body, response.charset);
  return response;
}

namespace {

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
