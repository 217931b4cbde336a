/*
 * Judges a phone by one parse of the text as written, then maps the parser's line type to the
 * stored word.
 */
#include "app/services/phone_verdict.h"

#include "app/util/ascii.h"
#include "app/util/phone_numbers.h"

namespace glants::services {

std::optional<PhoneVerdict> judge_argentine_phone(std::string_view written) {
  if (util::ascii_trim(written).empty()) return std::nullopt;
  using util::phone_numbers::LineType;
  std::optional<util::phone_numbers::PhoneNumber> number = util::phone_numbers::parse_ar_number(written);
  if (!number || !number->valid || !number->argentine) return PhoneVerdict{"otro", 0};
  switch (number->line_type) {
    case LineType::mobile: return PhoneVerdict{"movil", 1};
    case LineType::fixed_line: return PhoneVerdict{"fijo", 1};
    // Valid but neither plain mobile nor plain fixed, so the flag stays 1.
    default: return PhoneVerdict{"otro", 1};
  }
}

}  // namespace glants::services
