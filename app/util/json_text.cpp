/*
 * Writes JSON in the storage form, reads JSON from outside and answers small questions about
 * parsed values. Writing walks the value recursively and sends keys and strings through one
 * escaping routine, while scalars use the library's own dump. Reading first repairs lone surrogate
 * escapes in the raw text, because the parser would reject the whole document over one of them.
 * Parse failures come back as an absent value, not as an exception.
 */
#include "app/util/json_text.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/util/text.h"

namespace glants::util {
namespace {

// Takes one UTF-16 unit. The text needs 7 of the 8 bytes: backslash, u, four digits and the final
// zero.
void append_escape(std::string& out, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", value & 0xFFFF);
  out += buffer;
}

void write_string(std::string& out, const std::string& raw) {
  // Cleaning comes first so that the loop below can rely on well-formed sequences.
  const std::string value = util::text::sanitize_utf8(raw);
  out.push_back('"');
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (const char* escape = short_json_escape(c)) out += escape;
      else if (c < 0x20) append_escape(out, c);
      else out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The text is sanitized, so every sequence decodes.
    char32_t code_point = 0xFFFD;
    // Advancing by at least 1 guarantees that the loop ends even if nothing were decoded.
    i += std::max<size_t>(1, util::text::decode_utf8_at(value, i, code_point));
    unsigned code = static_cast<unsigned>(code_point);
    if (code >= 0x10000) {
      code -= 0x10000;
      append_escape(out, 0xD800 + (code >> 10));
      append_escape(out, 0xDC00 + (code & 0x3FF));
    } else {
      append_escape(out, code);
    }
  }
  out.push_back('"');
}

// A template so that both library types share one writer: json yields its keys sorted,
// ordered_json in insertion order. It calls itself once per nesting level.
template <class Json>
void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value());
      }
      out.push_back('}');
      break;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::string:
      write_string(out, value.template get_ref<const std::string&>());
      break;
    default:
      out += value.dump();  // numbers, booleans, null
  }
}

}  // namespace

std::string to_storage_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string to_storage_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

namespace {

// The value of the four hex digits at `at`, or -1.
int hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_high_surrogate(int value) { return value >= 0xD800 && value <= 0xDBFF; }
bool is_low_surrogate(int value) { return value >= 0xDC00 && value <= 0xDFFF; }

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
  // Most documents hold no surrogate escape at all: they pass unchanged.
  std::string out;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // an escaped character, perhaps a quote or a backslash
      continue;
    }
    int value = hex4(text, i + 2);
    if (is_high_surrogate(value)) {
      // The length test covers the two characters read here, and hex4 checks its own four digits.
      // If the next escape is no low surrogate, only the high one is replaced and the next is
      // judged by itself.
      bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' && is_low_surrogate(hex4(text, i + 8));
      if (paired) {
        // A pair is 12 characters long; the loop's own increment supplies the last step, as it
        // does after the jumps of 5 for a single escape.
        i += 11;
        continue;
      }
    } else if (!is_low_surrogate(value)) {
      // Ordinary escapes stay as they are, and so do malformed ones, which are left for the parser
      // to reject.
      i += 5;
      continue;
    }
    // Copies the untouched stretch since the last replacement; copied then points just past the
    // escape. It stays 0 only when nothing was replaced.
    out.append(text.substr(copied, i - copied));
    out += "\\ufffd";
    i += 5;
    copied = i + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string repaired = replace_lone_surrogates(text);
  // The last argument turns exceptions off, so bad syntax gives a discarded value.
  auto parsed = nlohmann::json::parse(repaired.begin(), repaired.end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string json_value_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // The replace handler puts U+FFFD for invalid UTF-8 inside lists and objects, where the default
  // handler would throw. A plain string returned above keeps its bytes.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Only emptiness counts for strings and containers, so "0", "false" and [0] are all true.
bool json_truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      return false;
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::ordered_json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
    case nlohmann::ordered_json::value_t::binary:
      return !value.empty();
  }
  return false;
}

const char* short_json_escape(unsigned char byte) {
  switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}

}  // namespace glants::util
