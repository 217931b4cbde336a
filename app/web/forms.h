#pragma once
// Declared form fields of a route: required fields that are missing or empty
// fail the request with 422 before the route runs; optional fields that are
// missing or empty take their declared default.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http.h"

namespace glants::web {

class FormFields {
 public:
  explicit FormFields(const Request& request) : request_(request) {}

  // The field's value; records a failure when it is missing or empty.
  std::string required(const std::string& name);
  // The field's value, or `fallback` when it is missing or empty.
  std::string optional(const std::string& name, const std::string& fallback = "");
  // The field's value when present and non-empty.
  std::optional<std::string> maybe(const std::string& name);

  // Throws ValidationError listing the failures, when there are any.
  void validate() const;

 private:
  const Request& request_;
  std::vector<std::string> missing_;
};

// The 422 answer: {"detail": [{"loc": [where, name], "msg": ..., "type": ...}]}.
class ValidationError : public std::runtime_error {
 public:
  struct Failure {
    std::string where;  // "body", "path", "query"
    std::string name;
    std::string message;
    std::string type;
  };
  explicit ValidationError(std::vector<Failure> failures)
      : std::runtime_error("validacion"), failures_(std::move(failures)) {}
  const std::vector<Failure>& failures() const { return failures_; }
  Response response() const;

 private:
  std::vector<Failure> failures_;
};

// A whole number as forms, queries and paths write it: an optional sign and
// 1 to 18 decimal digits, nothing else ("2abc", "1e3", "0x10", "1.5", " 2" are
// not). Absent otherwise.
std::optional<long long> parse_whole_number(std::string_view text);

// Parses "a=1&b=x+y" into decoded pairs.
std::multimap<std::string, std::string> parse_urlencoded(const std::string& text);

// Parses a multipart/form-data body (RFC 7578) into its text fields;
// `content_type` carries the boundary. Malformed bodies give no fields.
std::multimap<std::string, std::string> parse_multipart(const std::string& body, const std::string& content_type);

}  // namespace glants::web
