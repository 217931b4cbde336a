// The engine, the unit of work, the tables and the schema upgrades, on a real
// SQLite file and on the real MariaDB test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/storage/database.h"
#include "app/models/migrations.h"
#include "app/models/models.h"
#include "app/util/json_text.h"
#include "app/storage/transaction.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/process_engine.h"
#include "tests/support/test_db.h"

namespace glants {
namespace {

using models::CategoryAlias;
using models::CompanyDailyRun;
using models::Lead;
using models::SearchJob;
using testing::DbKind;
using testing::TestDatabase;

// Runs the storage layer against a test database that starts without tables, so each test either
// calls create_schema() or builds older tables by hand first. The fixture's helpers open a short
// unit of work of their own, so they report what is stored and not what the test's own unit still
// holds in memory. Tests that compare stored state with held state therefore use two units, one
// that writes and one that reads. The TEST_P cases run once for each database kind listed at their
// instantiation; the tests whose names begin with Mysql build their own database, because they
// depend on server connections, locks and the pool.
class DatabaseTest : public ::testing::TestWithParam<DbKind> {
 protected:
  // No schema is created here: the upgrade tests must put old tables in place before the first
  // create_schema(), and the first-start test needs the database empty.
  void SetUp() override {
    database_ = std::make_unique<TestDatabase>(GetParam());
    GLANTS_REQUIRE_DATABASE(*database_);
  }
  std::shared_ptr<storage::Engine> engine() { return database_->engine(); }
  std::set<std::string> tables() {
    storage::UnitOfWork uow(engine());
    auto names = storage::table_names(uow);
    return {names.begin(), names.end()};
  }
  // The order given by the database is kept, unlike in tables() and index_names(), so a caller can
  // compare a table's exact column sequence.
  std::vector<std::string> columns(const std::string& table) {
    storage::UnitOfWork uow(engine());
    return storage::column_names(uow, table);
  }
  // Each dialect keeps its index list elsewhere. STATISTICS holds one row for each column of an
  // index, hence DISTINCT, and covers every schema of the server, hence the DATABASE() filter. The
  // set makes two readings comparable whatever order the rows come in.
  std::set<std::string> index_names() {
    storage::UnitOfWork uow(engine());
    const char* sql = GetParam() == DbKind::sqlite
                          ? "SELECT name FROM sqlite_master WHERE type = 'index'"
                          : "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE()";
    std::set<std::string> names;
    for (const auto& row : uow.query(sql)) names.insert(storage::as_text(row[0]).value_or(""));
    return names;
  }
  // Only the name is set, so the other fields keep the model's defaults; later tests count on the
  // status being "queued". The id is read after commit(), since the row has none until its insert
  // has run, and it stays usable after this unit is gone.
  long long store_job(const std::string& name = "Job") {
    storage::UnitOfWork uow(engine());
    SearchJob job;
    job.name = name;
    auto held = uow.add(job);
    uow.commit();
    return held->id;
  }
  std::unique_ptr<TestDatabase> database_;
};

// Nothing makes the process engine behind the caller's back: only an installed
// one is handed out, a failed install keeps it, and a scoped one is put back.
TEST(ProcessEngineTest, OnlyTheInstalledEngineIsHandedOut) {
  // This needs a process in which no engine is installed yet, so it asserts: the checks below
  // would mean nothing if one were already there. The test removes its own engine at the end,
  // leaving the process as it began.
  ASSERT_THROW(storage::engine(), std::logic_error);
  EXPECT_THROW(storage::SessionLocal(), std::logic_error);
  testing::TempDir dir;
  const std::string url = "sqlite:///" + (dir.path() / "proceso.db").string();
  storage::install_process_engine(url);
  auto installed = storage::engine();
  EXPECT_EQ(installed->url(), url);
  {
    // The comparison is between the shared pointers, not the URLs. The inner braces matter: the
    // installed engine is expected back as soon as the scoped object is destroyed.
    testing::ScopedProcessEngine scoped(storage::Engine::create("sqlite:///" + (dir.path() / "otra.db").string()));
    EXPECT_NE(storage::engine(), installed);
  }
  EXPECT_EQ(storage::engine(), installed);
  // The scheme is not one the storage layer accepts, so the install throws, and the next line
  // shows that the old engine was not dropped before the new one was known to work.
  EXPECT_THROW(storage::install_process_engine("postgres://localhost/glants"), storage::DatabaseError);
  EXPECT_EQ(storage::engine(), installed);
  // set_engine() returns the engine it replaces, so passing null both uninstalls the engine and
  // hands it back to the caller.
  EXPECT_EQ(storage::set_engine(nullptr), installed);
  EXPECT_THROW(storage::engine(), std::logic_error);
}

// Tables and indexes are looked up by name and extra ones are tolerated, so a new index does not
// break this test, while a renamed or lost one does and is named in the failure message.
TEST_P(DatabaseTest, EmptyDatabaseGetsEveryTableAndIndex) {
  database_->create_schema();
  auto present = tables();
  for (const char* table : {"glants_jobs", "glants", "category_aliases", "app_settings", "glants_empresa_daily_runs",
                            "glants_empresas_busquedas", "glants_empresas_acciones"}) {
    EXPECT_TRUE(present.count(table)) << table;
  }
  auto indexes = index_names();
  for (const char* index : {"ix_glants_jobs_id", "ix_glants_jobs_company_search_id", "ix_glants_jobs_company_id",
                            "ix_glants_id", "ix_glants_job_id", "ix_glants_merged_into_lead_id",
                            "ix_glants_duplicate_group_key", "ix_glants_duplicate_reference_lead_id",
                            "ix_glants_google_place_id", "ix_glants_normalized_name", "ix_glants_category_group",
                            "ix_glants_normalized_phone", "ix_glants_website_domain", "ix_glants_email",
                            "ix_glants_city", "ix_glants_empresa_daily_runs_id", "ix_glants_empresa_daily_runs_empresa_id",
                            "ix_glants_empresa_daily_runs_run_date", "ix_glants_empresa_daily_runs_job_id",
                            "ix_glants_empresas_busquedas_id", "ix_glants_empresas_busquedas_empresa_id"}) {
    EXPECT_TRUE(indexes.count(index)) << index;
  }
  // These names are checked on the server only. That the pairs are unique on SQLite too is shown
  // by behaviour in UniquePairsRefuseDuplicates, which runs on both kinds.
  if (GetParam() == DbKind::mysql) {
    for (const char* index : {"uniq_gea_empresa_glant", "idx_gea_empresa_estado", "idx_gea_glant",
                              "uq_glants_empresa_daily_run"}) {
      EXPECT_TRUE(indexes.count(index)) << index;
    }
  }
  // This compares the whole list in order, so adding, dropping or moving a column of this table
  // means changing the expectation as well.
  EXPECT_EQ(columns("category_aliases"),
            (std::vector<std::string>{"id", "alias", "category_group", "created_at", "updated_at"}));
}

TEST_P(DatabaseTest, SecondStartChangesNothing) {
  database_->create_schema();
  std::map<std::string, std::vector<std::string>> before;
  // The columns are recorded per table before the second start. A table that appears only
  // afterwards finds an empty list under its name in the map, so the comparison below fails for it
  // too.
  for (const auto& table : tables()) before[table] = columns(table);
  auto indexes_before = index_names();
  database_->create_schema();
  for (const auto& table : tables()) EXPECT_EQ(columns(table), before[table]) << table;
  EXPECT_EQ(index_names(), indexes_before);
}

// The first half goes through the model and fails at commit(); the second half uses plain SQL and
// fails at execute(). Both have to be refused by the database's own unique keys.
TEST_P(DatabaseTest, UniquePairsRefuseDuplicates) {
  database_->create_schema();
  {
    storage::UnitOfWork uow(engine());
    CompanyDailyRun run;
    run.empresa_id = "7";
    run.run_date = "2026-12-18";
    run.city = "Rosario";
    uow.add(run);
    uow.commit();
  }
  {
    storage::UnitOfWork uow(engine());
    CompanyDailyRun run;
    run.empresa_id = "7";
    run.run_date = "2026-12-18";
    // Only the city differs from the stored run, so the refusal shows that the company and the
    // date alone make the key.
    run.city = "Córdoba";
    uow.add(run);
    try {
      uow.commit();
      FAIL() << "duplicate daily run stored";
    } catch (const storage::DatabaseError& error) {
      EXPECT_EQ(error.kind(), storage::ErrorKind::integrity) << error.what();
    }
  }
  storage::UnitOfWork uow(engine());
  const std::string insert =
      "INSERT INTO glants_empresas_acciones (empresa_id, glant_id, estado, created_at, updated_at) "
      "VALUES (?, ?, 'nuevo', ?, ?)";
  // The pair (7, 42) is stored once and refused the second time, then (8, 42) is accepted because
  // only the pair must be unique. The count of 2 also shows that the refused insert did not take
  // the first row with it.
  uow.execute(insert, {std::string("7"), 42LL, storage::utc_now(), storage::utc_now()});
  EXPECT_THROW(uow.execute(insert, {std::string("7"), 42LL, storage::utc_now(), storage::utc_now()}),
               storage::DatabaseError);
  uow.execute(insert, {std::string("8"), 42LL, storage::utc_now(), storage::utc_now()});
  EXPECT_EQ(storage::as_integer(*uow.scalar("SELECT COUNT(*) FROM glants_empresas_acciones")), 2);
}

TEST_P(DatabaseTest, JsonWithAccentsAndAstralCharactersRoundTrips) {
  database_->create_schema();
  nlohmann::json keywords = {"Panadería", "Cabañas 𝄞", "ü"};
  long long id = 0;
  {
    storage::UnitOfWork uow(engine());
    SearchJob job;
    job.name = "Córdoba – señal";
    job.keywords_json = util::to_storage_json(keywords);
    auto held = uow.add(job);
    uow.commit();
    id = held->id;
  }
  storage::UnitOfWork uow(engine());
  auto job = uow.get<SearchJob>(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->name, "Córdoba – señal");
  EXPECT_EQ(util::parse_json(job->keywords_json).value(), keywords);
  // The stored text itself is checked, not just its parsed value: characters outside ASCII are
  // escaped and a space follows each comma. The clef, U+1D11E, lies beyond 16 bits and becomes a
  // surrogate pair: 0x1D11E - 0x10000 = 0xD11E, whose upper ten bits give d834 and lower ten bits
  // dd1e.
  EXPECT_EQ(job->keywords_json, R"(["Panader\u00eda", "Caba\u00f1as \ud834\udd1e", "\u00fc"])");
  // The test set neither time, so both were filled in when the row was stored.
  ASSERT_TRUE(job->created_at && job->updated_at);
}

// add() only queues the lead, so the missing job is noticed at commit(). SQLite ignores foreign
// keys by default unless the connection turns them on, so on that database the test also guards
// this setting.
TEST_P(DatabaseTest, LeadNeedsAnExistingJob) {
  database_->create_schema();
  storage::UnitOfWork uow(engine());
  Lead lead;
  lead.job_id = 999;
  lead.source_keyword = "bar";
  lead.name = "Bar";
  lead.normalized_name = "bar";
  uow.add(lead);
  EXPECT_THROW(uow.commit(), storage::DatabaseError);
}

TEST_P(DatabaseTest, ChangesAreWrittenOnlyAtCommitAndRefreshUpdatedAt) {
  database_->create_schema();
  long long id = store_job();
  storage::UnitOfWork writer(engine());
  storage::UnitOfWork reader(engine());
  auto job = writer.get<SearchJob>(id);
  auto created = *job->created_at;
  job->status = "running";
  job->updated_at = storage::DateTime(std::chrono::seconds(0));  // an explicit value is kept
  EXPECT_TRUE(writer.has_pending_changes());
  // This read does two things: it shows that the pending change has not reached the database, and
  // it leaves a copy of the job in the reader's unit. That copy is what the get() after the commit
  // returns, until refresh() reads the row again.
  EXPECT_EQ(reader.get<SearchJob>(id)->status, "queued");
  writer.commit();
  auto seen = reader.get<SearchJob>(id);
  EXPECT_EQ(seen->status, "queued");  // the reader's copy is not expired
  ASSERT_TRUE(reader.refresh(seen));
  EXPECT_EQ(seen->status, "running");
  EXPECT_EQ(*seen->created_at, created);
  EXPECT_EQ(seen->updated_at->time_since_epoch().count(), 0);

  // The held updated_at is still the epoch value from the previous commit. As it was not changed
  // since then, the unit replaces it with the current time, which is why the count goes from 0 to
  // above 0.
  job->progress_percent = 5;  // no explicit updated_at: it is refreshed
  writer.commit();
  reader.refresh(seen);
  EXPECT_GT(seen->updated_at->time_since_epoch().count(), 0);
  EXPECT_FALSE(writer.has_pending_changes());
}

// The job's change and two runs with the same company and date go into one commit. The second run
// breaks the unique key, so nothing is stored, yet all three changes stay queued. Once the date is
// corrected, a plain second commit() writes them all, and the caller does not have to add anything
// again.
TEST_P(DatabaseTest, FailedCommitKeepsEveryChangeForTheNextCommit) {
  database_->create_schema();
  long long id = store_job();
  storage::UnitOfWork uow(engine());
  auto job = uow.get<SearchJob>(id);
  job->progress_percent = 40;
  CompanyDailyRun first;
  first.empresa_id = "1";
  first.run_date = "2026-01-01";
  first.city = "A";
  CompanyDailyRun clash = first;
  uow.add(first);
  auto second = uow.add(clash);
  EXPECT_THROW(uow.commit(), storage::DatabaseError);
  // An id of 0 means not stored. The failed commit must leave it so, or the unit would take the
  // row for an existing one and try to update it.
  EXPECT_EQ(second->id, 0);
  // The correction is made through the pointer that add() returned, as that is the row the unit
  // will write.
  second->run_date = "2026-01-02";
  uow.commit();
  storage::UnitOfWork check(engine());
  EXPECT_EQ(check.get<SearchJob>(id)->progress_percent, 40);
  EXPECT_EQ(check.select<CompanyDailyRun>("ORDER BY run_date").size(), 2u);
}

// The rollback has to reach both kinds of pending work: the edited row gets its loaded values back
// in the same object, so pointers held by callers remain valid, and the queued insert is
// forgotten. The commit that follows proves the queue is empty, since it stores no alias.
TEST_P(DatabaseTest, RollbackDropsChangesAndRestoresHeldRows) {
  database_->create_schema();
  long long id = store_job();
  storage::UnitOfWork uow(engine());
  auto job = uow.get<SearchJob>(id);
  job->status = "failed";
  CategoryAlias alias;
  alias.alias = "x";
  alias.category_group = "y";
  uow.add(alias);
  uow.rollback();
  EXPECT_EQ(job->status, "queued");
  EXPECT_FALSE(uow.has_pending_changes());
  uow.commit();
  EXPECT_TRUE(uow.select<CategoryAlias>().empty());
}

TEST_P(DatabaseTest, IdentityMapReturnsTheHeldCopy) {
  database_->create_schema();
  long long id = store_job();
  storage::UnitOfWork uow(engine());
  auto first = uow.get<SearchJob>(id);
  first->name = "changed in memory";
  auto again = uow.select<SearchJob>("WHERE id = ?", {id});
  ASSERT_EQ(again.size(), 1u);
  // The query did read the row, whose stored name is still "Job", but the unit returns the object
  // it already holds. An uncommitted edit is thus not overwritten by a later select, and one row
  // never has two diverging copies in a unit.
  EXPECT_EQ(again[0].get(), first.get());
  // After this the unit no longer knows the object, so the next get() builds a new one from the
  // database and the uncommitted name is gone.
  uow.expunge_all();
  EXPECT_EQ(uow.get<SearchJob>(id)->name, "Job");
}

// An older database whose tables lack the columns added later.
void create_old_schema(storage::UnitOfWork& uow, bool with_leads) {
  // SQLite numbers an INTEGER PRIMARY KEY by itself, while MySQL does so only with AUTO_INCREMENT.
  // Both tables use this text, and the inserts below leave the id out.
  std::string id = uow.dialect() == storage::Dialect::mysql ? "id INTEGER NOT NULL AUTO_INCREMENT PRIMARY KEY"
                                                       : "id INTEGER PRIMARY KEY";
  uow.execute("CREATE TABLE glants_jobs (" + id +
              ", name VARCHAR(180) NOT NULL, zone_mode VARCHAR(20) NOT NULL, city VARCHAR(160), latitude FLOAT, "
              "longitude FLOAT, radius_meters INTEGER NOT NULL, keywords_json JSON NOT NULL, search_emails INTEGER "
              "NOT NULL, search_socials INTEGER NOT NULL, max_results_per_keyword INTEGER NOT NULL, status "
              "VARCHAR(24) NOT NULL, total_raw INTEGER NOT NULL, total_processed INTEGER NOT NULL, total_duplicates "
              "INTEGER NOT NULL, total_review_pending INTEGER NOT NULL, error_message TEXT, created_at DATETIME NOT "
              "NULL, updated_at DATETIME NOT NULL)");
  // The callers let their unit end without commit(), so the rows survive only because execute()
  // outside a transaction takes effect at once. As the first row of a new table, this job gets id
  // 1, which the old lead below refers to as its job_id.
  uow.execute("INSERT INTO glants_jobs (name, zone_mode, radius_meters, keywords_json, search_emails, search_socials, "
              "max_results_per_keyword, status, total_raw, total_processed, total_duplicates, total_review_pending, "
              "created_at, updated_at) VALUES ('viejo', 'city', 5000, '[\"bar\"]', 1, 1, 20, 'completed', 3, 2, 1, "
              "0, '2024-01-01 10:00:00', '2024-01-01 10:00:00')");
  if (!with_leads) return;
  uow.execute("CREATE TABLE glants (" + id +
              ", job_id INTEGER NOT NULL, review_status VARCHAR(24) NOT NULL, duplicate_group_key VARCHAR(255), "
              "duplicate_confidence FLOAT, duplicate_reason VARCHAR(255), source_keyword VARCHAR(140) NOT NULL, "
              "keyword_group VARCHAR(140), google_place_id VARCHAR(180), name VARCHAR(255) NOT NULL, "
              "normalized_name VARCHAR(255) NOT NULL, category_text VARCHAR(255), category_group VARCHAR(140), "
              "primary_type VARCHAR(140), phone VARCHAR(80), normalized_phone VARCHAR(40), website VARCHAR(500), "
              "website_domain VARCHAR(180), email VARCHAR(255), facebook_url VARCHAR(500), instagram_url VARCHAR(500), "
              "linkedin_url VARCHAR(500), address VARCHAR(255), city VARCHAR(120), province VARCHAR(120), country "
              "VARCHAR(120), postal_code VARCHAR(40), latitude FLOAT, longitude FLOAT, rating FLOAT, review_count "
              "INTEGER, business_status VARCHAR(80), maps_url VARCHAR(500), opening_hours_json JSON, "
              "matched_keywords_json JSON NOT NULL, score INTEGER NOT NULL, notes TEXT, created_at DATETIME NOT NULL, "
              "updated_at DATETIME NOT NULL)");
  uow.execute("INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, phone, "
              "normalized_phone, email, matched_keywords_json, score, created_at, updated_at) VALUES (1, 'approved', "
              "'bar', 'Bar Viejo', 'bar viejo', '543414445566', '3414445566', 'info@barviejo.com.ar', '[\"bar\"]', 50, "
              "'2024-01-01 10:00:00', '2024-01-01 10:00:00')");
}

TEST_P(DatabaseTest, UpgradeAddsMissingColumnsAndKeepsData) {
  {
    // The unit is closed before the upgrade starts, so it holds no connection to the tables about
    // to be altered.
    storage::UnitOfWork uow(engine());
    create_old_schema(uow, true);
  }
  database_->create_schema();
  auto job_columns = columns("glants_jobs");
  for (const char* column : {"progress_percent", "scan_events_json", "resume_state_json", "cancel_requested",
                             "company_id", "source_meta_json"}) {
    EXPECT_NE(std::find(job_columns.begin(), job_columns.end(), column), job_columns.end()) << column;
  }
  auto lead_columns = columns("glants");
  for (const char* column : {"merged_into_lead_id", "duplicate_scope", "duplicate_reference_lead_id", "email_status",
                             "phone_type", "phone_valid", "whatsapp"}) {
    EXPECT_NE(std::find(lead_columns.begin(), lead_columns.end(), column), lead_columns.end()) << column;
  }
  storage::UnitOfWork uow(engine());
  auto events = uow.scalar("SELECT scan_events_json FROM glants_jobs WHERE name = 'viejo'");
  ASSERT_TRUE(events);
  // The two databases differ for rows older than the column: on the server they receive an empty
  // list, on SQLite they stay NULL. Code that reads the events has to accept both.
  if (GetParam() == DbKind::mysql) {
    EXPECT_EQ(storage::as_text(*events).value_or("<null>"), "[]");
  } else {
    EXPECT_TRUE(storage::is_null(*events));
  }
  auto job = uow.select<SearchJob>("WHERE name = 'viejo'");
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(job[0]->total_raw, 3);
  // The old row was written without any progress, and through the model it must read as 0 and not
  // fail to load.
  EXPECT_EQ(job[0]->progress_percent, 0);
  auto leads = uow.select<Lead>();
  ASSERT_EQ(leads.size(), 1u);
  EXPECT_EQ(leads[0]->name, "Bar Viejo");
  EXPECT_FALSE(leads[0]->merged_into_lead_id);
  // Nothing is checked at start-up: the old lead waits for a job to touch it.
  EXPECT_EQ(leads[0]->email, "info@barviejo.com.ar");
  // The old lead has a phone and an e-mail, yet the fields that describe them stay empty: the
  // upgrade adds columns and does not work out values for them.
  EXPECT_FALSE(leads[0]->email_status);
  EXPECT_FALSE(leads[0]->phone_type);
  EXPECT_FALSE(leads[0]->phone_valid);
  EXPECT_FALSE(leads[0]->whatsapp);
}

// The order of the three calls is the point. With the leads table absent, the first run leaves the
// jobs table as it is. create_all() then makes the missing table but does not add columns to an
// existing one, so only the second run brings the old jobs table up to date.
TEST_P(DatabaseTest, JobsTableWithoutLeadsTableIsUpgradedOnTheSecondRun) {
  {
    storage::UnitOfWork uow(engine());
    create_old_schema(uow, false);
  }
  models::migrations::run_lightweight_migrations(engine());
  auto after_first = columns("glants_jobs");
  EXPECT_EQ(std::find(after_first.begin(), after_first.end(), "progress_percent"), after_first.end());
  models::create_all(engine());
  models::migrations::run_lightweight_migrations(engine());
  auto after_second = columns("glants_jobs");
  EXPECT_NE(std::find(after_second.begin(), after_second.end(), "progress_percent"), after_second.end());
}

TEST_P(DatabaseTest, GuardedAddIgnoresAnExistingColumnButNotOtherErrors) {
  database_->create_schema();
  storage::UnitOfWork uow(engine());
  // The column exists: on MySQL the check skips it, elsewhere the duplicate error is ignored.
  EXPECT_NO_THROW(models::migrations::add_column_if_missing(uow, "glants_jobs", "progress_percent",
                                                    "ALTER TABLE glants_jobs ADD COLUMN progress_percent INTEGER"));
  // No column named "broken" exists, so the guard cannot skip the statement. Its failure comes
  // from the missing table and must reach the caller, or a failed upgrade would pass unnoticed.
  EXPECT_THROW(models::migrations::add_column_if_missing(uow, "glants_jobs", "broken",
                                                         "ALTER TABLE no_such_table ADD COLUMN x INTEGER"),
               storage::DatabaseError);
  // What the guard recognizes: the driver's own error for a column added twice.
  try {
    uow.execute("ALTER TABLE glants_jobs ADD COLUMN progress_percent INTEGER");
    ADD_FAILURE() << "the column was added twice";
  } catch (const storage::DatabaseError& error) {
    EXPECT_EQ(error.kind(), storage::ErrorKind::duplicate_column) << error.what();
  }
}

// Two kinds of work are abandoned in the first scope: a statement already run inside the
// transaction and a row still queued in the unit. Leaving the scope has to undo the one and forget
// the other, otherwise the later commit() would store the job.
TEST_P(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  database_->create_schema();
  storage::UnitOfWork uow(engine());
  {
    storage::Transaction transaction(uow);
    transaction.begin();
    uow.execute("INSERT INTO app_settings (setting_key) VALUES (?)", {std::string("sin_confirmar")});
    SearchJob job;
    job.name = "Sin confirmar";
    uow.add(job);
    // The scope ends without commit(), as when an exception leaves it.
  }
  uow.commit();  // nothing of the abandoned scope is left to write
  {
    storage::Transaction transaction(uow);
    // The parameters come from a function, which is called when the statement is sent at commit.
    // begin() is not called in this scope: commit() alone is enough to write the queued work.
    uow.execute_at_commit("INSERT INTO app_settings (setting_key) VALUES (?)",
                          [] { return storage::Params{std::string("confirmado")}; });
    transaction.commit();
  }
  storage::UnitOfWork reader(engine());
  auto keys = reader.query("SELECT setting_key FROM app_settings ORDER BY setting_key");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(storage::as_text(keys[0][0]).value_or(""), "confirmado");
  EXPECT_TRUE(reader.select<SearchJob>().empty());
}

// One commit of several new rows, a changed row and statements that read the
// new ids (on MariaDB all sent together): each held row gets the id of its
// own stored row, and the statements see them.
TEST_P(DatabaseTest, OneCommitGivesEachNewRowItsOwnIdAndTheLaterStatementsSeeThem) {
  database_->create_schema();
  long long id = store_job("Existente");
  storage::UnitOfWork uow(engine());
  auto existing = uow.get<SearchJob>(id);
  existing->progress_percent = 7;
  std::vector<std::shared_ptr<SearchJob>> added;
  for (const char* name : {"Primero", "Segundo", "Tercero"}) {
    SearchJob job;
    job.name = name;
    added.push_back(uow.add(job));
  }
  for (const auto& job : added) {
    // The lambda holds the shared pointer and reads job->id only when the commit asks for the
    // parameters, after the inserts. Building them here would bind the id 0 that every new row
    // still has, and no city would be set.
    uow.execute_at_commit("UPDATE glants_jobs SET city = ? WHERE id = ?",
                          [job] { return storage::Params{"ciudad de " + job->name, job->id}; });
  }
  uow.commit();
  storage::UnitOfWork reader(engine());
  std::set<long long> ids;
  for (const auto& job : added) {
    ids.insert(job->id);
    auto stored = reader.get<SearchJob>(job->id);
    ASSERT_TRUE(stored) << job->name;
    EXPECT_EQ(stored->name, job->name);
    EXPECT_EQ(stored->city.value_or(""), "ciudad de " + job->name);
  }
  // Three distinct ids rule out that one generated id was given to several rows; the name checks
  // above rule out that ids were swapped between them.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(reader.get<SearchJob>(id)->progress_percent, 7);
  // The held rows are the stored ones: a later change updates them, inserting nothing.
  added[1]->progress_percent = 50;
  uow.commit();
  // The reader already holds this job from the loop above, so without refresh() the next get()
  // would return the old progress.
  reader.refresh(reader.get<SearchJob>(added[1]->id));
  EXPECT_EQ(reader.get<SearchJob>(added[1]->id)->progress_percent, 50);
  // The four rows are "Existente" and the three added ones; a fifth would mean that the later
  // change was stored as a new row.
  EXPECT_EQ(reader.select<SearchJob>().size(), 4u);
}

// A read handed over a row at a time reuses one row: a column that is a long
// text, then NULL, then a number, then a short text again must read as each
// row holds it, exactly as the whole read gives it.
TEST_P(DatabaseTest, RowsReadOneAtATimeMatchTheWholeRead) {
  storage::UnitOfWork uow(engine());
  uow.execute("CREATE TABLE row_reads (id INTEGER PRIMARY KEY, body TEXT, amount INTEGER)");
  const std::vector<std::optional<std::string>> bodies = {
      std::string(200, 'x'), std::nullopt, std::string("42"), std::string("é"), std::string(), std::string(40, 'y')};
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Each row fills either the body or the amount and leaves the other NULL. The second row, for
    // instance, is (2, NULL, 7), so COALESCE gives 7 there and the text elsewhere, and on SQLite
    // that column changes its type from row to row.
    storage::Params row{static_cast<long long>(i + 1), std::monostate{}, std::monostate{}};
    if (bodies[i]) row[1] = *bodies[i];
    else row[2] = 7LL;
    uow.execute("INSERT INTO row_reads (id, body, amount) VALUES (?, ?, ?)", row);
  }
  uow.commit();
  const std::string sql = "SELECT id, body, amount, COALESCE(body, amount) FROM row_reads WHERE id > ? ORDER BY id";
  auto whole = uow.query(sql, {0LL});
  std::vector<storage::ResultRow> one_at_a_time;
  // The callback receives a row that is overwritten for the next one, so it has to copy what it
  // wants to keep; push_back() does that here. A stored reference would end up showing later data.
  uow.query_each(sql, {0LL}, [&](storage::ResultRow& row) { one_at_a_time.push_back(row); });
  ASSERT_EQ(whole.size(), bodies.size());
  EXPECT_EQ(one_at_a_time, whole);
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The optionals are compared, so the empty text of the fifth row must come back as an empty
    // text and not as NULL.
    EXPECT_EQ(storage::as_text(one_at_a_time[i][1]), bodies[i]) << i;
    EXPECT_EQ(storage::as_integer(one_at_a_time[i][2]).has_value(), !bodies[i].has_value()) << i;
  }
}

