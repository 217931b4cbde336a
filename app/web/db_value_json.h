#pragma once
// A stored value as a JSON scalar for the pages' data: numbers and text as
// they are, a time as "YYYY-MM-DD HH:MM:SS", NULL as null. `Json` is
// nlohmann::json or nlohmann::ordered_json, as the caller builds.

#include <nlohmann/json.hpp>
#include <variant>

#include "app/storage/value.h"

namespace glants::web {

template <class Json>
Json db_value_json(const storage::Value& value) {
  if (auto number = std::get_if<long long>(&value)) return *number;
  if (auto real = std::get_if<double>(&value)) return *real;
  if (auto text = std::get_if<std::string>(&value)) return *text;
  if (auto stamp = std::get_if<storage::DateTime>(&value)) return storage::format_datetime(*stamp);
  return nullptr;
}

}  // namespace glants::web
