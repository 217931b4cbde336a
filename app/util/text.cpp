/*
 * Converts between UTF-8 and ICU's UTF-16 strings and does the Unicode work in between. Steps that
 * need whole characters go through a UnicodeString, where ill-formed sequences have already become
 * U+FFFD, and come back as UTF-8; validation and the prefix cuts read the bytes directly. When ICU
 * cannot supply a converter or a normalizer, the caller gets the sanitized input instead of an
 * error. The cached normalizer pointer is the only state kept between calls.
 */
#include "app/util/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace glants::util::text {
namespace {

icu::UnicodeString from_utf8(std::string_view input) {
  // fromUTF8 already substitutes U+FFFD for ill-formed sequences.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
}

std::string to_utf8(const icu::UnicodeString& value) {
  std::string out;
  value.toUTF8String(out);
  return out;
}

// Ignores case, hyphens, underscores and blanks, so "UTF-8", "utf_8" and "Utf 8" all reduce to
// "utf8". An empty name also counts, which sends text without a declared charset down the UTF-8
// path.
bool is_utf8_name(std::string_view charset) {
  std::string lowered;
  for (char c : charset) {
    if (c != '-' && c != '_' && c != ' ') lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return lowered.empty() || lowered == "utf8";
}

}  // namespace

bool is_valid_utf8(std::string_view input) {
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(input.data());
  const auto length = static_cast<int32_t>(input.size());
  while (i < length) {
    // ASCII, most of every text here, eight bytes at a time without the decoder.
    uint64_t word = 0;
    // The mask picks the top bit of each of the eight bytes, so zero means all are ASCII, whatever
    // the byte order. memcpy allows a read at an unaligned offset; the length test before it keeps
    // the read inside the input.
    if (length - i >= 8 && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      i += 8;
      continue;
    }
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view input) {
  // Well-formed input is copied as it is, sparing the round trip through UTF-16.
  if (is_valid_utf8(input)) return std::string(input);
  return to_utf8(from_utf8(input));
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  if (is_utf8_name(charset)) return sanitize_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open needs a terminated string, which a string_view does not promise.
  std::string name(charset);
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(name.c_str(), &status), &ucnv_close);
  if (U_FAILURE(status) || !converter) return sanitize_utf8(bytes);
  // The default substitution of ICU converters for to-Unicode is U+FFFD.
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
  if (U_FAILURE(status)) return sanitize_utf8(bytes);
  return to_utf8(decoded);
}

namespace {

// ICU makes its normalizer once, behind a lock of its own; fetching it through
// a function-local static makes that one-time start visible to the language
// (and so to ThreadSanitizer, which does not see inside ICU). The pointer is
// ICU's own, never freed by us.
const icu::Normalizer2* nfkd_normalizer() {
  static const icu::Normalizer2* const normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFKDInstance(status);
    // A failure is cached as null too, so nfkd() then falls back on every later call without
    // asking ICU again.
    return U_FAILURE(status) ? nullptr : instance;
  }();
  return normalizer;
}

}  // namespace

std::string nfkd(std::string_view input) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = nfkd_normalizer();
  if (normalizer == nullptr) return sanitize_utf8(input);
  icu::UnicodeString out = normalizer->normalize(from_utf8(input), status);
  if (U_FAILURE(status)) return sanitize_utf8(input);
  return to_utf8(out);
}

// Works on decomposed text: "é" as one code point has class 0 and stays, while after nfkd() it is
// "e" plus U+0301 and only the "e" is kept.
std::string drop_combining_marks(std::string_view input) {
  icu::UnicodeString source = from_utf8(input);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < source.length();) {
    UChar32 c = source.char32At(i);
    if (u_getCombiningClass(c) == 0) kept.append(c);
    // Indexes count UTF-16 units, so a code point above U+FFFF moves the index by two; a fixed
    // step of one would land on its second surrogate.
    i += U16_LENGTH(c);
  }
  return to_utf8(kept);
}

