#include "app/web/json_writer.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/util/json_text.h"
#include "app/util/text.h"

namespace glants::web {

void append_json_string(std::string& out, std::string_view text, bool for_script) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes written as they are
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      char32_t code_point = 0;
      size_t length = util::text::decode_utf8_at(text, i, code_point);
      if (length > 0) {
        i += length;
        continue;
      }
      out.append(text.data() + plain, i - plain);
      out += "\uFFFD";
      plain = ++i;
      continue;
    }
    bool escaped = byte < 0x20 || byte == '"' || byte == '\\' ||
                   (for_script && (byte == '<' || byte == '>' || byte == '&'));
    if (!escaped) {
      ++i;
      continue;
    }
    out.append(text.data() + plain, i - plain);
    plain = ++i;
    if (const char* escape = util::short_json_escape(byte)) {
      out += escape;
    } else {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string page_json(const nlohmann::json& value) { return json_for_script(json_text(value)); }

std::string page_json(const nlohmann::ordered_json& value) { return json_for_script(json_text(value)); }

Response json_answer(const nlohmann::json& value, int status) { return Response::json_text(json_text(value), status); }

Response json_answer(const nlohmann::ordered_json& value, int status) {
  return Response::json_text(json_text(value), status);
}

// A value right after its key takes no comma, because the key has already dealt with it. In
// {"a":1,"b":2}, key a sets the flag without a comma, 1 uses up after_key_, and key b finds the
// flag set.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  has_items_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  has_items_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  value(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(long long number) {
  before_value();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  // Returns ahead of before_value, since null() calls it itself; a second call could write a stray
  // comma.
  if (!std::isfinite(number)) return null();
  before_value();
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;  // shortest round trip
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace glants::web
