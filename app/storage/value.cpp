/*
 * Converts between the Value variant, the C++ types of row fields, and date-time text. The as_
 * functions give nothing when a value has no reading in the wanted type; from_value builds on them
 * and puts a default in that place, so loading a row does not fail on a null or unreadable column.
 */
#include "app/storage/value.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "app/storage/time_parts.h"

namespace glants::storage {

// Cut to whole seconds, the precision of format_datetime, so a time compares equal after being
// stored as text and parsed again.
DateTime utc_now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

DateTime local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The local clock's fields are read as if they were UTC. At 14:30 local time the result
  // therefore formats as 14:30, whatever the zone.
  return from_tm(local);
}

std::string format_datetime(DateTime value) {
  std::tm parts = to_tm(value);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

std::optional<DateTime> parse_datetime(const std::string& text) {
  std::tm parts{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The separator is matched but not counted. A date alone matches 3 and means midnight,
  // "2024-05-01T10:20" matches 5 with 0 seconds, and text after the seconds is ignored.
  int matched = std::sscanf(text.c_str(), "%d-%d-%d%*[ T]%d:%d:%d", &year, &month, &day, &hour, &minute, &second);
  if (matched < 3) return std::nullopt;
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return from_tm(parts);
}

bool is_null(const Value& value) { return std::holds_alternative<std::monostate>(value); }

std::optional<long long> as_integer(const Value& value) {
  if (auto* integer = std::get_if<long long>(&value)) return *integer;
  if (auto* real = std::get_if<double>(&value)) return static_cast<long long>(*real);
  if (auto* text = std::get_if<std::string>(&value)) {
    try {
      size_t used = 0;
      long long parsed = std::stoll(*text, &used);
      // "42" is used up whole and gives 42. For "3.9" stoll stops after one character, so the text
      // is read as a double and cut to 3. "abc" throws and gives nothing.
      if (used == text->size()) return parsed;
      return static_cast<long long>(std::stod(*text));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> as_double(const Value& value) {
  if (auto* real = std::get_if<double>(&value)) return *real;
  if (auto* integer = std::get_if<long long>(&value)) return static_cast<double>(*integer);
  if (auto* text = std::get_if<std::string>(&value)) {
    try {
      return std::stod(*text);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> as_text(const Value& value) {
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  if (auto* integer = std::get_if<long long>(&value)) return std::to_string(*integer);
  if (auto* real = std::get_if<double>(&value)) {
    std::ostringstream out;
    out << *real;
    return out.str();
  }
  if (auto* time = std::get_if<DateTime>(&value)) return format_datetime(*time);
  return std::nullopt;
}

std::optional<DateTime> as_datetime(const Value& value) {
  if (auto* time = std::get_if<DateTime>(&value)) return *time;
  if (auto* text = std::get_if<std::string>(&value)) return parse_datetime(*text);
  return std::nullopt;
}

void to_value(const int& field, Value& out) { out = static_cast<long long>(field); }
void to_value(const long long& field, Value& out) { out = field; }
void to_value(const double& field, Value& out) { out = field; }
void to_value(const std::string& field, Value& out) { out = field; }
void to_value(const DateTime& field, Value& out) { out = field; }
// A null column loads as 0, so after loading it cannot be told from a stored 0; the overloads
// below do the same with their own defaults.
void from_value(const Value& in, int& field) { field = static_cast<int>(as_integer(in).value_or(0)); }
void from_value(const Value& in, long long& field) { field = as_integer(in).value_or(0); }
void from_value(const Value& in, double& field) { field = as_double(in).value_or(0.0); }
void from_value(const Value& in, std::string& field) { field = as_text(in).value_or(""); }
void from_value(const Value& in, DateTime& field) { field = as_datetime(in).value_or(DateTime{}); }

}  // namespace glants::storage
