#pragma once
// The JSON text written into storage columns: standard JSON with ", " between
// items, ": " between key and value, and every non-ASCII character written as
// \uXXXX (surrogate pairs above U+FFFF). Readers accept any valid JSON.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace glants::util {

// Writes `value` in the storage form. Invalid UTF-8 in strings is written as U+FFFD.
std::string to_storage_json(const nlohmann::json& value);
std::string to_storage_json(const nlohmann::ordered_json& value);

// A JSON value as text: strings as they are, null as "", anything else as
// compact JSON (numbers, booleans, lists and objects).
std::string json_value_text(const nlohmann::ordered_json& value);

// Truthiness as outside peers mean it: false for null, false, 0, "" and empty
// lists or objects; true otherwise.
bool json_truthy(const nlohmann::ordered_json& value);

// The two-character escape JSON has for `byte` (\" \\ \b \f \n \r \t), or null
// where it has none and a writer must use \u00XX or the byte itself.
const char* short_json_escape(unsigned char byte);

// Parses JSON text; absent when the text is empty or not valid JSON. A lone
// surrogate escape (\ud800 without its pair) reads as U+FFFD.
std::optional<nlohmann::json> parse_json(std::string_view text);

// `text` with every \uXXXX escape of a lone surrogate (a high one not followed
// by a low one, or a low one alone) inside a JSON string replaced by \ufffd,
// so that one bad character from outside does not make a whole document unreadable.
std::string replace_lone_surrogates(std::string_view text);

}  // namespace glants::util
