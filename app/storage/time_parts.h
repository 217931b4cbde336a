#pragma once
// Conversions between the naive DateTime and the broken-down std::tm that the
// C library and the MySQL driver use. Internal to the storage layer.

#include <ctime>

#include "app/storage/value.h"

namespace glants::storage {

inline std::tm to_tm(DateTime value) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(value);
  std::tm out{};
  gmtime_r(&seconds, &out);
  return out;
}

inline DateTime from_tm(const std::tm& value) {
  std::tm copy = value;
  return DateTime(std::chrono::seconds(timegm(&copy)));
}

}  // namespace glants::storage
