/*
 * Looks up request values, builds the answers routes return, and holds the checks and escapes for
 * text that goes into a redirect, a flag or a script. The lookups report absence instead of
 * throwing, and `query_flag` builds on them. The JSON answers go through `json_text`, which sets
 * the content type.
 */
#include "app/web/http.h"

#include <nlohmann/json.hpp>

#include "app/util/ascii.h"

namespace glants::web {

std::optional<std::string> Request::query_value(const std::string& name) const {
  auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Request::form_value(const std::string& name) const {
  auto found = form.find(name);
  if (found == form.end()) return std::nullopt;
  return found->second;
}

std::string Request::header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? "" : found->second;
}

Response Response::html(std::string body, int status) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

Response Response::json_text(std::string json, int status) {
  Response response;
  response.status = status;
  response.content_type = "application/json";
  response.body = std::move(json);
  return response;
}

Response Response::redirect(const std::string& location) {
  Response response;
  response.status = 303;
  // The answer has no body, so the default HTML content type is removed.
  response.content_type.clear();
  response.set_header("Location", location);
  return response;
}

Response Response::detail(int status, const std::string& text) {
  nlohmann::json body = {{"detail", text}};
  // `replace` turns invalid UTF-8 into U+FFFD; the default handling would throw while the error
  // answer is being built.
  return json_text(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

void Response::set_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }

std::string safe_next_url(const std::optional<std::string>& next_url, const std::string& fallback) {
  if (!next_url || next_url->empty() || (*next_url)[0] != '/') return fallback;
  // The size test lets "/" alone pass; "//host" and "/\host" fall back because browsers read both
  // as another site's address.
  if (next_url->size() > 1 && ((*next_url)[1] == '/' || (*next_url)[1] == '\\')) return fallback;
  // Browsers drop tabs and line breaks from a URL ("/\t/host" is "//host" to them),
  // and a line break would end the Location header: no control character passes.
  for (unsigned char c : *next_url) {
    if (c < 0x20 || c == 0x7F) return fallback;
  }
  return *next_url;
}

bool query_flag(const Request& request, const std::string& name, bool absent_value) {
  auto value = request.query_value(name);
  if (!value) return absent_value;
  std::string lowered = util::ascii_lower(*value);
  return lowered == "1" || lowered == "on" || lowered == "yes" || lowered == "true";
}

std::string json_for_script(const std::string& json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (char c : json_text) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

}  // namespace glants::web
