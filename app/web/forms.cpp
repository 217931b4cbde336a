/*
 * Reads form fields out of request bodies and enforces the required ones. The two parsers turn a
 * body into pairs of sanitized UTF-8 text and keep repeated names. FormFields then looks fields up
 * by name in the request: required() only notes a missing one, and validate() throws all of them
 * together as one ValidationError, whose response() writes the 422 JSON. A route therefore asks
 * for its required fields first, calls validate(), and uses the values after that.
 */
#include "app/web/json_writer.h"
#include "app/web/forms.h"

#include <nlohmann/json.hpp>

#include "app/util/ascii.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/util/url.h"

namespace glants::web {
namespace {


// Searches a lower-cased copy but cuts the value from the original, since a boundary is
// case-sensitive; both have the same length, so positions agree. `name` must be given in lower
// case.
std::string parameter_of(const std::string& header, const std::string& name) {
  std::string lowered = header;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = 0;
  while ((pos = lowered.find(name + "=", pos)) != std::string::npos) {
    // The name must begin a parameter: in `form-data; filename="a"; name="b"` the hit for `name=`
    // inside `filename=` follows an "e" and is skipped, so the answer is b.
    bool at_start = pos == 0 || lowered[pos - 1] == ';' || lowered[pos - 1] == ' ';
    if (!at_start) {
      pos += name.size();
      continue;
    }
    std::string value = header.substr(pos + name.size() + 1);
    if (!value.empty() && value[0] == '"') {
      auto end = value.find('"', 1);
      return value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return util::ascii_trim(value.substr(0, value.find(';')));
  }
  return "";
}

}  // namespace

std::optional<long long> parse_whole_number(std::string_view text) {
  size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  size_t digits = text.size() - start;
  // Eighteen digits stay below 10^18, which fits a long long, so the loop below cannot overflow. A
  // lone sign has no digits and is refused here.
  if (digits == 0 || digits > 18) return std::nullopt;
  long long value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  // Empty text has already returned above, so text[0] exists.
  return text[0] == '-' ? -value : value;
}

std::string FormFields::required(const std::string& name) {
  auto value = request_.form_value(name);
  if (!value || value->empty()) {
    // The empty string returned here only lets the reading go on; validate() is what stops the
    // request.
    missing_.push_back(name);
    return "";
  }
  return *value;
}

std::string FormFields::optional(const std::string& name, const std::string& fallback) {
  auto value = request_.form_value(name);
  return value && !value->empty() ? *value : fallback;
}

std::optional<std::string> FormFields::maybe(const std::string& name) {
  auto value = request_.form_value(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void FormFields::validate() const {
  if (missing_.empty()) return;
  std::vector<ValidationError::Failure> failures;
  for (const auto& name : missing_) failures.push_back({"body", name, "Campo obligatorio", "missing"});
  throw ValidationError(std::move(failures));
}

Response ValidationError::response() const {
  nlohmann::json detail = nlohmann::json::array();
  for (const auto& failure : failures_) {
    detail.push_back({{"loc", {failure.where, failure.name}}, {"msg", failure.message}, {"type", failure.type}});
  }
  return json_answer(nlohmann::json({{"detail", detail}}), 422);
}

std::multimap<std::string, std::string> parse_urlencoded(const std::string& text) {
  std::multimap<std::string, std::string> out;
  size_t start = 0;
  // The `<=` allows a last empty round, as after the final & of "a=1&"; empty pairs are skipped,
  // and start then passes the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      auto equals = pair.find('=');
      // Splitting comes before decoding, so an encoded & or = stays part of its value. Without "="
      // the whole pair is the name: "flag" gives flag with an empty value.
      std::string name = util::percent_decode(pair.substr(0, equals), true);
      std::string value = equals == std::string::npos ? "" : util::percent_decode(pair.substr(equals + 1), true);
      out.emplace(util::text::sanitize_utf8(name), util::text::sanitize_utf8(value));
    }
    start = end + 1;
  }
  return out;
}

std::multimap<std::string, std::string> parse_multipart(const std::string& body, const std::string& content_type) {
  std::multimap<std::string, std::string> out;
  std::string boundary = parameter_of(content_type, "boundary");
  if (boundary.empty()) return out;
  const std::string delimiter = "--" + boundary;
  size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    size_t headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string::npos) break;
    std::string headers = body.substr(pos, headers_end - pos);
    size_t content_start = headers_end + 4;
    size_t next = body.find("\r\n" + delimiter, content_start);
    // A part with no delimiter after it is dropped, and the fields read before it are kept.
    if (next == std::string::npos) break;
    std::string name;
    bool is_file = false;
    size_t line_start = 0;
    while (line_start < headers.size()) {
      size_t line_end = headers.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = headers.size();
      std::string line = headers.substr(line_start, line_end - line_start);
      std::string lowered = line;
      for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lowered.rfind("content-disposition:", 0) == 0) {
        name = parameter_of(line, "name");
        is_file = lowered.find("filename=") != std::string::npos;
      }
      line_start = line_end + 2;
    }
    if (!name.empty() && !is_file) {
      out.emplace(util::text::sanitize_utf8(name),
                  util::text::sanitize_utf8(body.substr(content_start, next - content_start)));
    }
    // Skips the line break before the delimiter, so pos is at the delimiter as the top of the loop
    // expects.
    pos = next + 2;
  }
  return out;
}

}  // namespace glants::web
