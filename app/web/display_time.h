#pragma once
// The one way the pages write a date and time: "19/12/2026 00:43", on the
// local clock of the machine the program runs on. Pure functions.

#include <optional>
#include <string>

#include "app/storage/value.h"

namespace glants::web {

// A stamp stored in UTC (creation and update times, scan events), on the local clock; "" when absent.
std::string display_utc(const std::optional<storage::DateTime>& stamp);

// A stamp stored as local wall-clock time (the schedules of company searches); "" when absent.
std::string display_local(const std::optional<storage::DateTime>& stamp);

}  // namespace glants::web
