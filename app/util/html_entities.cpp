#include "app/util/html_entities.h"

#include <array>
#include <cstdint>

namespace glants::util {
namespace {

struct Named {
  std::string_view name;  // without "&" and ";"
  std::string_view text;
  bool legacy = false;  // also recognised without the ";"
};

// The references whose character can belong to an address, a phone or the
// blanks around them; other names are left alone.
constexpr std::array<Named, 14> kNamed = {{
    {"commat", "@"},
    {"period", "."},
    {"lowbar", "_"},
    {"UnderBar", "_"},
    {"plus", "+"},
    {"percnt", "%"},
    {"hyphen", "\xE2\x80\x90"},
    {"dash", "\xE2\x80\x90"},
    {"lpar", "("},
    {"rpar", ")"},
    {"amp", "&", true},
    {"nbsp", "\xC2\xA0", true},
    {"lt", "<", true},
    {"gt", ">", true},
}};

// windows-1252 meanings of the numbers 0x80 to 0x9F (0 where none).
constexpr std::array<char32_t, 32> kWindows1252 = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int digit_value(char c, int radix) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < radix ? value : -1;
}

// A numeric reference at `at` ("&#"): its length, or 0 when there is none.
size_t numeric_reference(std::string_view html, size_t at, std::string& out) {
  size_t i = at + 2;
  int radix = 10;
  if (i < html.size() && (html[i] == 'x' || html[i] == 'X')) {
    radix = 16;
    ++i;
  }
  size_t digits_start = i;
  uint32_t value = 0;
  while (i < html.size() && digit_value(html[i], radix) >= 0) {
    value = value * static_cast<uint32_t>(radix) + static_cast<uint32_t>(digit_value(html[i], radix));
    if (value > 0x10FFFF) value = 0x110000;  // stays out of range, never overflows
    ++i;
  }
  if (i == digits_start) return 0;
  if (i < html.size() && html[i] == ';') ++i;
  char32_t cp = value;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp >= 0x80 && cp <= 0x9F) cp = kWindows1252[cp - 0x80];
  append_utf8(cp, out);
  return i - at;
}

size_t named_reference(std::string_view html, size_t at, std::string& out) {
  std::string_view rest = html.substr(at + 1);
  for (const Named& named : kNamed) {
    if (rest.substr(0, named.name.size()) != named.name) continue;
    bool semicolon = rest.size() > named.name.size() && rest[named.name.size()] == ';';
    if (!semicolon && !named.legacy) continue;
    out.append(named.text);
    return 1 + named.name.size() + (semicolon ? 1 : 0);
  }
  return 0;
}

}  // namespace

std::string decode_character_references(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    size_t amp = html.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(html.substr(i));
      break;
    }
    out.append(html.substr(i, amp - i));
    size_t used = amp + 1 < html.size() && html[amp + 1] == '#' ? numeric_reference(html, amp, out)
                                                                : named_reference(html, amp, out);
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

}  // namespace glants::util
