#include "app/storage/mysql_connection.h"

#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <deque>
#include <sstream>

#include "app/storage/driver_errors.h"
#include "app/storage/mysql_text_query.h"
#include "app/storage/soci_session.h"
#include "app/storage/time_parts.h"
#include "app/util/url.h"

namespace glants::storage {
namespace {

// Turns "?" placeholders into SOCI's ":pN", leaving quoted text alone.
std::string convert_placeholders(const std::string& sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  char quote = 0;
  int index = 0;
  for (char c : sql) {
    if (quote) {
      out.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      out += ":p" + std::to_string(++index);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps the bound values alive while a statement runs.
struct Binder {
  std::deque<long long> integers;
  std::deque<double> doubles;
  std::deque<std::string> texts;
  std::deque<std::tm> times;
  std::deque<soci::indicator> indicators;

  void bind(soci::details::prepare_temp_type& statement, const Params& params) {
    for (const Value& value : params) {
      if (std::holds_alternative<std::monostate>(value)) {
        texts.emplace_back();
        indicators.push_back(soci::i_null);
        statement, soci::use(texts.back(), indicators.back());
      } else if (auto* integer = std::get_if<long long>(&value)) {
        integers.push_back(*integer);
        statement, soci::use(integers.back());
      } else if (auto* real = std::get_if<double>(&value)) {
        doubles.push_back(*real);
        statement, soci::use(doubles.back());
      } else if (auto* text = std::get_if<std::string>(&value)) {
        texts.push_back(*text);
        statement, soci::use(texts.back());
      } else if (auto* time = std::get_if<DateTime>(&value)) {
        times.push_back(to_tm(*time));
        statement, soci::use(times.back());
      }
    }
  }
};

Value read_column(const soci::row& row, std::size_t index) {
  if (row.get_indicator(index) == soci::i_null) return std::monostate{};
  switch (row.get_properties(index).get_data_type()) {
    case soci::dt_integer:
      return static_cast<long long>(row.get<int>(index));
    case soci::dt_long_long:
      return static_cast<long long>(row.get<long long>(index));
    case soci::dt_unsigned_long_long:
      return static_cast<long long>(row.get<unsigned long long>(index));
    case soci::dt_double:
      return row.get<double>(index);
    case soci::dt_date:
      return from_tm(row.get<std::tm>(index));
    default:
      return row.get<std::string>(index);
  }
}

class MysqlConnection : public Connection {
 public:
  explicit MysqlConnection(const std::string& connect_string) {
    try {
      session_.open(soci::mysql, connect_string);
      session_ << "SET NAMES utf8mb4";
      session_ << "SET time_zone = '+00:00'";
      // The server's name comes with the handshake: no round trip.
      auto* backend = static_cast<soci::mysql_session_backend*>(session_.get_backend());
      const char* server = backend ? mysql_get_server_info(backend->conn_) : nullptr;
      mariadb_ = server && std::string(server).find("MariaDB") != std::string::npos;
    } catch (...) {
      rethrow_as_database_error();
    }
  }

  std::vector<ResultRow> query(const std::string& sql, const Params& params) override {
    std::vector<ResultRow> rows;
    try {
      soci::row row;
      Binder binder;
      soci::details::prepare_temp_type prepared = (session_.prepare << convert_placeholders(sql));
      prepared, soci::into(row);
      binder.bind(prepared, params);
      soci::statement statement(prepared);
      if (!statement.execute(true)) return rows;
      do {
        ResultRow values(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) values[i] = read_column(row, i);
        rows.push_back(std::move(values));
      } while (statement.fetch());
    } catch (...) {
      rethrow_as_database_error();
    }
    return rows;
  }

  long long execute(const std::string& sql, const Params& params) override {
    track_transaction(sql);
    try {
      Binder binder;
      soci::details::prepare_temp_type prepared = (session_.prepare << convert_placeholders(sql));
      binder.bind(prepared, params);
      soci::statement statement(prepared);
      statement.execute(true);
      return statement.get_affected_rows();
    } catch (...) {
      rethrow_as_database_error();
    }
  }

  long long last_insert_id() override {
    // The client library keeps the id of the last insert: no round trip.
    long long id = 0;
    try {
      if (session_.get_last_insert_id("", id) && id > 0) return id;
    } catch (...) {
      rethrow_as_database_error();
    }
    throw DatabaseError("no se obtuvo el id insertado", ErrorKind::other);
  }

  bool reset() override {
    bool usable = !open_transaction_ || run_quietly(session_, "ROLLBACK");
    open_transaction_ = false;
    return usable;
  }

  bool ping() override { return run_quietly(session_, "SELECT 1"); }

  // MariaDB runs a compound statement sent as one: the transaction it opens stays open after it.
  std::optional<std::vector<ResultRow>> begin_with(const std::string& statement, const Params& params,
                                                   const std::string& query, const Params& query_params) override {
    if (!mariadb_) return std::nullopt;
    open_transaction_ = true;
    Params all = params;
    all.insert(all.end(), query_params.begin(), query_params.end());
    return run_compound("BEGIN NOT ATOMIC START TRANSACTION; " + statement + "; " + (query.empty() ? "" : query + "; ") +
                            "END",
                        all);
  }

  // One compound statement: the ids asked for are kept in its own variables
  // and come back as its one row, read after the COMMIT, so that they arrive
  // only when everything was written.
  std::optional<std::vector<long long>> run_writes(const std::vector<Write>& writes, bool begin,
                                                   bool commit) override {
    if (!mariadb_) return std::nullopt;
    std::string declarations, body = begin ? "START TRANSACTION; " : "", ids;
    Params params;
    for (size_t i = 0; i < writes.size(); ++i) {
      body += writes[i].sql + "; ";
      params.insert(params.end(), writes[i].params.begin(), writes[i].params.end());
      if (!writes[i].wants_id) continue;
      std::string name = "glants_id_" + std::to_string(i);
      declarations += "DECLARE " + name + " BIGINT DEFAULT 0; ";
      body += "SET " + name + " = LAST_INSERT_ID(); ";
      ids += (ids.empty() ? "" : ", ") + name;
    }
    if (commit) body += "COMMIT; ";
    std::string sql = "BEGIN NOT ATOMIC " + declarations + body + (ids.empty() ? "" : "SELECT " + ids + "; ") + "END";
    if (begin) open_transaction_ = true;
    std::vector<long long> assigned(writes.size(), 0);
    std::vector<ResultRow> rows = run_compound(sql, params);
    if (!ids.empty()) {
      if (rows.size() != 1) throw DatabaseError("no se obtuvieron los ids insertados", ErrorKind::other);
      size_t column = 0;
      for (size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].wants_id) assigned[i] = as_integer(rows.front().at(column++)).value_or(0);
      }
    }
    open_transaction_ = !commit;
    return assigned;
  }

 private:
  // The compound statements of every stored result go past SOCI (mysql_text_query.h).
  std::vector<ResultRow> run_compound(const std::string& sql, const Params& params) {
    MYSQL* handle = static_cast<soci::mysql_session_backend*>(session_.get_backend())->conn_;
    return run_text_query(handle, with_literals(handle, sql, params));
  }

  // Follows explicit transactions so a connection is never pooled inside one.
  void track_transaction(const std::string& sql) {
    if (sql.rfind("BEGIN", 0) == 0 || sql.rfind("START TRANSACTION", 0) == 0) open_transaction_ = true;
    else if (sql.rfind("COMMIT", 0) == 0 || sql.rfind("ROLLBACK", 0) == 0) open_transaction_ = false;
  }

  soci::session session_;
  bool open_transaction_ = false;
  bool mariadb_ = false;
};

std::string quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace

std::string mysql_connect_string(const std::string& url) {
  auto parts = util::parse_url(url);
  if (!parts) throw DatabaseError("direccion de base de datos invalida", ErrorKind::other);
  // user:password come form-encoded inside the URL's authority.
  std::string authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find('/'));
  std::string user_info = authority.find('@') != std::string::npos ? authority.substr(0, authority.rfind('@')) : "";
  std::string user = user_info.substr(0, user_info.find(':'));
  std::string password = user_info.find(':') != std::string::npos ? user_info.substr(user_info.find(':') + 1) : "";
  std::string database = parts->path.size() > 1 ? parts->path.substr(1) : "";
  std::ostringstream connect;
  connect << "host=" << quote(parts->host) << " port=" << (parts->port.empty() ? "3306" : parts->port)
          << " dbname=" << quote(util::percent_decode(database)) << " user=" << quote(util::percent_decode(user, true))
          << " password=" << quote(util::percent_decode(password, true)) << " charset=utf8mb4"
          << " connect_timeout=10";
  return connect.str();
}

std::unique_ptr<Connection> open_mysql_connection(const std::string& connect_string) {
  return std::make_unique<MysqlConnection>(connect_string);
}

}  // namespace glants::storage
