#include "app/storage/inspection.h"

namespace glants::db {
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

}  // namespace glants::db
