#pragma once
// Row-class tables: the columns of a table bound to the members of its row
// struct, so the unit of work can read, write and compare rows of any table.
// A table definition is built once and read by every thread afterwards.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/storage/value.h"

namespace glants::storage {

enum class ColumnType { integer, varchar, floating, text, json, datetime };

struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::integer;
  int length = 0;  // VARCHAR(n)
  bool nullable = true;
  bool primary_key = false;
  bool indexed = false;
  bool unique = false;
  std::string references;  // "table(column)" for a foreign key
};

// Type-erased description of a row-class table. The first column is the
// integer primary key `id`.
class TableBase {
 public:
  virtual ~TableBase() = default;
  std::string name;
  std::vector<ColumnDef> columns;
  // Named unique constraints over several columns.
  std::vector<std::pair<std::string, std::vector<std::string>>> unique_constraints;
  // Created by the schema upgrades instead of the row-class definitions.
  bool created_by_upgrades = false;

  virtual std::shared_ptr<void> make() const = 0;
  virtual ResultRow extract(const void* row) const = 0;
  virtual void assign(void* row, const ResultRow& values) const = 0;
  int index_of(const std::string& column) const;  // -1 when absent
  // The n of a VARCHAR(n) column; 0 for another type or an unknown column.
  int varchar_length(const std::string& column) const;
  std::string column_list() const;                 // "id, name, ..."
};

// The most a TEXT column holds on MySQL, in bytes; SQLite is held to the same.
inline constexpr size_t kTextColumnBytes = 65535;

// Cuts every text value of `values` (a row of `table`) to what its column
// holds: VARCHAR(n) to n characters, TEXT to kTextColumnBytes bytes, never
// inside a UTF-8 sequence, alike on both databases (MySQL would refuse the
// whole row instead). True when a value was cut.
bool fit_to_columns(const TableBase& table, ResultRow& values);

// A row-class table: its columns bound to members of Row.
template <class Row>
class Table : public TableBase {
 public:
  explicit Table(std::string table_name) { name = std::move(table_name); }

  // `member` may be one of a base of Row: row structs derive from the field
  // blocks they share with other records.
  template <class Field, class Owner>
    requires std::is_base_of_v<Owner, Row>
  Table& column(ColumnDef def, Field Owner::*member) {
    columns.push_back(std::move(def));
    getters_.push_back([member](const Row& row, Value& out) { to_value(row.*member, out); });
    setters_.push_back([member](Row& row, const Value& in) { from_value(in, row.*member); });
    return *this;
  }

  // Cuts the row's texts to its columns (fit_to_columns).
  void fit(Row& row) const {
    ResultRow values = extract(&row);
    if (fit_to_columns(*this, values)) assign(&row, values);
  }

  std::shared_ptr<void> make() const override { return std::make_shared<Row>(); }
  ResultRow extract(const void* row) const override {
    ResultRow values(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) getters_[i](*static_cast<const Row*>(row), values[i]);
    return values;
  }
  void assign(void* row, const ResultRow& values) const override {
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) setters_[i](*static_cast<Row*>(row), values[i]);
  }

 private:
  std::vector<std::function<void(const Row&, Value&)>> getters_;
  std::vector<std::function<void(Row&, const Value&)>> setters_;
};

}  // namespace glants::storage
