/*
 * Reads a text through libphonenumber with Argentina as the default region and copies the results
 * into a plain struct, so callers need none of the library's types. Parsing and validity are
 * separate steps: a text that parses yields a result even when the number is not valid. The
 * yes-or-no check builds on the same parse.
 */
#include "app/util/phone_numbers.h"

#include <phonenumbers/phonenumberutil.h>

namespace glants::util::phone_numbers {
namespace {

namespace pn = i18n::phonenumbers;

// Invalid numbers have the library type UNKNOWN and end up as unknown too.
LineType line_type_of(pn::PhoneNumberUtil::PhoneNumberType type) {
  using T = pn::PhoneNumberUtil;
  switch (type) {
    case T::FIXED_LINE: return LineType::fixed_line;
    case T::MOBILE: return LineType::mobile;
    case T::FIXED_LINE_OR_MOBILE: return LineType::fixed_line_or_mobile;
    case T::TOLL_FREE: return LineType::toll_free;
    case T::PREMIUM_RATE: return LineType::premium_rate;
    case T::SHARED_COST: return LineType::shared_cost;
    case T::VOIP: return LineType::voip;
    case T::PERSONAL_NUMBER: return LineType::personal_number;
    case T::PAGER: return LineType::pager;
    case T::UAN: return LineType::uan;
    case T::VOICEMAIL: return LineType::voicemail;
    case T::UNKNOWN: return LineType::unknown;
  }
  return LineType::unknown;
}

}  // namespace

std::optional<PhoneNumber> parse_ar_number(std::string_view text, bool with_national) {
  // The library's own lookups are built once and read-only afterwards.
  const pn::PhoneNumberUtil& util = *pn::PhoneNumberUtil::GetInstance();
  pn::PhoneNumber number;
  // The region applies only to texts without an international prefix, so a foreign number parses
  // as well.
  if (util.Parse(std::string(text), "AR", &number) != pn::PhoneNumberUtil::NO_PARSING_ERROR) return std::nullopt;
  PhoneNumber out;
  out.possible = util.IsPossibleNumber(number);
  out.valid = util.IsValidNumber(number);
  out.argentine = number.country_code() == 54;
  out.line_type = line_type_of(util.GetNumberType(number));
  util.Format(number, pn::PhoneNumberUtil::INTERNATIONAL, &out.international);
  if (with_national && out.valid) util.Format(number, pn::PhoneNumberUtil::NATIONAL, &out.national);
  std::string e164;
  util.Format(number, pn::PhoneNumberUtil::E164, &e164);
  // Drops the plus sign: "+5493515551234" becomes "5493515551234".
  out.e164_digits = e164.rfind('+', 0) == 0 ? e164.substr(1) : e164;
  return out;
}

bool is_valid_ar_number(std::string_view text) {
  std::optional<PhoneNumber> number = parse_ar_number(text);
  // Valid alone means valid in the number's own country, so the country is tested too.
  return number && number->valid && number->argentine;
}

}  // namespace glants::util::phone_numbers
