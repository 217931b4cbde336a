/*
 * Finds columns by name and trims a row's texts to their column limits; values carry no names, so
 * each belongs to the column at its own index.
 */
#include "app/storage/table.h"

#include "app/util/text.h"

namespace glants::storage {

int TableBase::index_of(const std::string& column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

int TableBase::varchar_length(const std::string& column) const {
  int index = index_of(column);
  // The sign test must come first: -1 cast to size_t would index far past the end.
  if (index < 0 || columns[static_cast<size_t>(index)].type != ColumnType::varchar) return 0;
  return columns[static_cast<size_t>(index)].length;
}

std::string TableBase::column_list() const {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += column.name;
  }
  return out;
}

bool fit_to_columns(const TableBase& table, ResultRow& values) {
  bool cut = false;
  for (size_t i = 0; i < table.columns.size() && i < values.size(); ++i) {
    auto* value = std::get_if<std::string>(&values[i]);
    if (!value) continue;
    const ColumnDef& column = table.columns[i];
    std::string_view kept;
    // A varchar with length 0 falls through to the last branch and stays uncut.
    if (column.type == ColumnType::varchar && column.length > 0) {
      kept = util::text::utf8_prefix_chars(*value, static_cast<size_t>(column.length));
    } else if (column.type == ColumnType::text) {
      kept = util::text::utf8_prefix_bytes(*value, kTextColumnBytes);
    } else {
      continue;
    }
    // `kept` is a prefix, so comparing byte sizes is enough: "añbc" (5 bytes) in VARCHAR(3) keeps
    // "añb" (4 bytes) and is shortened.
    if (kept.size() == value->size()) continue;
    value->resize(kept.size());
    cut = true;
  }
  return cut;
}

}  // namespace glants::storage
