/*
 * Maps each row class to its table and turns those descriptions into SQL. The helpers at the top
 * build column descriptions; each table() pairs them with struct members once and hands out the
 * same object from then on. create_all walks all_tables, runs create_statements for the tables the
 * database lacks, then has the extra indexes and the lead tally set up. Tables marked
 * created_by_upgrades take another path: the schema upgrades make them with
 * create_if_missing_statement. create_all does not compare the columns of existing tables, so a
 * new column here also needs an entry in the schema upgrades.
 */
#include "app/models/models.h"

#include <set>

#include "app/models/bank_keys.h"
#include "app/models/lead_tally.h"
#include "app/storage/inspection.h"
#include "app/storage/unit_of_work.h"

namespace glants::models {
namespace {

using storage::ColumnDef;
using storage::ColumnType;

// Bits that combine with |: id_column passes kPrimary | kIndexed, which is 3, so col sets
// primary_key and indexed and leaves unique unset (3 & 4 is 0).
enum Flags { kPrimary = 1, kIndexed = 2, kUnique = 4 };
constexpr bool kNull = true;
constexpr bool kNotNull = false;

// `length` matters only for varchar and is 0 elsewhere. `references` is empty or has the form
// table(column), which create_statements takes apart.
ColumnDef col(const char* name, ColumnType type, int length, bool nullable, int flags = 0, const char* references = "") {
  ColumnDef def;
  def.name = name;
  def.type = type;
  def.length = length;
  def.nullable = nullable;
  def.primary_key = flags & kPrimary;
  def.indexed = flags & kIndexed;
  def.unique = flags & kUnique;
  def.references = references;
  return def;
}

// Marked as indexed besides being the key, so create_statements also writes an index for it, such
// as ix_glants_id; create_if_missing_statement writes only the key.
ColumnDef id_column() { return col("id", ColumnType::integer, 0, kNotNull, kPrimary | kIndexed); }
ColumnDef integer(const char* name, bool nullable, int flags = 0, const char* references = "") {
  return col(name, ColumnType::integer, 0, nullable, flags, references);
}
ColumnDef varchar(const char* name, int length, bool nullable, int flags = 0) {
  return col(name, ColumnType::varchar, length, nullable, flags);
}
// Takes no nullable argument: floating and text columns are always nullable, so the members paired
// with them must be std::optional.
ColumnDef floating(const char* name) { return col(name, ColumnType::floating, 0, kNull); }
ColumnDef text(const char* name) { return col(name, ColumnType::text, 0, kNull); }
ColumnDef json(const char* name, bool nullable) { return col(name, ColumnType::json, 0, nullable); }
ColumnDef datetime(const char* name, bool nullable) { return col(name, ColumnType::datetime, 0, nullable); }

// Both dialects use the same type names. The return after the switch is reached only by a value
// outside the listed cases.
std::string type_sql(const ColumnDef& column) {
  switch (column.type) {
    case ColumnType::integer: return "INTEGER";
    case ColumnType::varchar: return "VARCHAR(" + std::to_string(column.length) + ")";
    case ColumnType::floating: return "FLOAT";
    case ColumnType::text: return "TEXT";
    case ColumnType::json: return "JSON";
    case ColumnType::datetime: return "DATETIME";
  }
  return "TEXT";
}

}  // namespace

// Built by the lambda on the first call; initialising a function-local static is thread-safe, and
// later calls return the same object. It is never deleted, so a reference stays valid even while
// other statics are destroyed at exit. The order of the column calls is the column order of the
// CREATE TABLE. created_at and updated_at are optional in the struct but NOT NULL here, so a
// stored row must have both.
const storage::Table<SearchJob>& SearchJob::table() {
  static const auto* table = [] {
    auto* t = new storage::Table<SearchJob>("glants_jobs");
    (*t).column(id_column(), &SearchJob::id)
        .column(varchar("name", 180, kNotNull), &SearchJob::name)
        .column(varchar("zone_mode", 20, kNotNull), &SearchJob::zone_mode)
        .column(varchar("city", 160, kNull), &SearchJob::city)
        .column(floating("latitude"), &SearchJob::latitude)
        .column(floating("longitude"), &SearchJob::longitude)
        .column(integer("radius_meters", kNotNull), &SearchJob::radius_meters)
        .column(json("keywords_json", kNotNull), &SearchJob::keywords_json)
        .column(integer("search_emails", kNotNull), &SearchJob::search_emails)
        .column(integer("search_socials", kNotNull), &SearchJob::search_socials)
        .column(integer("max_results_per_keyword", kNotNull), &SearchJob::max_results_per_keyword)
        .column(varchar("status", 24, kNotNull), &SearchJob::status)
        .column(integer("progress_percent", kNotNull), &SearchJob::progress_percent)
        .column(varchar("progress_message", 255, kNull), &SearchJob::progress_message)
        .column(varchar("current_keyword", 140, kNull), &SearchJob::current_keyword)
        .column(varchar("current_scan_label", 140, kNull), &SearchJob::current_scan_label)
        .column(integer("company_search_id", kNull, kIndexed), &SearchJob::company_search_id)
        .column(varchar("company_id", 50, kNull, kIndexed), &SearchJob::company_id)
        .column(varchar("source_scope", 40, kNull), &SearchJob::source_scope)
        .column(varchar("source_city", 160, kNull), &SearchJob::source_city)
        .column(json("source_meta_json", kNull), &SearchJob::source_meta_json)
        .column(integer("processed_keywords", kNotNull), &SearchJob::processed_keywords)
        .column(integer("total_keywords", kNotNull), &SearchJob::total_keywords)
        .column(integer("total_raw", kNotNull), &SearchJob::total_raw)
        .column(integer("total_processed", kNotNull), &SearchJob::total_processed)
        .column(integer("total_duplicates", kNotNull), &SearchJob::total_duplicates)
        .column(integer("total_review_pending", kNotNull), &SearchJob::total_review_pending)
        .column(integer("cancel_requested", kNotNull), &SearchJob::cancel_requested)
        .column(json("scan_events_json", kNotNull), &SearchJob::scan_events_json)
        .column(json("resume_state_json", kNull), &SearchJob::resume_state_json)
        .column(text("error_message"), &SearchJob::error_message)
        .column(datetime("created_at", kNotNull), &SearchJob::created_at)
        .column(datetime("updated_at", kNotNull), &SearchJob::updated_at);
    return t;
  }();
  return *table;
}

// Members that Lead does not declare itself, such as name, phone and city, are inherited from
// LeadDetails. job_id points to glants_jobs, so that table must be created first, while
// merged_into_lead_id points to a row of this same table. duplicate_reference_lead_id is indexed
// but has no foreign key, so the database does not check that the lead exists. Columns that the
// schema upgrades can add must keep the same name and length in both places, for example whatsapp
// with 32.
const storage::Table<Lead>& Lead::table() {
  static const auto* table = [] {
    auto* t = new storage::Table<Lead>("glants");
    (*t).column(id_column(), &Lead::id)
        .column(integer("job_id", kNotNull, kIndexed, "glants_jobs(id)"), &Lead::job_id)
        .column(integer("merged_into_lead_id", kNull, kIndexed, "glants(id)"), &Lead::merged_into_lead_id)
        .column(varchar("review_status", 24, kNotNull), &Lead::review_status)
        .column(varchar("duplicate_group_key", 255, kNull, kIndexed), &Lead::duplicate_group_key)
        .column(floating("duplicate_confidence"), &Lead::duplicate_confidence)
        .column(varchar("duplicate_reason", 255, kNull), &Lead::duplicate_reason)
        .column(varchar("duplicate_scope", 24, kNull), &Lead::duplicate_scope)
        .column(integer("duplicate_reference_lead_id", kNull, kIndexed), &Lead::duplicate_reference_lead_id)
        .column(varchar("source_keyword", 140, kNotNull), &Lead::source_keyword)
        .column(varchar("keyword_group", 140, kNull), &Lead::keyword_group)
        .column(varchar("google_place_id", 180, kNull, kIndexed), &Lead::google_place_id)
        .column(varchar("name", 255, kNotNull), &Lead::name)
        .column(varchar("normalized_name", 255, kNotNull, kIndexed), &Lead::normalized_name)
        .column(varchar("category_text", 255, kNull), &Lead::category_text)
        .column(varchar("category_group", 140, kNull, kIndexed), &Lead::category_group)
        .column(varchar("primary_type", 140, kNull), &Lead::primary_type)
        .column(varchar("phone", 80, kNull), &Lead::phone)
        .column(varchar("normalized_phone", 40, kNull, kIndexed), &Lead::normalized_phone)
        .column(varchar("website", 500, kNull), &Lead::website)
        .column(varchar("website_domain", 180, kNull, kIndexed), &Lead::website_domain)
        .column(varchar("email", 255, kNull, kIndexed), &Lead::email)
        .column(varchar("facebook_url", 500, kNull), &Lead::facebook_url)
        .column(varchar("instagram_url", 500, kNull), &Lead::instagram_url)
        .column(varchar("linkedin_url", 500, kNull), &Lead::linkedin_url)
        .column(varchar("whatsapp", 32, kNull), &Lead::whatsapp)
        .column(varchar("address", 255, kNull), &Lead::address)
        .column(varchar("city", 120, kNull, kIndexed), &Lead::city)
        .column(varchar("province", 120, kNull), &Lead::province)
        .column(varchar("country", 120, kNull), &Lead::country)
        .column(varchar("postal_code", 40, kNull), &Lead::postal_code)
        .column(floating("latitude"), &Lead::latitude)
        .column(floating("longitude"), &Lead::longitude)
        .column(floating("rating"), &Lead::rating)
        .column(integer("review_count", kNull), &Lead::review_count)
        .column(varchar("business_status", 80, kNull), &Lead::business_status)
        .column(varchar("maps_url", 500, kNull), &Lead::maps_url)
        .column(json("opening_hours_json", kNull), &Lead::opening_hours_json)
        .column(json("matched_keywords_json", kNotNull), &Lead::matched_keywords_json)
        .column(integer("score", kNotNull), &Lead::score)
        .column(text("notes"), &Lead::notes)
        .column(datetime("created_at", kNotNull), &Lead::created_at)
        .column(datetime("updated_at", kNotNull), &Lead::updated_at)
        // Added by the schema upgrades on older databases, hence after the stamps.
        .column(varchar("email_status", 24, kNull), &Lead::email_status)
        .column(varchar("phone_type", 16, kNull), &Lead::phone_type)
        .column(integer("phone_valid", kNull), &Lead::phone_valid);
    return t;
  }();
  return *table;
}

// The alias is unique without being flagged as indexed, which is enough because
// create_if_missing_statement makes this table and writes UNIQUE inline.
const storage::Table<CategoryAlias>& CategoryAlias::table() {
  static const auto* table = [] {
    auto* t = new storage::Table<CategoryAlias>("category_aliases");
    (*t).column(id_column(), &CategoryAlias::id)
        .column(varchar("alias", 180, kNotNull, kUnique), &CategoryAlias::alias)
        .column(varchar("category_group", 140, kNotNull), &CategoryAlias::category_group)
        .column(datetime("created_at", kNull), &CategoryAlias::created_at)
        .column(datetime("updated_at", kNull), &CategoryAlias::updated_at);
    // Makes create_all skip the table; run_lightweight_migrations creates it instead.
    t->created_by_upgrades = true;
    return t;
  }();
  return *table;
}

// setting_key is unique, so each key has at most one row; changing a stored setting means updating
// that row, not inserting another.
const storage::Table<AppSetting>& AppSetting::table() {
  static const auto* table = [] {
    auto* t = new storage::Table<AppSetting>("app_settings");
    (*t).column(id_column(), &AppSetting::id)
        .column(varchar("setting_key", 120, kNotNull, kUnique), &AppSetting::setting_key)
        .column(json("setting_value", kNull), &AppSetting::setting_value)
        .column(datetime("created_at", kNull), &AppSetting::created_at)
        .column(datetime("updated_at", kNull), &AppSetting::updated_at);
    t->created_by_upgrades = true;
    return t;
  }();
  return *table;
}

const storage::Table<CompanyDailyRun>& CompanyDailyRun::table() {
  static const auto* table = [] {
    auto* t = new storage::Table<CompanyDailyRun>("glants_empresa_daily_runs");
    (*t).column(id_column(), &CompanyDailyRun::id)
        .column(varchar("empresa_id", 50, kNotNull, kIndexed), &CompanyDailyRun::empresa_id)
        .column(varchar("company_name", 180, kNull), &CompanyDailyRun::company_name)
        .column(varchar("run_date", 10, kNotNull, kIndexed), &CompanyDailyRun::run_date)
        .column(varchar("city", 160, kNotNull), &CompanyDailyRun::city)
        .column(varchar("province", 120, kNull), &CompanyDailyRun::province)
        .column(json("keywords_json", kNull), &CompanyDailyRun::keywords_json)
        .column(integer("job_id", kNull, kIndexed), &CompanyDailyRun::job_id)
        .column(varchar("status", 24, kNotNull), &CompanyDailyRun::status)
        .column(datetime("created_at", kNotNull), &CompanyDailyRun::created_at)
        .column(datetime("updated_at", kNotNull), &CompanyDailyRun::updated_at);
    // One run per company and run_date: a second row with the same pair is refused, even for
    // another city. The rule spans two columns, so a column flag cannot express it.
    t->unique_constraints.push_back({"uq_glants_empresa_daily_run", {"empresa_id", "run_date"}});
    return t;
  }();
  return *table;
}

// The columns from last_job_id to last_result_json are also in kCompanySearchColumns, which adds
// them to older databases; a changed type or length has to be changed in both places.
const storage::Table<CompanySearchConfig>& CompanySearchConfig::table() {
  static const auto* table = [] {
    auto* t = new storage::Table<CompanySearchConfig>("glants_empresas_busquedas");
    using C = CompanySearchConfig;
    (*t).column(id_column(), &C::id)
        .column(varchar("empresa_id", 50, kNotNull, kIndexed), &C::empresa_id)
        .column(varchar("nombre", 180, kNotNull), &C::nombre)
        .column(varchar("provincia", 120, kNotNull), &C::provincia)
        .column(json("ciudades_json", kNull), &C::ciudades_json)
        .column(integer("usar_toda_provincia", kNotNull), &C::usar_toda_provincia)
        .column(json("keywords_json", kNull), &C::keywords_json)
        .column(varchar("frecuencia", 24, kNotNull), &C::frecuencia)
        .column(varchar("dia_semana", 16, kNull), &C::dia_semana)
        .column(varchar("hora_programada", 8, kNull), &C::hora_programada)
        .column(integer("radio_metros", kNotNull), &C::radio_metros)
        .column(integer("max_resultados_keyword", kNotNull), &C::max_resultados_keyword)
        .column(integer("solo_nuevos", kNotNull), &C::solo_nuevos)
        .column(integer("activo", kNotNull), &C::activo)
        .column(datetime("ultima_ejecucion_at", kNull), &C::ultima_ejecucion_at)
        .column(datetime("proxima_ejecucion_at", kNull), &C::proxima_ejecucion_at)
        .column(integer("last_job_id", kNull), &C::last_job_id)
        .column(varchar("last_run_status", 24, kNull), &C::last_run_status)
        .column(varchar("last_run_city", 160, kNull), &C::last_run_city)
        .column(datetime("last_finished_at", kNull), &C::last_finished_at)
        .column(json("last_result_json", kNull), &C::last_result_json)
        .column(integer("creado_por", kNull), &C::creado_por)
        .column(integer("actualizado_por", kNull), &C::actualizado_por)
        .column(datetime("created_at", kNull), &C::created_at)
        .column(datetime("updated_at", kNull), &C::updated_at);
    return t;
  }();
  return *table;
}

// Holds pointers to the table() objects, which are never deleted, so the list cannot dangle.
const std::vector<const storage::TableBase*>& all_tables() {
  static const std::vector<const storage::TableBase*> tables = {
      &SearchJob::table(),       &Lead::table(),           &CategoryAlias::table(),
      &AppSetting::table(),      &CompanyDailyRun::table(), &CompanySearchConfig::table()};
  return tables;
}

// The first statement creates the table and the rest its indexes, so they must run in the order
// returned. Every table needs a column named id, since the key line is fixed to it. There is no IF
// NOT EXISTS, so the first statement fails on an existing table; create_all checks beforehand.
std::vector<std::string> create_statements(const storage::TableBase& table, storage::Dialect dialect) {
  std::string sql = "CREATE TABLE " + table.name + " (\n";
  std::vector<std::string> lines;
  for (const ColumnDef& column : table.columns) {
    std::string line = "\t" + column.name + " " + type_sql(column);
    if (!column.nullable) line += " NOT NULL";
    if (column.primary_key && dialect == storage::Dialect::mysql) line += " AUTO_INCREMENT";
    lines.push_back(line);
  }
  lines.push_back("\tPRIMARY KEY (id)");
  // For the daily runs this gives CONSTRAINT uq_glants_empresa_daily_run UNIQUE (empresa_id,
  // run_date).
  for (const auto& [name, columns] : table.unique_constraints) {
    std::string list;
    for (const auto& column : columns) list += (list.empty() ? "" : ", ") + column;
    lines.push_back("\tCONSTRAINT " + name + " UNIQUE (" + list + ")");
  }
  for (const ColumnDef& column : table.columns) {
    if (column.references.empty()) continue;
    std::string target = column.references;
    // Splits the reference at the opening bracket. In glants_jobs(id), 15 characters with the
    // bracket at index 11, the first part is the 11 characters glants_jobs; the second starts at
    // 12 and is 15 - 11 - 2 = 2 characters long: id. The closing bracket must be the last
    // character.
    auto open = target.find('(');
    lines.push_back("\tFOREIGN KEY(" + column.name + ") REFERENCES " + target.substr(0, open) + " (" +
                    target.substr(open + 1, target.size() - open - 2) + ")");
  }
  // A comma follows every line but the last, since a trailing one would be a syntax error. The
  // list is never empty, because the key line is always in it.
  for (size_t i = 0; i < lines.size(); ++i) sql += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  sql += ")";
  if (dialect == storage::Dialect::mysql) sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

  std::vector<std::string> statements = {sql};
  for (const ColumnDef& column : table.columns) {
    // The city column of glants gives CREATE INDEX ix_glants_city ON glants (city). `unique`
    // counts only together with `indexed` here; on its own it adds nothing to these statements.
    if (!column.indexed) continue;
    statements.push_back(std::string("CREATE ") + (column.unique ? "UNIQUE " : "") + "INDEX ix_" + table.name + "_" +
                         column.name + " ON " + table.name + " (" + column.name + ")");
  }
  return statements;
}

// Writes only what fits inside a column definition. Foreign keys, unique constraints over several
// columns and the indexed flag are left out, so a table that relies on them should not be marked
// created_by_upgrades. No engine or character set is named either, so MySQL's defaults apply. The
// alias column of category_aliases becomes alias VARCHAR(180) NOT NULL UNIQUE.
std::string create_if_missing_statement(const storage::TableBase& table, storage::Dialect dialect) {
  bool mysql = dialect == storage::Dialect::mysql;
  std::string columns;
  for (const ColumnDef& column : table.columns) {
    std::string line = column.name + " " + type_sql(column);
    // The key column skips the other flags, since PRIMARY KEY already makes its values unique.
    if (column.primary_key) {
      line += mysql ? " NOT NULL AUTO_INCREMENT PRIMARY KEY" : " PRIMARY KEY";
    } else {
      if (!column.nullable) line += " NOT NULL";
      // MySQL's JSON columns are declared nullable in so many words.
      if (column.nullable && mysql && column.type == ColumnType::json) line += " NULL";
      if (column.unique) line += " UNIQUE";
    }
    columns += (columns.empty() ? "" : ", ") + line;
  }
  return "CREATE TABLE IF NOT EXISTS " + table.name + " (" + columns + ")";
}

// Tables are made in the order of all_tables, so glants_jobs exists when the foreign key of glants
// is declared. The two ensure calls run each time, even when no table was created, and come last
// because the tally's triggers sit on glants.
void create_all(const std::shared_ptr<storage::Engine>& engine) {
  storage::UnitOfWork uow(engine);
  std::vector<std::string> existing = storage::table_names(uow);
  std::set<std::string> present(existing.begin(), existing.end());
  for (const storage::TableBase* table : all_tables()) {
    // A table found by name is left as it is, whatever its columns; run_lightweight_migrations
    // adds the ones in its lists.
    if (table->created_by_upgrades || present.count(table->name)) continue;
    for (const std::string& statement : create_statements(*table, uow.dialect())) uow.execute(statement);
  }
  // Indexes beyond the column indexes, for the look-ups of the shared bank and the job pages.
  models::bank_keys::ensure(uow);
  // The leads index's counts, kept by the database with every write.
  models::lead_tally::ensure(uow);
}

}  // namespace glants::models
