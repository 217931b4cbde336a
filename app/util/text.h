#pragma once
// The one module that touches ICU: charset decoding and the Unicode steps the
// comparison forms and slugs are built from. Every function takes and returns
// UTF-8 and never throws on bad input (bad bytes become U+FFFD).

#include <string>
#include <string_view>

namespace glants::util::text {

// Decodes `bytes` from `charset` (an IANA name such as "ISO-8859-1",
// "windows-1252", "utf-8"; empty or unknown means UTF-8) into UTF-8, replacing
// undecodable bytes with U+FFFD.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// Whether `input` is well-formed UTF-8.
bool is_valid_utf8(std::string_view input);

// Returns `input` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view input);

// Unicode compatibility decomposition (NFKD).
std::string nfkd(std::string_view input);

// Removes every code point whose canonical combining class is not zero.
std::string drop_combining_marks(std::string_view input);

// Full Unicode lower-case mapping with the root locale: multi-character
// mappings are applied ("İ" becomes "i" followed by U+0307) and a final capital
// sigma becomes "ς".
std::string to_lower(std::string_view input);

// The white-space notion of the comparison forms: general category Zs or
// bidirectional class WS, B or S. Covers blank, tab, line feed, carriage
// return, vertical tab, form feed, U+001C to U+001F, U+0085, no-break space and
// the other Unicode spaces; the zero-width space U+200B is not white space.
bool is_whitespace(char32_t code_point);

// Removes white space (as `is_whitespace`) at both ends.
std::string trim_whitespace(std::string_view input);

// Decodes UTF-8 into code points (each ill-formed sequence becomes U+FFFD).
std::u32string code_points(std::string_view input);

// Decodes the one UTF-8 sequence that starts at `input[at]` into `code_point`
// and returns its length in bytes; 0 when the bytes there are not well-formed
// UTF-8 or `at` is at the end.
size_t decode_utf8_at(std::string_view input, size_t at, char32_t& code_point);

// Replaces every run of white space (as `is_whitespace`) by one blank and
// removes it at both ends.
std::string collapse_whitespace(std::string_view input);

// The first `max_chars` characters (code points) of UTF-8 text, or all of it;
// never ends inside a multi-byte sequence.
std::string_view utf8_prefix_chars(std::string_view input, size_t max_chars);
// The longest start of UTF-8 text that fits in `max_bytes` without ending
// inside a multi-byte sequence.
std::string_view utf8_prefix_bytes(std::string_view input, size_t max_bytes);

}  // namespace glants::util::text
