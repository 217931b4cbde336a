#include "app/models/lead_tally.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/config/logging.h"
#include "app/storage/errors.h"
#include "app/storage/inspection.h"
#include "app/storage/retry.h"
#include "app/storage/transaction.h"
#include "app/util/clock.h"

namespace glants::lead_tally {
namespace {

using db::Dialect;

// Rows per MySQL connection slot: concurrent writers mostly touch rows of their own.
constexpr int kSlots = 16;

// A counted value of a lead, as an expression over the row `row` ("NEW.", "OLD." or "").
struct Dimension {
  const char* name;
  const char* text_source;  // a text column copied as it is (NULL as ''), or null for a 0/1 flag
  std::string (*flag)(const std::string& row, Dialect dialect);
};

// `column = 'word'` byte for byte (MySQL's collations would fold case and accents).
std::string is_word(const std::string& column, const char* word, Dialect dialect) {
  std::string equals = column + " = '" + word + "'";
  return dialect == Dialect::mysql ? "(" + equals + " AND BINARY " + equals + ")" : equals;
}
std::string filled(const std::string& column) { return column + " IS NOT NULL AND " + column + " <> ''"; }
std::string when(const std::string& condition) { return "CASE WHEN " + condition + " THEN 1 ELSE 0 END"; }

// The same conditions as the leads index's filters and counts (jobs::lead_condition, lead_metrics).
const Dimension kDimensions[] = {
    {"city", "city", nullptr},
    {"city_missing", nullptr, [](const std::string& r, Dialect) { return when(r + "city IS NULL"); }},
    {"category_group", "category_group", nullptr},
    {"category_missing", nullptr, [](const std::string& r, Dialect) { return when(r + "category_group IS NULL"); }},
    {"review_status", "review_status", nullptr},
    {"historical", nullptr,
     [](const std::string& r, Dialect d) { return when(is_word(r + "duplicate_scope", "historical", d)); }},
    {"with_phone", nullptr, [](const std::string& r, Dialect) { return when(filled(r + "normalized_phone")); }},
    {"with_email", nullptr, [](const std::string& r, Dialect) { return when(filled(r + "email")); }},
    {"verified_email", nullptr,
     [](const std::string& r, Dialect d) {
       return when(filled(r + "email") + " AND " + is_word(r + "email_status", "valido", d));
     }},
    {"mobile", nullptr,
     [](const std::string& r, Dialect d) {
       return when(filled(r + "normalized_phone") + " AND " + is_word(r + "phone_type", "movil", d) + " AND " + r +
                   "phone_valid = 1");
     }},
};

// The lead columns the dimensions read: a change of any other column leaves the tally alone.
const char* const kReadColumns[] = {"city",          "category_group", "review_status", "duplicate_scope",
                                    "normalized_phone", "email",       "email_status",  "phone_type",
                                    "phone_valid"};

std::string value_of(const Dimension& dimension, const std::string& row, Dialect dialect) {
  if (dimension.text_source) return "COALESCE(" + row + dimension.text_source + ", '')";
  return dimension.flag(row, dialect);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

std::vector<std::string> values_of(const std::string& row, Dialect dialect) {
  std::vector<std::string> values;
  for (const Dimension& dimension : kDimensions) values.push_back(value_of(dimension, row, dialect));
  return values;
}

std::string dimension_names() {
  std::vector<std::string> names;
  for (const Dimension& dimension : kDimensions) names.emplace_back(dimension.name);
  return joined(names);
}

// MySQL: the row's values as bytes (texts in hexadecimal), for the key and for comparing two rows.
std::string mysql_bytes(const std::string& row) {
  std::vector<std::string> parts;
  for (const Dimension& dimension : kDimensions) {
    std::string value = value_of(dimension, row, Dialect::mysql);
    parts.push_back(dimension.text_source ? "HEX(" + value + ")" : value);
  }
  return "CAST(CONCAT_WS(',', " + joined(parts) + ") AS BINARY)";
}

std::string mysql_key(const std::string& row, const std::string& slot) {
  return "UNHEX(SHA2(CONCAT_WS(',', " + slot + ", " + mysql_bytes(row) + "), 256))";
}

// Adds `sign` (+1 or -1) leads to the tally row of the lead `row` ("NEW." or "OLD.").
std::string add_statement(const std::string& row, const char* sign, Dialect dialect) {
  std::string into = std::string("INSERT INTO ") + kTable + " (";
  if (dialect == Dialect::mysql) {
    return into + "tally_key, " + dimension_names() + ", leads) VALUES (" +
           mysql_key(row, "CONNECTION_ID() % " + std::to_string(kSlots)) + ", " + joined(values_of(row, dialect)) +
           ", " + sign + "1) ON DUPLICATE KEY UPDATE leads = leads " + sign + " 1";
  }
  return into + dimension_names() + ", leads) VALUES (" + joined(values_of(row, dialect)) + ", " + sign +
         "1) ON CONFLICT DO UPDATE SET leads = leads " + sign + " 1";
}

struct Trigger {
  const char* name;
  const char* event;
};
const Trigger kTriggers[] = {
    {"glants_tally_insert", "INSERT"}, {"glants_tally_update", "UPDATE"}, {"glants_tally_delete", "DELETE"}};

std::string trigger_statement(const Trigger& trigger, Dialect dialect) {
  std::string event = trigger.event;
  bool mysql = dialect == Dialect::mysql;
  std::string head =
      std::string("CREATE TRIGGER ") + (mysql ? "" : "IF NOT EXISTS ") + trigger.name + " AFTER " + event;
  if (event != "UPDATE") {
    std::string add = event == "INSERT" ? add_statement("NEW.", "+", dialect) : add_statement("OLD.", "-", dialect);
    return head + " ON glants" + (mysql ? " FOR EACH ROW " + add : " BEGIN " + add + "; END");
  }
  // A change moves the lead from its old row to its new one, when any counted value differs.
  std::string moves = add_statement("OLD.", "-", dialect) + "; " + add_statement("NEW.", "+", dialect) + ";";
  if (mysql) {
    return head + " ON glants FOR EACH ROW BEGIN IF " + mysql_bytes("OLD.") + " <> " + mysql_bytes("NEW.") +
           " THEN " + moves + " END IF; END";
  }
  std::vector<std::string> columns(std::begin(kReadColumns), std::end(kReadColumns));
  std::string any_changed;
  for (const auto& column : columns) {
    any_changed += (any_changed.empty() ? "NEW." : " OR NEW.") + column + " IS NOT OLD." + column;
  }
  return head + " OF " + joined(columns) + " ON glants WHEN " + any_changed + " BEGIN " + moves + " END";
}

std::string sqlite_table() {
  std::string columns;
  for (const Dimension& dimension : kDimensions) {
    columns += std::string(dimension.name) + (dimension.text_source ? " TEXT NOT NULL, " : " INTEGER NOT NULL, ");
  }
  return std::string("CREATE TABLE IF NOT EXISTS ") + kTable + " (" + columns +
         "leads INTEGER NOT NULL, PRIMARY KEY (" +
         dimension_names() + ")) WITHOUT ROWID";
}

// MySQL: the text columns take the type and collation of the leads' own columns.
std::string mysql_table(db::UnitOfWork& uow) {
  std::string columns = "tally_key BINARY(32) NOT NULL PRIMARY KEY";
  for (const Dimension& dimension : kDimensions) {
    std::string type = "TINYINT NOT NULL";
    if (dimension.text_source) type = db::mysql_text_column_type(uow, "glants", dimension.text_source) + " NOT NULL";
    columns += ", " + std::string(dimension.name) + " " + type;
  }
  return std::string("CREATE TABLE IF NOT EXISTS ") + kTable + " (" + columns +
         ", leads BIGINT NOT NULL) ENGINE=InnoDB";
}

// Counts every lead again, in one transaction that `prepare` opens with (SQLite:
// the table and its triggers, so no lead is written between them and the
// count). On MySQL the leads are read with shared locks, so a write that lands
// meanwhile waits and its trigger adds to the new counts (or the server breaks
// the wait as a deadlock: tried again).
void rebuild(db::UnitOfWork& uow, const std::function<void()>& prepare) {
  bool mysql = uow.dialect() == Dialect::mysql;
  std::vector<std::string> values = values_of("", uow.dialect());
  std::string select;
  if (mysql) {
    std::vector<std::string> any;
    for (const auto& value : values) any.push_back("MIN(" + value + ")");
    select = "SELECT " + mysql_key("", "0") + ", " + joined(any) + ", COUNT(*) FROM glants GROUP BY " +
             mysql_key("", "0") + " LOCK IN SHARE MODE";
  } else {
    select = "SELECT " + joined(values) + ", COUNT(*) FROM glants GROUP BY " + joined(values);
  }
  std::string insert = std::string("INSERT INTO ") + kTable + " (" + (mysql ? "tally_key, " : "") + dimension_names() +
                       ", leads) " + select;
  // A deadlock victim tries again at once, up to five times in all.
  const db::RetryPolicy deadlocks{{db::ErrorKind::deadlock}, 5, 0};
  db::with_retry(
      deadlocks, util::system_clock(),
      [&] {
        db::Transaction transaction(uow);
        transaction.begin();
        prepare();
        uow.execute(std::string("DELETE FROM ") + kTable);
        uow.execute(insert);
        transaction.commit();
      },
      [](const db::DatabaseError&) {});
}

std::set<std::string> triggers_on_leads(db::UnitOfWork& uow) {
  std::vector<std::string> names = db::trigger_names(uow, "glants");
  return {names.begin(), names.end()};
}

bool complete(db::UnitOfWork& uow) {
  std::vector<std::string> tables = db::table_names(uow);
  if (std::find(tables.begin(), tables.end(), kTable) == tables.end()) return false;
  std::set<std::string> triggers = triggers_on_leads(uow);
  return std::all_of(std::begin(kTriggers), std::end(kTriggers),
                     [&](const Trigger& trigger) { return triggers.count(trigger.name) > 0; });
}

std::mutex seen_mutex;
std::set<std::uint64_t> engines_seen;  // serials of the engines whose database keeps a tally

void remember(db::UnitOfWork& uow) {
  std::lock_guard lock(seen_mutex);
  engines_seen.insert(uow.engine().serial());
}

void ensure_sqlite(db::UnitOfWork& uow) {
  rebuild(uow, [&] {
    uow.execute(sqlite_table());
    for (const Trigger& trigger : kTriggers) uow.execute(trigger_statement(trigger, Dialect::sqlite));
  });
}

void ensure_mysql(db::UnitOfWork& uow) {
  uow.execute(mysql_table(uow));
  std::set<std::string> existing = triggers_on_leads(uow);
  try {
    for (const Trigger& trigger : kTriggers) {
      if (existing.count(trigger.name)) continue;
      try {
        uow.execute(trigger_statement(trigger, Dialect::mysql));
      } catch (const db::DatabaseError& error) {
        // Another process made it first.
        if (std::string(error.what()).find("already exists") == std::string::npos) throw;
      }
    }
  } catch (const db::DatabaseError& error) {
    logging::warning("glants.storage", std::string("Sin recuento de leads por disparadores: ") + error.what());
    for (const Trigger& trigger : kTriggers) uow.execute(std::string("DROP TRIGGER IF EXISTS ") + trigger.name);
    uow.execute(std::string("DROP TABLE IF EXISTS ") + kTable);
    return;
  }
  rebuild(uow, [] {});
}

}  // namespace

void ensure(db::UnitOfWork& uow) {
  if (complete(uow)) {
    remember(uow);
    return;
  }
  if (uow.dialect() == Dialect::mysql) {
    ensure_mysql(uow);
  } else {
    ensure_sqlite(uow);
  }
  if (complete(uow)) remember(uow);
}

bool present(db::UnitOfWork& uow) {
  {
    std::lock_guard lock(seen_mutex);
    if (engines_seen.count(uow.engine().serial())) return true;
  }
  if (!complete(uow)) return false;
  remember(uow);
  return true;
}

}  // namespace glants::lead_tally
