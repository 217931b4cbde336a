#include "app/web/phone_view.h"

#include "app/util/phone_numbers.h"

namespace glants::web {
namespace {

using util::phone_numbers::LineType;
using util::phone_numbers::PhoneNumber;

// The stored phone carries the country code ("54…"); a national form is read too.
std::optional<PhoneNumber> valid_number(const std::string& digits) {
  if (auto international = util::phone_numbers::parse_ar_number("+" + digits, true);
      international && international->valid) {
    return international;
  }
  // No Argentine area code starts with 5: digits starting "54" that fail as international fail as national too.
  if (digits.rfind("54", 0) == 0) return std::nullopt;
  if (auto national = util::phone_numbers::parse_ar_number(digits, true); national && national->valid) return national;
  return std::nullopt;
}

}  // namespace

std::optional<PhoneView> phone_view(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  std::string digits;
  for (char c : *stored) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  PhoneView view;
  view.display = *stored;
  if (!digits.empty()) view.tel_url = "tel:" + digits;
  auto number = digits.size() >= 6 ? valid_number(digits) : std::nullopt;
  if (!number) return view;
  view.display = number->international;
  if (number->argentine) view.national = number->national;
  view.tel_url = "tel:+" + number->e164_digits;
  if (number->line_type == LineType::mobile) {
    view.line = "móvil";
    view.whatsapp_url = "https://wa.me/" + number->e164_digits;
  } else if (number->line_type == LineType::fixed_line) {
    view.line = "fijo";
  } else if (number->line_type == LineType::fixed_line_or_mobile) {
    view.line = "fijo o móvil";
  }
  return view;
}

}  // namespace glants::web
