// No statement on the per-result path scans the lead table on SQLite: every
// statement that storing results runs is checked with EXPLAIN QUERY PLAN.
#include <gtest/gtest.h>

#include "app/services/jobs/service.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/sqlite_statements.h"
#include "tests/support/test_db.h"
#include "tests/support/service_internals.h"

namespace glants::jobs {
namespace {

using testing::SqliteStatements;

// Fills a bank, stores six results through the service while its statements are recorded, then
// asks SQLite for the plan of each recorded read, update and delete.
TEST(BankQueryPlan, PerResultStatementsUseIndexes) {
  SqliteStatements::install();
  testing::TestDatabase database(testing::DbKind::sqlite);
  database.create_schema();
  db::UnitOfWork uow(database.engine());
  util::FakeClock clock;
  SearchJobService service(uow, clock);
  auto bank_job = testing::store_job(uow, "Banco");
  uow.execute("BEGIN");
  // Phone, domain, place and name all derive from the index, so the results below can name
  // existing rows: "place7" is row 7, and phone 3410000008 is row 8.
  for (int i = 0; i < 3000; ++i) {
    uow.execute(
        "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, normalized_phone, "
        "website_domain, google_place_id, matched_keywords_json, score, created_at, updated_at) VALUES "
        "(?, 'pending', 'bar', ?, ?, ?, ?, ?, ?, '[\"bar\"]', 10, '2025-01-01 00:00:00', '2025-01-01 00:00:00')",
        {bank_job->id, "Negocio " + std::to_string(i), "negocio " + std::to_string(i),
         i % 3 ? std::string("Rosario") : std::string("Cordoba"), std::to_string(3410000000LL + i),
         "negocio" + std::to_string(i) + ".com.ar", "place" + std::to_string(i)});
  }
  uow.execute("COMMIT");
  auto job = testing::store_job(uow, "Actual");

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
  // The same name comes twice on purpose: the first finds no match and becomes a lead, which the
  // second can then be merged into.
  results.push_back(testing::candidate("Completamente Nuevo"));
  results.push_back(testing::candidate("Completamente Nuevo"));

  JobKeyMap keys;
  // Drops what the setup recorded, so that only the storing of results is judged.
  SqliteStatements::clear();
  for (const auto& result : results) {
    testing::internals(service)._store_candidate(*job, result, "bar", keys);
    job->total_raw += 1;  // the sweep saves the job after every result
    testing::internals(service)._commit_with_retry();
  }
  // Taken before the plans are requested, because those queries run on the same database.
  std::vector<std::string> statements = SqliteStatements::recorded();
  ASSERT_FALSE(statements.empty());

  int checked = 0;
  for (const std::string& sql : statements) {
    // Keeps statements that begin with one of these words; inserts and transaction commands are
    // passed over.
    if (sql.rfind("SELECT", 0) != 0 && sql.rfind("UPDATE", 0) != 0 && sql.rfind("DELETE", 0) != 0) continue;
    ++checked;
    for (const auto& row : uow.query("EXPLAIN QUERY PLAN " + sql)) {
      std::string detail = db::as_text(row.back()).value_or("");
      // The last column of a plan row describes the access. "SEARCH" through an index passes and
      // "SCAN" of a table fails, while a constant row reads no table.
      bool scans_a_table = detail.rfind("SCAN ", 0) == 0 && detail != "SCAN CONSTANT ROW";
      EXPECT_FALSE(scans_a_table) << sql << "\n  plan: " << detail;
    }
  }
  // A lower bound keeps the test from passing when the recorder or the filter let almost nothing
  // through.
  EXPECT_GE(checked, 8);
}

}  // namespace
}  // namespace glants::jobs