// Every TEST_P above runs once for each kind. The function supplies the test name's suffix, which
// GoogleTest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, DatabaseTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

// MySQL only: a connection killed from outside before the commit.
TEST(MysqlConnectionLoss, CommitAfterKilledConnectionFailsTransientlyThenSucceedsWithEverything) {
  TestDatabase database(DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  SearchJob job;
  job.name = "antes";
  auto held = uow.add(job);
  uow.commit();
  // One changed row and one new row are left pending, so the test can tell whether a lost
  // connection costs the unit either kind of work.
  held->progress_percent = 77;
  SearchJob added;
  added.name = "nuevo";
  uow.add(added);
  // Lease the connection, then kill it from a second connection.
  auto connection_id = storage::as_integer(*uow.scalar("SELECT CONNECTION_ID()")).value();
  {
    // The kill needs a connection of its own, hence a separate engine. The victim learns of it
    // only when it next uses its connection, which is the commit below.
    storage::UnitOfWork killer(database.another_engine());
    killer.execute("KILL CONNECTION " + std::to_string(connection_id));
  }
  try {
    uow.commit();
    FAIL() << "commit on a killed connection succeeded";
  } catch (const storage::DatabaseError& error) {
    // The separate error kind lets a caller tell a lost connection, after which the same commit
    // may be tried again, from an error in the data.
    EXPECT_EQ(error.kind(), storage::ErrorKind::connection_lost) << error.what();
  }
  // The dead connection has to be dropped first, so that the second commit leases a working one.
  // The pending changes belong to the unit and not to the connection, so they are still there;
  // finding exactly one "nuevo" shows that the retry stored nothing twice.
  uow.discard_connection();
  uow.commit();
  storage::UnitOfWork check(database.engine());
  EXPECT_EQ(check.get<SearchJob>(held->id)->progress_percent, 77);
  EXPECT_EQ(check.select<SearchJob>("WHERE name = 'nuevo'").size(), 1u);
}

}  // namespace
}  // namespace glants

