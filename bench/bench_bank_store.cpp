// Storing results against a 1 000 000-lead bank on SQLite: historical
// look-ups included, no network, no enrichment. Prints results per second;
// with GLANTS_BENCH_STATEMENTS=1 also the time spent in each SQL statement of
// the measured loop (sqlite3_step is wrapped at link time, so the storage
// layer is measured as it is).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/migrations.h"
#include "app/models.h"
#include "app/services/jobs/service.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_env.h"

namespace {

struct StatementTime {
  long long steps = 0;
  double seconds = 0;
};

bool g_profiling = false;
std::map<std::string, StatementTime> g_statements;

void print_statement_profile(double loop_seconds, int results) {
  std::vector<std::pair<std::string, StatementTime>> rows(g_statements.begin(), g_statements.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
  double in_sqlite = 0;
  for (const auto& [_, time] : rows) in_sqlite += time.seconds;
  std::printf("statement profile: %.1f%% of the loop inside sqlite3_step\n", 100 * in_sqlite / loop_seconds);
  std::printf("%10s %12s %12s %7s  %s\n", "steps", "us/result", "us/step", "share", "statement");
  for (const auto& [sql, time] : rows) {
    std::printf("%10lld %12.1f %12.2f %6.1f%%  %.150s\n", time.steps, 1e6 * time.seconds / results,
                1e6 * time.seconds / static_cast<double>(time.steps), 100 * time.seconds / loop_seconds, sql.c_str());
  }
}

}  // namespace

extern "C" int __real_sqlite3_step(sqlite3_stmt* statement);
extern "C" int __wrap_sqlite3_step(sqlite3_stmt* statement) {
  if (!g_profiling) return __real_sqlite3_step(statement);
  auto started = std::chrono::steady_clock::now();
  int result = __real_sqlite3_step(statement);
  StatementTime& time = g_statements[sqlite3_sql(statement)];
  time.steps += 1;
  time.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

int main() {
  using namespace glants;
  testing::TempDir dir;
  auto engine = db::Engine::create("sqlite:///" + (dir.path() / "bank.db").string());
  migrations::run_lightweight_migrations(engine);
  models::create_all(engine);
  db::UnitOfWork uow(engine);
  auto bank_job = testing::store_job(uow, "Banco");
  // GLANTS_BENCH_BANK_SIZE: another bank size, for the scale table.
  const char* wanted_size = std::getenv("GLANTS_BENCH_BANK_SIZE");
  const long long bank_size = wanted_size ? std::max(1000LL, std::atoll(wanted_size)) : 1000000;
  auto started = std::chrono::steady_clock::now();
  // 200 cities, names and phones unique per row.
  uow.execute(
      "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, normalized_phone, "
      "website_domain, matched_keywords_json, score, category_group, created_at, updated_at) "
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
      "SELECT ?, 'pending', 'bar', 'Negocio ' || x, 'negocio ' || x, 'Ciudad ' || (x % 200), 341000000 + x, "
      "'negocio' || x || '.com.ar', '[\"bar\"]', 10, 'gastronomia', '2025-01-01 00:00:00', '2025-01-01 00:00:00' FROM n",
      {bank_size, bank_job->id});
  double seeding = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  auto job = testing::store_job(uow, "Actual", "Ciudad 7");
  if (std::getenv("GLANTS_BENCH_STEPS")) {
    jobs::SearchJobService probe(uow);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) probe._find_historical_duplicate(testing::candidate("Local " + std::to_string(i), "Ciudad 7"), job->id);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i)
      uow.query("SELECT id, normalized_name, category_group FROM glants WHERE city = ? COLLATE NOCASE AND job_id <> ? ORDER BY created_at DESC, id DESC LIMIT 120", {std::string("ciudad 7"), job->id});
    auto tq = std::chrono::steady_clock::now();
    std::printf("name query: %.3f ms\n", std::chrono::duration<double, std::milli>(tq - t1).count() / 300);
    t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) { job->total_raw += 1; probe._commit_with_retry(); }
    auto t2 = std::chrono::steady_clock::now();
    auto t3 = std::chrono::steady_clock::now();
    jobs::JobKeyMap probe_keys;
    for (int i = 0; i < 300; ++i) probe._store_candidate(*job, testing::candidate("Sin ciudad " + std::to_string(i), ""), "bar", probe_keys);
    auto t4 = std::chrono::steady_clock::now();
    std::printf("insert and commit: %.3f ms\n", std::chrono::duration<double, std::milli>(t4 - t3).count() / 300);
    std::printf("find: %.3f ms, job save: %.3f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count() / 300,
                std::chrono::duration<double, std::milli>(t2 - t1).count() / 300);
  }
  jobs::SearchJobService service(uow);
  jobs::JobKeyMap keys;
  const int results = 3000;
  g_profiling = std::getenv("GLANTS_BENCH_STATEMENTS") != nullptr;
  started = std::chrono::steady_clock::now();
  for (int i = 0; i < results; ++i) {
    auto candidate = testing::candidate("Local nuevo " + std::to_string(i), "Ciudad 7");
    if (i % 5 == 0) candidate.normalized_phone = std::to_string(341000000 + 7 + 200 * i);  // a bank phone
    if (i % 7 == 0) candidate.normalized_name = "negocio " + std::to_string(7 + 200 * i);  // a bank name in the city
    if (i % 11 == 0) candidate.website_domain = "local" + std::to_string(i % 50) + ".com.ar";  // repeats in the job
    service._store_candidate(*job, candidate, "bar", keys);
    job->total_raw += 1;
    service._commit_with_retry();  // the sweep saves the job after every result
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  g_profiling = false;
  double rate = results / elapsed;
  if (!g_statements.empty()) print_statement_profile(elapsed, results);
  std::printf("bank_seed_seconds: %.1f (%lld leads)\n", seeding, bank_size);
  std::printf("store_results_per_second_1m_bank_sqlite: %.0f (bar 1000/s; ratio %.2f)\n", rate, rate / 1000.0);
  return 0;
}
