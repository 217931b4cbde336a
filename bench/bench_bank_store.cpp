// Storing results against a 1 000 000-lead bank on SQLite: historical
// look-ups included, no network, no enrichment. Prints results per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/migrations.h"
#include "app/models.h"
#include "app/services/jobs/service.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_env.h"

int main() {
  using namespace glants;
  testing::TempDir dir;
  auto engine = db::Engine::create("sqlite:///" + (dir.path() / "bank.db").string());
  migrations::run_lightweight_migrations(engine);
  models::create_all(engine);
  db::UnitOfWork uow(engine);
  auto bank_job = testing::store_job(uow, "Banco");
  const long long bank_size = 1000000;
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
  double rate = results / elapsed;
  std::printf("bank_seed_seconds: %.1f (%lld leads)\n", seeding, bank_size);
  std::printf("store_results_per_second_1m_bank_sqlite: %.0f (bar 1000/s; ratio %.2f)\n", rate, rate / 1000.0);
  return 0;
}
