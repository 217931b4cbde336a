#pragma once
// How often a saved company search runs by itself. The column `frecuencia` of
// glants_empresas_busquedas stays text; an empty text counts as manual.

#include <optional>
#include <string_view>

namespace glants::models::enums {

enum class ScheduleFrequency { manual, daily, weekly };

// The stored word ("manual", "daily", "weekly").
constexpr std::string_view to_text(ScheduleFrequency frequency) {
  switch (frequency) {
    case ScheduleFrequency::manual: return "manual";
    case ScheduleFrequency::daily: return "daily";
    case ScheduleFrequency::weekly: return "weekly";
  }
  return "manual";
}

// The frequency a stored word names: an empty word is manual; any other
// unknown word is absent (the search then has no schedule).
constexpr std::optional<ScheduleFrequency> parse_schedule_frequency(std::string_view text) {
  if (text.empty()) return ScheduleFrequency::manual;
  for (ScheduleFrequency frequency :
       {ScheduleFrequency::manual, ScheduleFrequency::daily, ScheduleFrequency::weekly}) {
    if (to_text(frequency) == text) return frequency;
  }
  return std::nullopt;
}

// The frequency of a stored `frecuencia`: trimmed and lower-cased first, then
// as parse_schedule_frequency.
std::optional<ScheduleFrequency> schedule_frequency_of(std::string_view stored);

// A frequency that computes a next run by itself.
constexpr bool is_scheduled(ScheduleFrequency frequency) { return frequency != ScheduleFrequency::manual; }

}  // namespace glants::models::enums