std::string to_lower(std::string_view input) {
  icu::UnicodeString value = from_utf8(input);
  // A fixed locale keeps the result the same on every machine; under Turkish rules "I" would
  // become a dotless "ı".
  value.toLower(icu::Locale::getRoot());
  return to_utf8(value);
}

bool is_whitespace(char32_t code_point) {
  const auto c = static_cast<UChar32>(code_point);
  // Both tests are needed: a no-break space is Zs but has a bidirectional class outside the three
  // below, while tab and line feed are control characters that only the class identifies.
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  switch (u_charDirection(c)) {
    case U_WHITE_SPACE_NEUTRAL:
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string trim_whitespace(std::string_view input) {
  // Sanitizing first means the macros below never yield a negative code point, and it also
  // replaces bad bytes in the middle of the returned text.
  const std::string valid = sanitize_utf8(input);
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  const auto length = static_cast<int32_t>(valid.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!is_whitespace(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // Stepping back is bounded by `begin`, so the scan never re-enters the trimmed start. Text of
    // nothing but white space leaves begin == end and gives an empty string.
    U8_PREV(s, begin, previous, c);
    if (!is_whitespace(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return valid.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::u32string code_points(std::string_view input) {
  // Through ICU so ill-formed bytes are replaced exactly as everywhere else here.
  const icu::UnicodeString source = from_utf8(input);
  std::u32string out;
  out.reserve(static_cast<size_t>(source.length()));
  for (int32_t i = 0; i < source.length();) {
    const UChar32 c = source.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

size_t decode_utf8_at(std::string_view input, size_t at, char32_t& code_point) {
  if (at >= input.size()) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(input.data());
  // U8_NEXT reads at most four bytes; the length bound keeps it within the input.
  const auto length = static_cast<int32_t>(std::min<size_t>(input.size(), at + 4));
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(s, i, length, c);
  // On 0 `code_point` keeps its old value, so callers must check the length first. For "é", offset
  // 0 returns 2 and offset 1, a continuation byte, returns 0.
  if (c < 0) return 0;
  code_point = static_cast<char32_t>(c);
  return static_cast<size_t>(i) - at;
}

std::string collapse_whitespace(std::string_view input) {
  const icu::UnicodeString source = from_utf8(input);
  icu::UnicodeString out;
  bool pending_blank = false;
  for (int32_t i = 0; i < source.length();) {
    const UChar32 c = source.char32At(i);
    i += U16_LENGTH(c);
    if (is_whitespace(static_cast<char32_t>(c))) {
      // The blank is only noted here and written before the next visible character, so white space
      // at the end is never written, and none is noted while `out` is empty. " a \t b " gives "a
      // b".
      pending_blank = !out.isEmpty();
      continue;
    }
    if (pending_blank) out.append(static_cast<UChar>(u' '));
    pending_blank = false;
    out.append(c);
  }
  return to_utf8(out);
}

namespace {
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string_view utf8_prefix_chars(std::string_view input, size_t max_chars) {
  if (input.size() <= max_chars) return input;  // a character takes at least one byte
  size_t chars = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (is_continuation_byte(input[i])) continue;
    // Cuts at the lead byte of the first character too many, so the continuation bytes of the last
    // one kept are included. "aéb" with a limit of 2 returns the three bytes of "aé". The result
    // is a view into the caller's text.
    if (chars == max_chars) return input.substr(0, i);
    ++chars;
  }
  return input;
}

std::string_view utf8_prefix_bytes(std::string_view input, size_t max_bytes) {
  if (input.size() <= max_bytes) return input;
  // `end` is the first byte left out; if it continues a character, the cut moves back to that
  // character's lead byte. "aé" with a limit of 2 starts inside "é" and gives "a".
  size_t end = max_bytes;
  while (end > 0 && is_continuation_byte(input[end])) --end;
  return input.substr(0, end);
}

}  // namespace glants::util::text
