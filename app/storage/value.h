#pragma once
// Database values: the variant that every statement binds and returns, the
// naive date and time of the DATETIME columns, and the coercions between
// values and the members of row classes.

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace glants::storage {

using DateTime = std::chrono::sys_seconds;  // naive date and time (UTC or local per column)
using Value = std::variant<std::monostate, long long, double, std::string, DateTime>;
using Params = std::vector<Value>;
using ResultRow = std::vector<Value>;

DateTime utc_now();
DateTime local_now();  // the local wall clock written as a naive date and time
std::string format_datetime(DateTime value);  // "YYYY-MM-DD HH:MM:SS"
// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS"; nullopt otherwise.
std::optional<DateTime> parse_datetime(const std::string& text);

// Coercions: a value of another type is converted where it reads as one
// (text "12" as an integer); nullopt when null or unreadable.
bool is_null(const Value& value);
std::optional<long long> as_integer(const Value& value);
std::optional<double> as_double(const Value& value);
std::optional<std::string> as_text(const Value& value);
std::optional<DateTime> as_datetime(const Value& value);

// Field conversion between C++ members and values; a null or unreadable value
// gives the member's zero value (0, "", the epoch).
void to_value(const int& field, Value& out);
void to_value(const long long& field, Value& out);
void to_value(const double& field, Value& out);
void to_value(const std::string& field, Value& out);
void to_value(const DateTime& field, Value& out);
void from_value(const Value& in, int& field);
void from_value(const Value& in, long long& field);
void from_value(const Value& in, double& field);
void from_value(const Value& in, std::string& field);
void from_value(const Value& in, DateTime& field);

template <class T>
void to_value(const std::optional<T>& field, Value& out) {
  if (field) to_value(*field, out);
  else out = std::monostate{};
}

template <class T>
void from_value(const Value& in, std::optional<T>& field) {
  if (is_null(in)) {
    field.reset();
    return;
  }
  T value{};
  from_value(in, value);
  field = value;
}

}  // namespace glants::storage
