#pragma once
// The one module that touches ICU: charset decoding and the Unicode steps the
// comparison forms and slugs are built from. Every function takes and returns
// UTF-8 and never throws on bad input (bad bytes become U+FFFD).

#include <cstddef>
#include <string>
#include <string_view>

namespace glants::text {

// Decodes `bytes` from `charset` (an IANA name such as "ISO-8859-1",
// "windows-1252", "utf-8"; empty or unknown means UTF-8) into UTF-8, replacing
// undecodable bytes with U+FFFD.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// Returns `input` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view input);

// Unicode compatibility decomposition (NFKD).
std::string nfkd(std::string_view input);

// Removes every code point whose canonical combining class is not zero.
std::string drop_combining_marks(std::string_view input);

// Full Unicode lower-case mapping in the root locale ("İ" becomes "i̇").
std::string to_lower(std::string_view input);

// Strips code points with the Unicode White_Space property from both ends.
std::string trim_white_space(std::string_view input);

// Replaces every run of White_Space code points by one blank and trims.
std::string collapse_white_space(std::string_view input);

// Number of code points (after U+FFFD substitution of bad bytes).
std::size_t code_point_count(std::string_view input);

}  // namespace glants::text
