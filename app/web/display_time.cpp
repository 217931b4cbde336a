#include "app/web/display_time.h"

#include <ctime>

namespace glants::web {
namespace {

std::string written(const std::tm& when) {
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%d/%m/%Y %H:%M", &when);
  return buffer;
}

}  // namespace

std::string display_utc(const std::optional<storage::DateTime>& stamp) {
  if (!stamp) return "";
  std::time_t seconds = static_cast<std::time_t>(stamp->time_since_epoch().count());
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return "";
  return written(local);
}

std::string display_local(const std::optional<storage::DateTime>& stamp) {
  if (!stamp) return "";
  std::time_t seconds = static_cast<std::time_t>(stamp->time_since_epoch().count());
  std::tm naive{};
  // A naive wall-clock stamp is held as if it were UTC: read it back without a shift.
  if (!gmtime_r(&seconds, &naive)) return "";
  return written(naive);
}

}  // namespace glants::web
