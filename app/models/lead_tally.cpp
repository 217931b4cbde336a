#include "app/models/lead_tally.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/config/logging.h"
#include "app/models/group_tally.h"
#include "app/storage/errors.h"
#include "app/storage/inspection.h"
#include "app/storage/retry.h"
#include "app/storage/transaction.h"
#include "app/util/clock.h"

namespace glants::models::lead_tally {
namespace {

using storage::Dialect;

// Rows per MySQL connection slot: concurrent writers mostly touch rows of their own.
constexpr int kSlots = 16;

struct Trigger {
  const char* name;
  const char* event;
};

// One tally: the bank's, over all leads, or the jobs', the same counts per job
// (a job's page then reads the few rows of its job). The jobs' rows on MySQL
// are keyed by the job instead of a slot: one runner writes a job.
struct Scope {
  const char* table;
  bool by_job;
  Trigger triggers[3];
};
const Scope kScopes[] = {
    {kTable, false, {{"glants_tally_insert", "INSERT"}, {"glants_tally_update", "UPDATE"}, {"glants_tally_delete", "DELETE"}}},
    {kJobTable, true,
     {{"glants_job_tally_insert", "INSERT"}, {"glants_job_tally_update", "UPDATE"}, {"glants_job_tally_delete", "DELETE"}}},
};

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

// The same conditions as the leads index's filters and counts (services::jobs::lead_condition, lead_metrics).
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

std::vector<std::string> values_of(const Scope& scope, const std::string& row, Dialect dialect) {
  std::vector<std::string> values;
  if (scope.by_job) values.push_back(row + "job_id");
  for (const Dimension& dimension : kDimensions) values.push_back(value_of(dimension, row, dialect));
  return values;
}

std::string dimension_names(const Scope& scope) {
  std::vector<std::string> names;
  if (scope.by_job) names.emplace_back("job_id");
  for (const Dimension& dimension : kDimensions) names.emplace_back(dimension.name);
  return joined(names);
}

// MySQL: the row's values as bytes (texts in hexadecimal), for the key and for comparing two rows.
std::string mysql_bytes(const Scope& scope, const std::string& row) {
  std::vector<std::string> parts;
  if (scope.by_job) parts.push_back(row + "job_id");
  for (const Dimension& dimension : kDimensions) {
    std::string value = value_of(dimension, row, Dialect::mysql);
    parts.push_back(dimension.text_source ? "HEX(" + value + ")" : value);
  }
  return "CAST(CONCAT_WS(',', " + joined(parts) + ") AS BINARY)";
}

std::string mysql_key(const Scope& scope, const std::string& row, const std::string& slot) {
  return "UNHEX(SHA2(CONCAT_WS(',', " + slot + ", " + mysql_bytes(scope, row) + "), 256))";
}

// The slot of a writer's rows: its connection's, or none for the jobs' tally (the job is in the key).
std::string mysql_slot(const Scope& scope) {
  return scope.by_job ? "0" : "CONNECTION_ID() % " + std::to_string(kSlots);
}

// Adds `sign` (+1 or -1) leads to the tally row of the lead `row` ("NEW." or "OLD.").
std::string add_statement(const Scope& scope, const std::string& row, const char* sign, Dialect dialect) {
  std::string into = std::string("INSERT INTO ") + scope.table + " (";
  if (dialect == Dialect::mysql) {
    return into + "tally_key, " + dimension_names(scope) + ", leads) VALUES (" +
           mysql_key(scope, row, mysql_slot(scope)) + ", " + joined(values_of(scope, row, dialect)) + ", " + sign +
           "1) ON DUPLICATE KEY UPDATE leads = leads " + sign + " 1";
  }
  return into + dimension_names(scope) + ", leads) VALUES (" + joined(values_of(scope, row, dialect)) + ", " + sign +
         "1) ON CONFLICT DO UPDATE SET leads = leads " + sign + " 1";
}

std::string trigger_statement(const Scope& scope, const Trigger& trigger, Dialect dialect) {
  std::string event = trigger.event;
  bool mysql = dialect == Dialect::mysql;
  std::string head =
      std::string("CREATE TRIGGER ") + (mysql ? "" : "IF NOT EXISTS ") + trigger.name + " AFTER " + event;
  if (event != "UPDATE") {
    std::string add =
        event == "INSERT" ? add_statement(scope, "NEW.", "+", dialect) : add_statement(scope, "OLD.", "-", dialect);
    return head + " ON glants" + (mysql ? " FOR EACH ROW " + add : " BEGIN " + add + "; END");
  }
  // A change moves the lead from its old row to its new one, when any counted value differs.
  std::string moves = add_statement(scope, "OLD.", "-", dialect) + "; " + add_statement(scope, "NEW.", "+", dialect) + ";";
  if (mysql) {
    return head + " ON glants FOR EACH ROW BEGIN IF " + mysql_bytes(scope, "OLD.") + " <> " +
           mysql_bytes(scope, "NEW.") + " THEN " + moves + " END IF; END";
  }
  std::vector<std::string> columns(std::begin(kReadColumns), std::end(kReadColumns));
  if (scope.by_job) columns.insert(columns.begin(), "job_id");
  std::string any_changed;
  for (const auto& column : columns) {
    any_changed += (any_changed.empty() ? "NEW." : " OR NEW.") + column + " IS NOT OLD." + column;
  }
  return head + " OF " + joined(columns) + " ON glants WHEN " + any_changed + " BEGIN " + moves + " END";
}

std::string sqlite_table(const Scope& scope) {
  std::string columns = scope.by_job ? "job_id INTEGER NOT NULL, " : "";
  for (const Dimension& dimension : kDimensions) {
    columns += std::string(dimension.name) + (dimension.text_source ? " TEXT NOT NULL, " : " INTEGER NOT NULL, ");
  }
  return std::string("CREATE TABLE IF NOT EXISTS ") + scope.table + " (" + columns +
         "leads INTEGER NOT NULL, PRIMARY KEY (" + dimension_names(scope) + ")) WITHOUT ROWID";
}

// MySQL: the text columns take the type and collation of the leads' own columns.
std::string mysql_table(const Scope& scope, storage::UnitOfWork& uow) {
  std::string columns = "tally_key BINARY(32) NOT NULL PRIMARY KEY";
  if (scope.by_job) columns += ", job_id BIGINT NOT NULL";
  for (const Dimension& dimension : kDimensions) {
    std::string type = "TINYINT NOT NULL";
    if (dimension.text_source)
      type = storage::mysql_text_column_type(uow, "glants", dimension.text_source) + " NOT NULL";
    columns += ", " + std::string(dimension.name) + " " + type;
  }
  return std::string("CREATE TABLE IF NOT EXISTS ") + scope.table + " (" + columns + ", leads BIGINT NOT NULL" +
         (scope.by_job ? ", KEY ix_glants_job_tally_job (job_id)" : "") + ") ENGINE=InnoDB";
}

// Counts every lead again, in one transaction that `prepare` opens with (SQLite:
// the table and its triggers, so no lead is written between them and the
// count). On MySQL the leads are read with shared locks, so a write that lands
// meanwhile waits and its trigger adds to the new counts (or the server breaks
// the wait as a deadlock: tried again).
std::string rebuild_statement(const Scope& scope, Dialect dialect) {
  bool mysql = dialect == Dialect::mysql;
  std::vector<std::string> values = values_of(scope, "", dialect);
  std::string select;
  if (mysql) {
    std::vector<std::string> any;
    for (const auto& value : values) any.push_back("MIN(" + value + ")");
    select = "SELECT " + mysql_key(scope, "", "0") + ", " + joined(any) + ", COUNT(*) FROM glants GROUP BY " +
             mysql_key(scope, "", "0") + " LOCK IN SHARE MODE";
  } else {
    select = "SELECT " + joined(values) + ", COUNT(*) FROM glants GROUP BY " + joined(values);
  }
  return std::string("INSERT INTO ") + scope.table + " (" + (mysql ? "tally_key, " : "") + dimension_names(scope) +
         ", leads) " + select;
}

void rebuild(storage::UnitOfWork& uow, const std::function<void()>& prepare) {
  // A deadlock victim tries again at once, up to five times in all.
  const storage::RetryPolicy deadlocks{{storage::ErrorKind::deadlock}, 5, 0};
  storage::with_retry(
      deadlocks, util::system_clock(),
      [&] {
        storage::Transaction transaction(uow);
        transaction.begin();
        prepare();
        for (const Scope& scope : kScopes) {
          uow.execute(std::string("DELETE FROM ") + scope.table);
          uow.execute(rebuild_statement(scope, uow.dialect()));
        }
        uow.execute(std::string("DELETE FROM ") + models::group_tally::kTable);
        uow.execute(models::group_tally::rebuild_statement(uow.dialect()));
        transaction.commit();
      },
      [](const storage::DatabaseError&) {});
}

std::set<std::string> triggers_on_leads(storage::UnitOfWork& uow) {
  std::vector<std::string> names = storage::trigger_names(uow, "glants");
  return {names.begin(), names.end()};
}

bool complete(storage::UnitOfWork& uow) {
  std::vector<std::string> tables = storage::table_names(uow);
  std::set<std::string> triggers = triggers_on_leads(uow);
  std::vector<std::string> group_triggers = models::group_tally::trigger_names();
  if (std::find(tables.begin(), tables.end(), models::group_tally::kTable) == tables.end() ||
      !std::all_of(group_triggers.begin(), group_triggers.end(),
                   [&](const std::string& name) { return triggers.count(name) > 0; })) {
    return false;
  }
  return std::all_of(std::begin(kScopes), std::end(kScopes), [&](const Scope& scope) {
    return std::find(tables.begin(), tables.end(), scope.table) != tables.end() &&
           std::all_of(std::begin(scope.triggers), std::end(scope.triggers),
                       [&](const Trigger& trigger) { return triggers.count(trigger.name) > 0; });
  });
}

std::mutex seen_mutex;
std::set<std::uint64_t> engines_seen;  // serials of the engines whose database keeps a tally

void remember(storage::UnitOfWork& uow) {
  std::lock_guard lock(seen_mutex);
  engines_seen.insert(uow.engine().serial());
}

void ensure_sqlite(storage::UnitOfWork& uow) {
  rebuild(uow, [&] {
    for (const Scope& scope : kScopes) {
      uow.execute(sqlite_table(scope));
      for (const Trigger& trigger : scope.triggers) uow.execute(trigger_statement(scope, trigger, Dialect::sqlite));
    }
    for (const std::string& statement : models::group_tally::table_statements(uow)) uow.execute(statement);
    for (const std::string& statement : models::group_tally::trigger_statements(uow)) uow.execute(statement);
  });
}

void ensure_mysql(storage::UnitOfWork& uow) {
  for (const Scope& scope : kScopes) uow.execute(mysql_table(scope, uow));
  for (const std::string& statement : models::group_tally::table_statements(uow)) uow.execute(statement);
  std::set<std::string> existing = triggers_on_leads(uow);
  // Another process may make a trigger first.
  auto create = [&](const std::string& name, const std::string& statement) {
    if (existing.count(name)) return;
    try {
      uow.execute(statement);
    } catch (const storage::DatabaseError& error) {
      if (std::string(error.what()).find("already exists") == std::string::npos) throw;
    }
  };
  try {
    for (const Scope& scope : kScopes) {
      for (const Trigger& trigger : scope.triggers) create(trigger.name, trigger_statement(scope, trigger, Dialect::mysql));
    }
    std::vector<std::string> names = models::group_tally::trigger_names(),
                             statements = models::group_tally::trigger_statements(uow);
    for (size_t i = 0; i < names.size(); ++i) create(names[i], statements[i]);
  } catch (const storage::DatabaseError& error) {
    config::logging::warning("glants.storage", std::string("Sin recuento de leads por disparadores: ") + error.what());
    for (const Scope& scope : kScopes) {
      for (const Trigger& trigger : scope.triggers) uow.execute(std::string("DROP TRIGGER IF EXISTS ") + trigger.name);
      uow.execute(std::string("DROP TABLE IF EXISTS ") + scope.table);
    }
    for (const std::string& name : models::group_tally::trigger_names()) uow.execute("DROP TRIGGER IF EXISTS " + name);
    uow.execute(std::string("DROP TABLE IF EXISTS ") + models::group_tally::kTable);
    return;
  }
  rebuild(uow, [] {});
}

}  // namespace

void ensure(storage::UnitOfWork& uow) {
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

bool present(storage::UnitOfWork& uow) {
  {
    std::lock_guard lock(seen_mutex);
    if (engines_seen.count(uow.engine().serial())) return true;
  }
  if (!complete(uow)) return false;
  remember(uow);
  return true;
}

}  // namespace glants::models::lead_tally
