// No statement on the per-result path scans the lead table: every statement
// that storing results (and the home counts) runs is checked with SQLite's
// EXPLAIN QUERY PLAN, and on MariaDB with EXPLAIN (no full scan of a table or
// the lead table's index, no sort of its rows).
#include <gtest/gtest.h>

#include "app/services/jobs/service.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/sqlite_statements.h"
#include "tests/support/test_db.h"
#include "tests/support/service_internals.h"

namespace glants::jobs {
namespace {

using testing::SqliteStatements;

void seed_bank(db::UnitOfWork& uow, long long bank_job_id) {
  uow.begin();
  for (int i = 0; i < 3000; ++i) {
    uow.execute(
        "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, normalized_phone, "
        "website_domain, google_place_id, matched_keywords_json, score, created_at, updated_at) VALUES "
        "(?, 'pending', 'bar', ?, ?, ?, ?, ?, ?, '[\"bar\"]', 10, '2025-01-01 00:00:00', '2025-01-01 00:00:00')",
        {bank_job_id, "Negocio " + std::to_string(i), "negocio " + std::to_string(i),
         i % 3 ? std::string("Rosario") : std::string("Cordoba"), std::to_string(3410000000LL + i),
         "negocio" + std::to_string(i) + ".com.ar", "place" + std::to_string(i)});
  }
  uow.commit();
}

// One result down every path: place, phone, domain, name match (among the
// newest and by the exact name), new lead, merge; then the home counts.
void store_every_kind_of_result(SearchJobService& service, models::SearchJob& job) {

  // One result down every path: place, phone, domain, name match, new lead, merge.
  std::vector<LeadCandidate> results;
  auto by_place = testing::candidate("Algo");
  by_place.google_place_id = "place7";
  results.push_back(by_place);
  auto by_phone = testing::candidate("Otro");
  by_phone.normalized_phone = "3410000008";
  results.push_back(by_phone);
  auto by_domain = testing::candidate("Dominio");
  by_domain.website_domain = "negocio10.com.ar";
  results.push_back(by_domain);
  results.push_back(testing::candidate("Negocio 11"));
  results.push_back(testing::candidate("Negocio 2998"));
  results.push_back(testing::candidate("Completamente Nuevo"));
  results.push_back(testing::candidate("Completamente Nuevo"));

  JobKeyMap keys;
  for (const auto& result : results) {
    // As the sweep: the result's lead and the job's counters in one commit.
    auto staged = testing::internals(service)._stage_candidate(job, result, "bar", keys);
    job.total_raw += 1;
    testing::internals(service)._commit_with_retry();
    testing::internals(service)._settle_stored_lead(staged, keys);
  }
  service.home_counts();
}

TEST(BankQueryPlan, PerResultStatementsUseIndexes) {
  SqliteStatements::install();
  testing::TestDatabase database(testing::DbKind::sqlite);
  database.create_schema();
  db::UnitOfWork uow(database.engine());
  util::FakeClock clock;
  SearchJobService service(uow, clock);
  seed_bank(uow, testing::store_job(uow, "Banco")->id);
  auto job = testing::store_job(uow, "Actual");

  SqliteStatements::clear();
  store_every_kind_of_result(service, *job);
  std::vector<std::string> statements = SqliteStatements::recorded();
  ASSERT_FALSE(statements.empty());

  int checked = 0;
  for (const std::string& sql : statements) {
    if (sql.rfind("SELECT", 0) != 0 && sql.rfind("UPDATE", 0) != 0 && sql.rfind("DELETE", 0) != 0) continue;
    ++checked;
    for (const auto& row : uow.query("EXPLAIN QUERY PLAN " + sql)) {
      std::string detail = db::as_text(row.back()).value_or("");
      // The lead table is what grows with the bank (the home counts also count jobs and searches whole).
      bool scans_the_bank = detail == "SCAN glants" || detail.rfind("SCAN glants ", 0) == 0;
      EXPECT_FALSE(scans_the_bank) << sql << "\n  plan: " << detail;
    }
  }
  EXPECT_GE(checked, 8);
}

// MariaDB's general log, on for the test's one connection, tells the
// statements with their values as the server received them.
TEST(BankQueryPlan, PerResultStatementsUseIndexesOnMariadb) {
  testing::TestDatabase database(testing::DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  db::PoolOptions one_connection;
  one_connection.pool_size = 1;
  one_connection.max_overflow = 0;
  auto engine = db::Engine::create(database.url(), one_connection);
  db::UnitOfWork uow(engine);
  util::FakeClock clock;
  SearchJobService service(uow, clock);
  seed_bank(uow, testing::store_job(uow, "Banco")->id);
  uow.execute("ANALYZE TABLE glants");
  auto job = testing::store_job(uow, "Actual");
  long long connection = db::as_integer(*uow.scalar("SELECT CONNECTION_ID()")).value_or(0);

  uow.execute("SET GLOBAL log_output = 'TABLE'");
  uow.execute("SET GLOBAL general_log = 1");
  store_every_kind_of_result(service, *job);
  uow.execute("SET GLOBAL general_log = 0");
  auto logged = uow.query("SELECT argument FROM mysql.general_log WHERE thread_id = ? AND command_type = 'Query'",
                          {connection});

  int checked = 0;
  for (const auto& entry : logged) {
    std::string sql = db::as_text(entry.at(0)).value_or("");
    bool reads = sql.rfind("SELECT", 0) == 0 && sql.find(" FROM ") != std::string::npos;
    bool changes = sql.rfind("UPDATE", 0) == 0 || sql.rfind("DELETE", 0) == 0;
    if ((!reads && !changes) || sql.find("mysql.general_log") != std::string::npos) continue;
    ++checked;
    for (const auto& row : uow.query("EXPLAIN " + sql)) {
      // id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
      std::string table = db::as_text(row.at(2)).value_or("");
      std::string type = db::as_text(row.at(3)).value_or("");
      std::string extra = db::as_text(row.at(9)).value_or("");
      if (table != "glants") continue;  // the lead table is what grows with the bank
      EXPECT_TRUE(type != "ALL" && type != "index") << sql << "\n  " << type << " " << extra;
      EXPECT_EQ(extra.find("filesort"), std::string::npos) << sql << "\n  " << extra;
    }
  }
  EXPECT_GE(checked, 8);
}

}  // namespace
}  // namespace glants::jobs
