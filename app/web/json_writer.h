#pragma once
// The one way JSON leaves the program for a browser, as an answer or inside a
// page: every text comes out as valid UTF-8 (a stored byte that is not becomes
// U+FFFD) and JSON meant for a <script> element escapes "<", ">" and "&".
// JsonWriter writes a JSON text straight into a string, for answers polled
// often enough that building a JSON value first would cost more than the
// answer itself (the job page's live data); keys come out in written order.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/http.h"

namespace glants::web {

// Appends `text` as a JSON string: quotes, backslashes and control characters
// escaped, bytes that are not UTF-8 replaced by U+FFFD; with `for_script` also
// "<", ">" and "&" as \u escapes.
void append_json_string(std::string& out, std::string_view text, bool for_script = false);

// Compact JSON text of a value, bytes that are not UTF-8 replaced by U+FFFD.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);
// json_text to be embedded inside a <script> element of a page.
std::string page_json(const nlohmann::json& value);
std::string page_json(const nlohmann::ordered_json& value);
// An "application/json" answer of the value.
Response json_answer(const nlohmann::json& value, int status = 200);
Response json_answer(const nlohmann::ordered_json& value, int status = 200);

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next value inside an object.
  JsonWriter& key(std::string_view name);
  // Strings as append_json_string writes them; non-finite numbers as null.
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(long long number);
  JsonWriter& value(int number) { return value(static_cast<long long>(number)); }
  JsonWriter& value(double number);
  JsonWriter& value(bool flag);
  JsonWriter& null();
  template <class T>
  JsonWriter& value(const std::optional<T>& maybe) {
    return maybe ? value(*maybe) : null();
  }
  // key(name) followed by value(v).
  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  // Appends JSON text that is already complete as the next value.
  JsonWriter& raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  std::vector<bool> has_items_;  // per open object or array
  bool after_key_ = false;
};

}  // namespace glants::web
