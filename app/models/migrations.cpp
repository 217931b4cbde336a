/*
 * Brings older databases up to the current schema by comparing what exists with fixed lists and
 * adding only the difference. run_lightweight_migrations reads the table names once, makes missing
 * tables through create_table, then hands existing tables with their column lists to add_missing,
 * which builds the ALTER statements. Each change runs through in_transaction on a unit of work of
 * its own. What is present is skipped, so a repeated run finds little left to do. On an empty
 * database the first pass stops at the missing glants table, and the rest is left to create_all.
 */
#include "app/models/migrations.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/storage/inspection.h"
#include "app/storage/transaction.h"

namespace glants::models::migrations {
namespace {

using storage::Dialect;

// Each definition is pasted after the column name in the ALTER statement, so it starts with the
// SQL type. A NOT NULL column needs a DEFAULT here, because rows already stored must get a value.
struct AddedColumn {
  const char* name;
  const char* mysql;   // definition on MySQL
  const char* other;   // definition elsewhere
};

const AddedColumn kCompanySearchColumns[] = {
    {"last_job_id", "INTEGER NULL", "INTEGER NULL"},
    {"last_run_status", "VARCHAR(24) NULL", "VARCHAR(24) NULL"},
    {"last_run_city", "VARCHAR(160) NULL", "VARCHAR(160) NULL"},
    {"last_finished_at", "DATETIME NULL", "DATETIME NULL"},
    {"last_result_json", "JSON NULL", "JSON"},
};

const AddedColumn kLeadColumns[] = {
    {"merged_into_lead_id", "INTEGER", "INTEGER"},
    {"duplicate_scope", "VARCHAR(24)", "VARCHAR(24)"},
    {"duplicate_reference_lead_id", "INTEGER", "INTEGER"},
};

// The verdicts on a lead's contacts and its WhatsApp number; guarded, so two
// processes may upgrade at once.
const AddedColumn kLeadContactColumns[] = {
    {"email_status", "VARCHAR(24) NULL", "VARCHAR(24) NULL"},
    {"phone_type", "VARCHAR(16) NULL", "VARCHAR(16) NULL"},
    {"phone_valid", "INTEGER NULL", "INTEGER NULL"},
    {"whatsapp", "VARCHAR(32) NULL", "VARCHAR(32) NULL"},
};

const AddedColumn kJobColumns[] = {
    {"progress_percent", "INTEGER NOT NULL DEFAULT 0", "INTEGER NOT NULL DEFAULT 0"},
    {"progress_message", "VARCHAR(255) NULL", "VARCHAR(255) NULL"},
    {"current_keyword", "VARCHAR(140) NULL", "VARCHAR(140) NULL"},
    {"current_scan_label", "VARCHAR(140) NULL", "VARCHAR(140) NULL"},
    {"company_search_id", "INTEGER NULL", "INTEGER NULL"},
    {"company_id", "VARCHAR(50) NULL", "VARCHAR(50) NULL"},
    {"source_scope", "VARCHAR(40) NULL", "VARCHAR(40) NULL"},
    {"source_city", "VARCHAR(160) NULL", "VARCHAR(160) NULL"},
    {"source_meta_json", "JSON NULL", "JSON NULL"},
    {"processed_keywords", "INTEGER NOT NULL DEFAULT 0", "INTEGER NOT NULL DEFAULT 0"},
    {"total_keywords", "INTEGER NOT NULL DEFAULT 0", "INTEGER NOT NULL DEFAULT 0"},
    {"cancel_requested", "INTEGER NOT NULL DEFAULT 0", "INTEGER NOT NULL DEFAULT 0"},
    {"scan_events_json", "JSON NULL", "JSON"},
    {"resume_state_json", "JSON", "JSON"},
};

const char* kCompanyActionsMysql =
    "CREATE TABLE IF NOT EXISTS glants_empresas_acciones (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "empresa_id VARCHAR(50) NOT NULL, glant_id BIGINT UNSIGNED NOT NULL, usuario_id INT NULL, "
    "estado VARCHAR(24) NOT NULL DEFAULT 'nuevo', prospecto_id BIGINT NULL, ultimo_canal VARCHAR(24) NULL, "
    "analysis_json LONGTEXT NULL, analysis_updated_at DATETIME NULL, created_at DATETIME NOT NULL, "
    "updated_at DATETIME NOT NULL, UNIQUE KEY uniq_gea_empresa_glant (empresa_id, glant_id), "
    "KEY idx_gea_empresa_estado (empresa_id, estado), KEY idx_gea_glant (glant_id)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
// Same columns as the MySQL text and the same rule of one row per company and lead; a column added
// to one must be added to the other. The two plain indexes exist on MySQL only.
const char* kCompanyActionsOther =
    "CREATE TABLE IF NOT EXISTS glants_empresas_acciones (id INTEGER PRIMARY KEY, empresa_id VARCHAR(50) NOT NULL, "
    "glant_id INTEGER NOT NULL, usuario_id INTEGER NULL, estado VARCHAR(24) NOT NULL DEFAULT 'nuevo', "
    "prospecto_id INTEGER NULL, ultimo_canal VARCHAR(24) NULL, analysis_json TEXT NULL, "
    "analysis_updated_at DATETIME NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, "
    "UNIQUE (empresa_id, glant_id))";

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs `work` in a transaction of its own on a fresh unit of work.
template <class Work>
void in_transaction(const std::shared_ptr<storage::Engine>& engine, Work work) {
  // Declared before the transaction, so it is destroyed after it. If `work` throws, the commit is
  // not reached.
  storage::UnitOfWork uow(engine);
  storage::Transaction transaction(uow);
  transaction.begin();
  work(uow);
  transaction.commit();
}

void create_table(const std::shared_ptr<storage::Engine>& engine, const char* mysql, const char* other) {
  in_transaction(engine,
                 [&](storage::UnitOfWork& uow) { uow.execute(uow.dialect() == Dialect::mysql ? mysql : other); });
}

// A row-class table that the upgrades create, from its one definition in the models.
void create_table(const std::shared_ptr<storage::Engine>& engine, const storage::TableBase& table) {
  in_transaction(engine, [&](storage::UnitOfWork& uow) {
    uow.execute(models::create_if_missing_statement(table, uow.dialect()));
  });
}

// N comes from the array itself, so a list can grow without a count to update. The existing names
// are read once, before the first ALTER; with `guarded`, add_column_if_missing also copes with a
// column that another process adds after that read.
template <size_t N>
void add_missing(storage::UnitOfWork& uow, const std::string& table, const AddedColumn (&columns)[N], bool guarded) {
  std::vector<std::string> existing = storage::column_names(uow, table);
  for (const AddedColumn& column : columns) {
    if (contains(existing, column.name)) continue;
    std::string statement = "ALTER TABLE " + table + " ADD COLUMN " + column.name + " " +
                            (uow.dialect() == Dialect::mysql ? column.mysql : column.other);
    if (guarded) {
      add_column_if_missing(uow, table, column.name, statement);
    } else {
      uow.execute(statement);
    }
    // The column arrives as NULL in stored jobs, but SearchJob keeps it as a plain string, not an
    // optional, so old rows get an empty array. Only NULL rows are touched, so events already
    // written stay.
    if (table == "glants_jobs" && std::string(column.name) == "scan_events_json" && uow.dialect() == Dialect::mysql) {
      uow.execute("UPDATE glants_jobs SET scan_events_json = JSON_ARRAY() WHERE scan_events_json IS NULL");
    }
  }
}

}  // namespace

void add_column_if_missing(storage::UnitOfWork& uow, const std::string& table, const std::string& column,
                           const std::string& statement) {
  if (uow.dialect() == Dialect::mysql) {
    auto rows = uow.query("SHOW COLUMNS FROM " + table + " LIKE ?", {column});
    if (!rows.empty()) return;
  }
  // On MySQL another process may add the column between the check and this statement; in the other
  // dialect this is the only check here. Either way a duplicate-column error means the column is
  // there, and any other error goes on to the caller.
  try {
    uow.execute(statement);
  } catch (const storage::DatabaseError& error) {
    if (error.kind() != storage::ErrorKind::duplicate_column) throw;
  }
}

void run_lightweight_migrations(const std::shared_ptr<storage::Engine>& engine) {
  std::vector<std::string> tables;
  {
    // Closed before the steps below, which open their own units of work. The list is not
    // refreshed, so tables created below do not count as present during this run.
    storage::UnitOfWork uow(engine);
    tables = storage::table_names(uow);
  }
  bool mysql = engine->dialect() == Dialect::mysql;

  if (!contains(tables, "category_aliases")) {
    create_table(engine, models::CategoryAlias::table());
  } else if (mysql) {
    // Runs on each pass over an existing table, giving its id the AUTO_INCREMENT that a newly
    // created one already has from create_if_missing_statement.
    in_transaction(engine, [](storage::UnitOfWork& uow) {
      uow.execute("ALTER TABLE category_aliases MODIFY COLUMN id INTEGER NOT NULL AUTO_INCREMENT");
    });
  }
  if (!contains(tables, "app_settings")) create_table(engine, models::AppSetting::table());
  if (!contains(tables, "glants_empresas_acciones")) create_table(engine, kCompanyActionsMysql, kCompanyActionsOther);

  if (contains(tables, "glants_empresas_busquedas")) {
    in_transaction(engine, [](storage::UnitOfWork& uow) {
      add_missing(uow, "glants_empresas_busquedas", kCompanySearchColumns, true);
    });
  }
  if (!contains(tables, "glants")) return;
  in_transaction(engine, [](storage::UnitOfWork& uow) { add_missing(uow, "glants", kLeadColumns, false); });
  in_transaction(engine, [](storage::UnitOfWork& uow) { add_missing(uow, "glants", kLeadContactColumns, true); });
  if (contains(tables, "glants_jobs")) {
    in_transaction(engine, [](storage::UnitOfWork& uow) { add_missing(uow, "glants_jobs", kJobColumns, true); });
  }
}

}  // namespace glants::models::migrations
