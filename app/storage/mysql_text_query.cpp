#include "app/storage/mysql_text_query.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/storage/driver_errors.h"

namespace glants::storage {
namespace {

void append_literal(MYSQL* handle, std::string& out, const Value& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    out += "NULL";
  } else if (auto* integer = std::get_if<long long>(&value)) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, *integer).ptr;
    out.append(buffer, end);
  } else if (auto* real = std::get_if<double>(&value)) {
    if (!std::isfinite(*real)) throw DatabaseError("MySQL no guarda infinitos ni NaN", ErrorKind::other);
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%.20g", *real);
    out.append(buffer, static_cast<size_t>(length));
  } else if (auto* text = std::get_if<std::string>(&value)) {
    size_t start = out.size();
    out.resize(start + 2 * text->size() + 3);
    out[start] = '\'';
    unsigned long written = mysql_real_escape_string(handle, out.data() + start + 1, text->data(), text->size());
    out[start + 1 + written] = '\'';
    out.resize(start + written + 2);
  } else if (auto* time = std::get_if<DateTime>(&value)) {
    out += "'" + format_datetime(*time) + "'";
  }
}

// The same types as the SOCI driver gives the rest of the storage layer.
Value read_value(const MYSQL_FIELD& field, const char* data, unsigned long length) {
  if (!data) return std::monostate{};
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (field.flags & UNSIGNED_FLAG) ? static_cast<long long>(std::strtoull(data, nullptr, 10))
                                           : std::strtoll(data, nullptr, 10);
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return std::strtod(data, nullptr);
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE:
      if (auto time = parse_datetime(std::string(data, length))) return *time;  // fractions dropped, as SOCI does
      return std::string(data, length);
    default:
      return std::string(data, length);
  }
}

[[noreturn]] void fail(MYSQL* handle) { throw mysql_error(mysql_errno(handle), ::mysql_error(handle)); }

std::vector<ResultRow> rows_of(MYSQL_RES* result) {
  std::vector<ResultRow> rows;
  unsigned columns = mysql_num_fields(result);
  MYSQL_FIELD* fields = mysql_fetch_fields(result);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    unsigned long* lengths = mysql_fetch_lengths(result);
    ResultRow values(columns);
    for (unsigned i = 0; i < columns; ++i) values[i] = read_value(fields[i], row[i], lengths[i]);
    rows.push_back(std::move(values));
  }
  return rows;
}

}  // namespace

std::string with_literals(MYSQL* handle, const std::string& sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + 32 * params.size());
  size_t next = 0;
  char quote = 0;
  size_t chunk = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?') {
      if (next == params.size()) throw DatabaseError("faltan parametros para la sentencia", ErrorKind::other);
      out.append(sql, chunk, i - chunk);
      append_literal(handle, out, params[next++]);
      chunk = i + 1;
    }
  }
  if (next != params.size()) throw DatabaseError("sobran parametros para la sentencia", ErrorKind::other);
  out.append(sql, chunk, std::string::npos);
  return out;
}

std::vector<ResultRow> run_text_query(MYSQL* handle, const std::string& sql) {
  if (mysql_real_query(handle, sql.data(), sql.size()) != 0) fail(handle);
  std::vector<ResultRow> rows;
  bool first = true;
  for (;;) {
    MYSQL_RES* result = mysql_store_result(handle);
    if (!result && mysql_field_count(handle) != 0) fail(handle);
    if (result) {
      if (first) {
        try {
          rows = rows_of(result);
        } catch (...) {
          mysql_free_result(result);
          throw;
        }
        first = false;
      }
      mysql_free_result(result);
    }
    int status = mysql_next_result(handle);
    if (status < 0) break;
    if (status > 0) fail(handle);
  }
  return rows;
}

}  // namespace glants::storage
