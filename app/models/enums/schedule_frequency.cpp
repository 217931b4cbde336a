#include "app/models/enums/schedule_frequency.h"

#include <string>

#include "app/util/text.h"

namespace glants::models::enums {

// An empty or all-blank text ends up as manual, so " Weekly " gives weekly and "   " gives manual.
std::optional<ScheduleFrequency> schedule_frequency_of(std::string_view stored) {
  return parse_schedule_frequency(util::text::to_lower(util::text::trim_whitespace(std::string(stored))));
}

}  // namespace glants::models::enums
