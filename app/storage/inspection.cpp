#include "app/storage/inspection.h"

namespace glants::storage {
namespace {

std::vector<std::string> first_column(const std::vector<ResultRow>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(as_text(row.at(0)).value_or(""));
  return names;
}

}  // namespace

std::vector<std::string> table_names(UnitOfWork& uow) {
  const char* sql = uow.dialect() == Dialect::sqlite
                        ? "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"
                        : "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                          "ORDER BY TABLE_NAME";
  return first_column(uow.query(sql));
}

std::vector<std::string> column_names(UnitOfWork& uow, const std::string& table) {
  if (uow.dialect() == Dialect::sqlite) return first_column(uow.query("SELECT name FROM pragma_table_info(?)", {table}));
  return first_column(uow.query("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                                "DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                                {table}));
}

std::vector<std::string> trigger_names(UnitOfWork& uow, const std::string& table) {
  if (uow.dialect() == Dialect::sqlite) {
    return first_column(
        uow.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ? ORDER BY name", {table}));
  }
  return first_column(uow.query("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                                "DATABASE() AND EVENT_OBJECT_TABLE = ? ORDER BY TRIGGER_NAME",
                                {table}));
}

std::string mysql_text_column_type(UnitOfWork& uow, const std::string& table, const std::string& column) {
  auto rows = uow.query("SELECT COLUMN_TYPE, CHARACTER_SET_NAME, COLLATION_NAME FROM information_schema.COLUMNS "
                        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?",
                        {table, column});
  if (rows.empty()) throw DatabaseError(table + " has no column " + column, ErrorKind::other);
  return as_text(rows[0][0]).value_or("varchar(255)") + " CHARACTER SET " + as_text(rows[0][1]).value_or("utf8mb4") +
         " COLLATE " + as_text(rows[0][2]).value_or("utf8mb4_unicode_ci");
}

}  // namespace glants::storage
