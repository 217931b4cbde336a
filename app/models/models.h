#pragma once
// Row classes of the system's tables. Every nullable column is a std::optional;
// JSON columns hold their JSON text (written with util::to_storage_json).
// An id of 0 means "not stored yet".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/lead_fields.h"
#include "app/storage/engine.h"
#include "app/storage/table.h"
#include "app/storage/value.h"

namespace glants::models {

using storage::DateTime;

// glants_jobs: one search job.
struct SearchJob {
  long long id = 0;
  std::string name;
  std::string zone_mode = "city";
  std::optional<std::string> city;
  std::optional<double> latitude;
  std::optional<double> longitude;
  int radius_meters = 50000;
  std::string keywords_json = "[]";
  int search_emails = 1;
  int search_socials = 1;
  int max_results_per_keyword = 20;
  std::string status = "queued";
  int progress_percent = 0;
  std::optional<std::string> progress_message;
  std::optional<std::string> current_keyword;
  std::optional<std::string> current_scan_label;
  std::optional<long long> company_search_id;
  std::optional<std::string> company_id;
  std::optional<std::string> source_scope;
  std::optional<std::string> source_city;
  std::optional<std::string> source_meta_json;
  int processed_keywords = 0;
  int total_keywords = 0;
  int total_raw = 0;
  int total_processed = 0;
  int total_duplicates = 0;
  int total_review_pending = 0;
  int cancel_requested = 0;
  std::string scan_events_json = "[]";
  std::optional<std::string> resume_state_json;
  std::optional<std::string> error_message;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;

  static const storage::Table<SearchJob>& table();
};

// glants: one business found by a job (the shared lead bank). The fields of
// LeadDetails are what its candidate said about the business.
struct Lead : LeadDetails {
  long long id = 0;
  long long job_id = 0;
  std::optional<long long> merged_into_lead_id;
  std::string review_status = "pending";
  std::optional<std::string> duplicate_group_key;
  std::optional<double> duplicate_confidence;
  std::optional<std::string> duplicate_reason;
  std::optional<std::string> duplicate_scope;
  std::optional<long long> duplicate_reference_lead_id;
  std::optional<std::string> opening_hours_json;
  std::string matched_keywords_json = "[]";
  std::optional<std::string> notes;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;
  // Whether the e-mail's domain takes mail (services::EmailStatus words); absent
  // on leads stored before the checks existed, which read as "sin_verificar".
  std::optional<std::string> email_status;

  static const storage::Table<Lead>& table();
};

// category_aliases: alias text → category group.
struct CategoryAlias {
  long long id = 0;
  std::string alias;
  std::string category_group;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;

  static const storage::Table<CategoryAlias>& table();
};

// app_settings: key-value store.
struct AppSetting {
  long long id = 0;
  std::string setting_key;
  std::optional<std::string> setting_value;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;

  static const storage::Table<AppSetting>& table();
};

// glants_empresa_daily_runs: one company daily run.
struct CompanyDailyRun {
  long long id = 0;
  std::string empresa_id;
  std::optional<std::string> company_name;
  std::string run_date;
  std::string city;
  std::optional<std::string> province;
  std::optional<std::string> keywords_json;
  std::optional<long long> job_id;
  std::string status = "queued";
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;

  static const storage::Table<CompanyDailyRun>& table();
};

// glants_empresas_busquedas: a saved company search.
struct CompanySearchConfig {
  long long id = 0;
  std::string empresa_id;
  std::string nombre;
  std::string provincia;
  std::optional<std::string> ciudades_json;
  int usar_toda_provincia = 1;
  std::optional<std::string> keywords_json;
  std::string frecuencia = "manual";
  std::optional<std::string> dia_semana;
  std::optional<std::string> hora_programada;
  int radio_metros = 10000;
  int max_resultados_keyword = 40;
  int solo_nuevos = 1;
  int activo = 1;
  std::optional<DateTime> ultima_ejecucion_at;
  std::optional<DateTime> proxima_ejecucion_at;
  std::optional<long long> last_job_id;
  std::optional<std::string> last_run_status;
  std::optional<std::string> last_run_city;
  std::optional<DateTime> last_finished_at;
  std::optional<std::string> last_result_json;
  std::optional<long long> creado_por;
  std::optional<long long> actualizado_por;
  std::optional<DateTime> created_at;
  std::optional<DateTime> updated_at;

  static const storage::Table<CompanySearchConfig>& table();
};

// Every row-class table, in creation order (referenced tables first).
const std::vector<const storage::TableBase*>& all_tables();

// The CREATE TABLE and CREATE INDEX statements of a row-class table.
std::vector<std::string> create_statements(const storage::TableBase& table, storage::Dialect dialect);

// The one "CREATE TABLE IF NOT EXISTS" statement by which the schema upgrades
// make a table marked created_by_upgrades: keys and unique columns declared
// inline, no other index.
std::string create_if_missing_statement(const storage::TableBase& table, storage::Dialect dialect);

// Creates every row-class table that the database lacks, with its indexes
// (tables made by the schema upgrades are left to them).
void create_all(const std::shared_ptr<storage::Engine>& engine);

}  // namespace glants::models