namespace glants {
namespace {

// A transaction opened together with its first statement (one round trip on
// MariaDB) is the same as one opened alone: the statement's locks hold until
// the commit, and what is written after it commits or rolls back with it.
TEST(MysqlTransactions, OpenedWithALockingReadKeepsTheLockUntilTheCommit) {
  TestDatabase database(DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  storage::UnitOfWork holder(database.engine());
  long long job_id = testing::store_job(holder, "Bloqueado")->id;
  // SELECT ... INTO puts the count in a session variable and returns no rows, so another statement
  // can follow it in the same round trip. FOR UPDATE still locks the job's row.
  const std::string lock = "SELECT COUNT(*) INTO @held FROM glants_jobs WHERE id = ? FOR UPDATE";
  // NOWAIT makes a locked row an immediate error; without it the probe would wait for the server's
  // lock timeout.
  const std::string try_lock = "SELECT id FROM glants_jobs WHERE id = ? FOR UPDATE NOWAIT";
  storage::UnitOfWork other(database.another_engine());
  // This is an ordinary read without a lock, so it does not wait for the holder and sees only
  // committed names.
  auto name = [&] { return storage::as_text(*other.scalar("SELECT name FROM glants_jobs WHERE id = ?", {job_id})); };

  holder.begin_with(lock, {job_id});
  holder.execute("UPDATE glants_jobs SET name = 'del que bloquea' WHERE id = ?", {job_id});
  EXPECT_TRUE(holder.wrote_in_transaction());
  EXPECT_THROW(other.query(try_lock, {job_id}), storage::DatabaseError);
  // The refused probe may have left its connection in the middle of something, so it is given up
  // and the next statement starts on another one.
  other.discard_connection();
  holder.rollback();
  EXPECT_EQ(name(), "Bloqueado");

  holder.begin_with(lock, {job_id});
  // A locking read alone does not count as a write; in the first round the flag was true only
  // after the UPDATE.
  EXPECT_FALSE(holder.wrote_in_transaction());
  EXPECT_THROW(other.query(try_lock, {job_id}), storage::DatabaseError);
  other.discard_connection();
  holder.execute("UPDATE glants_jobs SET name = 'confirmado' WHERE id = ?", {job_id});
  holder.commit();
  EXPECT_EQ(name(), "confirmado");
  EXPECT_EQ(other.query(try_lock, {job_id}).size(), 1u);
  // The probe succeeded this time, so the row lock could now belong to this unit; ending its
  // transaction frees the row for what follows.
  other.commit();

  // A query read with the lock sees what was committed before it and holds
  // the lock as well; the connection then runs the next statements as usual.
  other.execute("UPDATE glants_jobs SET name = 'de otro' WHERE id = ?", {job_id});
  // The second statement's rows are what begin_with() returns. @held is 1 because the lock
  // statement found one job, and the name is the one committed just before, so the read is no
  // older than the lock.
  auto rows = holder.begin_with(lock, {job_id}, "SELECT name, @held FROM glants_jobs WHERE id = ?", {job_id});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(storage::as_text(rows[0][0]).value_or(""), "de otro");
  EXPECT_EQ(storage::as_integer(rows[0][1]).value_or(0), 1);
  EXPECT_THROW(other.query(try_lock, {job_id}), storage::DatabaseError);
  other.discard_connection();
  EXPECT_EQ(storage::as_text(*holder.scalar("SELECT name FROM glants_jobs WHERE id = ?", {job_id})).value_or(""),
            "de otro");
  holder.execute("UPDATE glants_jobs SET name = 'otra vez' WHERE id = ?", {job_id});
  holder.commit();
  EXPECT_EQ(name(), "otra vez");
  // A query that finds nothing gives an empty result, not an error, and the transaction is open
  // all the same, so it still has to be ended.
  EXPECT_TRUE(holder.begin_with(lock, {job_id}, "SELECT id FROM glants_jobs WHERE id = 0", {}).empty());
  holder.rollback();
  EXPECT_EQ(name(), "otra vez");
}

// The statements sent together carry their values as literals: every kind of
// value, texts with quotes, backslashes, accents and question marks, comes
// back as it was sent, as a plain query gives it back.
TEST(MysqlTransactions, ValuesSentTogetherComeBackAsTheyWereSent) {
  TestDatabase database(DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  // The integer is one above the smallest 64-bit value, as C++ has no literal for the smallest
  // itself. The text mixes quotes, a backslash and question marks, which would break the statement
  // or shift the parameters if they were not escaped.
  const storage::Params values = {std::monostate{},
                             -9223372036854775807LL,
                             0.1,
                             -2.5e-300,
                             std::string("O'Higgins \\ \"Peña\" ¿? 🍕 ?"),
                             std::string(),
                             storage::DateTime(std::chrono::seconds(1767225599))};
  // Seven placeholders match the seven values. The quoted '?' after them is part of the SQL and
  // must not take a value. The casts give the NULL and the date a column type, so that the date
  // comes back as a date and not as text.
  std::string select = "SELECT CAST(? AS SIGNED), ?, ?, ?, ?, ?, CAST(? AS DATETIME), '?', 1.5, CAST(7 AS UNSIGNED)";
  auto together = uow.begin_with("SELECT 1 INTO @held", {}, select, values);
  // The transaction is ended first, so the plain query runs on its own; the two rows are then
  // compared column by column, types included.
  uow.rollback();
  auto plain = uow.query(select, values);
  ASSERT_EQ(together.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(together[0], plain[0]);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(together[0][i] == values[i]) << i;
  EXPECT_EQ(storage::as_text(together[0][7]).value_or(""), "?");
  EXPECT_EQ(storage::as_integer(together[0][9]).value_or(0), 7);

  // A failure inside the statements is classified as any other: a refused row is an integrity error.
  long long job_id = testing::store_job(uow, "Unico")->id;
  models::CategoryAlias alias;
  alias.alias = "pizzeria";
  alias.category_group = "gastronomia";
  uow.add(alias);
  uow.commit();
  auto job = uow.get<SearchJob>(job_id);
  job->progress_percent = 9;
  uow.add(alias);  // the same alias again
  try {
    uow.commit();
    ADD_FAILURE() << "a repeated alias was stored";
  } catch (const storage::DatabaseError& error) {
    EXPECT_EQ(error.kind(), storage::ErrorKind::integrity) << error.what();
  }
  storage::UnitOfWork reader(database.engine());
  // The progress change was valid and was sent along with the repeated alias, so it must be undone
  // with it.
  EXPECT_NE(reader.get<SearchJob>(job_id)->progress_percent, 9);  // nothing of the failed commit stays
}

TEST(MysqlPool, DefaultsAndTheLimitOfOpenConnections) {
  storage::PoolOptions defaults;
  EXPECT_EQ(defaults.pool_size, 20);
  EXPECT_EQ(defaults.max_overflow, 40);
  EXPECT_DOUBLE_EQ(defaults.timeout_seconds, 60.0);
  EXPECT_DOUBLE_EQ(defaults.recycle_seconds, 180.0);
  EXPECT_TRUE(defaults.pre_ping);

  testing::TestDatabase database(testing::DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  storage::PoolOptions small;
  // Two pooled connections and one extra allow three at a time, which the three holders below use
  // up; the fourth request waits half a second and then fails.
  small.pool_size = 2;
  small.max_overflow = 1;
  small.timeout_seconds = 0.5;
  auto engine = storage::Engine::create(database.url(), small);
  std::vector<std::unique_ptr<storage::UnitOfWork>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<storage::UnitOfWork>(engine));
    holders.back()->execute("START TRANSACTION");  // keeps the connection leased
  }
  EXPECT_EQ(engine->open_connections(), 3);
  storage::UnitOfWork waiting(engine);
  auto started = std::chrono::steady_clock::now();
  try {
    waiting.scalar("SELECT 1");
    FAIL() << "a fourth connection was opened";
  } catch (const storage::DatabaseError& error) {
    EXPECT_EQ(error.kind(), storage::ErrorKind::pool_exhausted) << error.what();
    EXPECT_NE(std::string(error.what()).find("QueuePool limit"), std::string::npos) << error.what();
  }
  // The limit is 500 ms; the check asks for 450 so that small timer differences do not fail it,
  // while an error raised without waiting still does.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
  // A connection given back in time reaches the waiter.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Destroying the last holder returns its connection after about 100 ms, well within the
    // waiter's 500 ms. Until join(), only this thread touches the vector.
    holders.pop_back();
  });
  EXPECT_EQ(storage::as_integer(*waiting.scalar("SELECT 1")), 1);
  releaser.join();
  // The waiter was served with the returned connection, so the number of open ones has not gone
  // above the limit of three.
  EXPECT_LE(engine->open_connections(), 3);
}

}  // namespace
}  // namespace glants
