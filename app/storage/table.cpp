/*
 * Finds columns by exact name and lists them in definition order, which is also the order of the
 * values in extract() and assign().
 */
#include "app/storage/table.h"

namespace glants::db {

int TableBase::index_of(const std::string& column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

std::string TableBase::column_list() const {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += column.name;
  }
  return out;
}

}  // namespace glants::db
