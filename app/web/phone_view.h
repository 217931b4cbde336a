#pragma once
// A stored phone as a seller dials it: the display form of the phone-number
// module ("+54 9 341 555-0101") and the form dialled inside Argentina
// ("0341 15-555-0101"), a tel: address that dials from anywhere, the
// line type in words and, for a mobile, the address of a WhatsApp chat. The
// stored phone itself is never changed. Pure functions.

#include <optional>
#include <string>

namespace glants::web {

struct PhoneView {
  std::string display;   // the display form; the stored text when it is no valid number
  std::string national;  // "0341 555-0101" for a valid Argentine number, else ""
  std::string tel_url;   // "tel:+5493415550101"; "" when the text holds no digits
  std::string line;      // "móvil", "fijo", "fijo o móvil" or ""
  std::string whatsapp_url;  // "https://wa.me/5493415550101" for a mobile, else ""
};

// The view of a stored phone; absent for an absent or empty one.
std::optional<PhoneView> phone_view(const std::optional<std::string>& stored);

}  // namespace glants::web
