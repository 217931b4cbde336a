#pragma once
// Argentine telephone numbers as libphonenumber reads them: whether a text is
// a real number of the country, its line type and its display form. Only for
// judging and showing numbers: the stored phone and identity keys keep their
// own digit rules (normalization). Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace glants::util::phone_numbers {

enum class LineType {
  fixed_line,
  mobile,
  fixed_line_or_mobile,  // the numbering plan does not tell them apart
  toll_free,
  premium_rate,
  shared_cost,
  voip,
  personal_number,
  pager,
  uan,
  voicemail,
  unknown,
};

// What libphonenumber makes of a text read with Argentina as the default region.
struct PhoneNumber {
  bool possible = false;   // the length fits a number of its country
  bool valid = false;      // a number of its country's numbering plan (area codes and ranges)
  bool argentine = false;  // its country code is Argentina's (54)
  LineType line_type = LineType::unknown;
  std::string international;  // display form, for example "+54 9 351 555-1234"
  std::string national;       // as dialled inside the country ("0351 15-555-1234"); only when asked for and valid
  std::string e164_digits;    // digits of the E.164 form, for example "5493515551234"
};

// Parses `text` (a national form such as "0351 15 555-1234", or an
// international one starting with "+" or "00"). Absent when it cannot be read
// as a phone number at all (no digits, too long, letters...).
// `with_national` adds the national form of a valid number (a few µs more, so
// only the pages that show it ask for it).
std::optional<PhoneNumber> parse_ar_number(std::string_view text, bool with_national = false);

// True when `text` parses and is a valid number of Argentina.
bool is_valid_ar_number(std::string_view text);

}  // namespace glants::util::phone_numbers
