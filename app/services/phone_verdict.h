#pragma once
// The verdict on a phone as an Argentine number: its line type ("movil",
// "fijo", "otro") and whether it is a valid number of Argentina, read by
// libphonenumber from the phone as its source wrote it (the stored forms drop
// the "9" and "15" that mark a mobile). Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace glants::services {

struct PhoneVerdict {
  std::string type;  // "movil", "fijo" or "otro"
  int valid = 0;     // 1 for a valid number of Argentina, else 0
};

// Absent for an empty text. A text that is no number of Argentina's numbering
// plan (another country's number included) is {"otro", 0}.
std::optional<PhoneVerdict> judge_argentine_phone(std::string_view written);

}  // namespace glants::services
