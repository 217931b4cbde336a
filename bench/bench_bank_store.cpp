// Storing results against a 1 000 000-lead bank on SQLite and on MariaDB: historical
// look-ups included, no network, no enrichment. Prints results per second;
// with GLANTS_BENCH_STEPS set, also the time of each statement per result.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/models/migrations.h"
#include "app/models/models.h"
#include "app/services/jobs/service.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/sqlite_statement_times.h"
#include "tests/support/test_env.h"
#include "app/services/jobs/job_context.h"
#include "app/services/jobs/lead_store.h"

namespace {

using namespace glants;

constexpr long long kBankSize = 1000000;
constexpr int kResults = 3000;

services::jobs::LeadCandidate result_candidate(int i, const std::string& city = "Ciudad 7") {
  auto candidate = testing::candidate("Local nuevo " + std::to_string(i), city);
  if (i % 5 == 0) candidate.normalized_phone = std::to_string(341000000 + 7 + 200 * i);  // a bank phone
  if (i % 7 == 0) candidate.normalized_name = "negocio " + std::to_string(7 + 200 * i);  // a bank name in the city
  if (i % 11 == 0) candidate.website_domain = "local" + std::to_string(i % 50) + ".com.ar";  // repeats in the job
  return candidate;
}

// One result as the sweep stores it: the lead and the job saved by one commit. Not inlined,
// so a profiler can count exactly this (callgrind --toggle-collect=store_one_result*).
[[gnu::noinline]] void store_one_result(services::jobs::SearchJobService& service, models::SearchJob& job,
                                        const services::jobs::LeadCandidate& candidate,
                                        services::jobs::JobKeyMap& keys) {
  auto staged = services::jobs::LeadStore(service.context())._stage_candidate(job, candidate, "bar", keys);
  job.total_raw += 1;
  services::jobs::JobPart(service.context())._commit_with_retry();
  services::jobs::LeadStore(service.context())._settle_stored_lead(staged, keys);
}

// The statement with a long column list cut short, so the WHERE that tells look-ups apart stays visible.
std::string shown(const std::string& sql) {
  std::string text = sql;
  for (const char* marker : {"SELECT ", "INSERT INTO glants ("}) {
    size_t start = text.find(marker);
    size_t end = text.find(std::string(marker) == "SELECT " ? " FROM " : ") VALUES");
    if (start == 0 && end != std::string::npos && end - start > 60) text = text.substr(0, 30) + " ..." + text.substr(end);
  }
  return text.size() > 110 ? text.substr(0, 107) + "..." : text;
}

void print_statement_times(double elapsed) {
  double in_statements = 0;
  std::printf("per result, by statement (%d results):\n", kResults);
  std::printf("  %8s %9s %9s  %s\n", "runs/res", "us/run", "us/res", "statement");
  for (const auto& entry : testing::SqliteStatementTimes::entries()) {
    in_statements += entry.seconds;
    std::string sql = shown(entry.sql);
    std::printf("  %8.2f %9.1f %9.1f  %s\n", static_cast<double>(entry.runs) / kResults,
                entry.seconds * 1e6 / static_cast<double>(entry.runs), entry.seconds * 1e6 / kResults, sql.c_str());
  }
  // SQLite's clock here counts whole milliseconds: the figures are averages over many runs. WAL
  // checkpoints run after the COMMIT that triggers them and so count outside the statements.
  std::printf("  statements: %.1f us/result; outside them (WAL checkpoints, the unit of work, matching): %.1f us/result\n",
              in_statements * 1e6 / kResults, (elapsed - in_statements) * 1e6 / kResults);
}

// A bank that users reach was written long before the sweep: the pages of a
// freshly seeded million leads are written out first (at most a minute), so
// that the figure does not carry the server's flushing of the seed beside
// each commit's own log flush.
void settle_seeded_pages(storage::UnitOfWork& uow) {
  auto dirty = [&] {
    auto rows = uow.query("SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'");
    return rows.empty() ? 0 : storage::as_integer(rows.front().at(1)).value_or(0);
  };
  auto percent = storage::as_text(*uow.scalar("SELECT @@GLOBAL.innodb_max_dirty_pages_pct")).value_or("90");
  uow.execute("SET GLOBAL innodb_max_dirty_pages_pct = 0");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (dirty() > 100 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  uow.execute("SET GLOBAL innodb_max_dirty_pages_pct = " + percent);
}

// The bank on MariaDB: the same rows, made by the server from its sequence table.
void seed_mariadb(storage::UnitOfWork& uow, long long bank_size, long long bank_job_id) {
  uow.execute(
      "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, normalized_phone, "
      "website_domain, matched_keywords_json, score, category_group, created_at, updated_at) "
      "SELECT ?, 'pending', 'bar', CONCAT('Negocio ', seq), CONCAT('negocio ', seq), CONCAT('Ciudad ', seq % 200), "
      "341000000 + seq, CONCAT('negocio', seq, '.com.ar'), '[\"bar\"]', 10, 'gastronomia', '2025-01-01 00:00:00', "
      "'2025-01-01 00:00:00' FROM seq_1_to_" + std::to_string(bank_size),
      {bank_job_id});
  uow.execute("ANALYZE TABLE glants");
}

// A database of its own on the MariaDB server of GLANTS_TEST_MYSQL_* (bench/run starts one); empty when none.
std::string mariadb_url(std::string* database) {
  auto server = testing::mysql_test_server();
  if (!server) return "";
  auto url = [&](const std::string& name) {
    return "mysql://" + server->user + ":" + server->password + "@" + server->host + ":" + std::to_string(server->port) +
           "/" + name + "?charset=utf8mb4";
  };
  *database = "glants_bench_store";
  storage::UnitOfWork admin(storage::Engine::create(url(server->database)));
  admin.execute("DROP DATABASE IF EXISTS " + *database);
  admin.execute("CREATE DATABASE " + *database + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  return url(*database);
}

double store_results(services::jobs::SearchJobService& service, models::SearchJob& job, services::jobs::JobKeyMap& keys,
                     bool steps, int offset = 0, const std::string& city = "");

constexpr int kJobsInCity = 3000;

// Hands the bank's leads of a city (lower-cased) to `jobs` jobs of their own, as many searches over time would.
void spread_city_over_jobs(storage::UnitOfWork& uow, const std::string& city, int jobs) {
  std::vector<std::shared_ptr<models::SearchJob>> made;
  for (int i = 0; i < jobs; ++i) {
    models::SearchJob job;
    job.name = "Anterior " + std::to_string(i);
    job.city = city;
    made.push_back(uow.add(job));
  }
  uow.commit();
  // The bench's own database has no other writer: the ids follow each other.
  if (made.back()->id - made.front()->id != jobs - 1) throw std::runtime_error("job ids with gaps");
  uow.execute("UPDATE glants SET job_id = ? + id % ? WHERE city_key = ?", {made.front()->id, jobs, city});
}

// Seeds the bank, stores the results; prints the figures with `engine` in their names.
void measure(const std::string& url, const std::string& engine_name, long long bank_size, bool steps) {
  auto engine = storage::Engine::create(url);
  models::migrations::run_lightweight_migrations(engine);
  models::create_all(engine);
  storage::UnitOfWork uow(engine);
  auto bank_job = testing::store_job(uow, "Banco");
  auto started = std::chrono::steady_clock::now();
  if (engine->dialect() == storage::Dialect::mysql) {
    seed_mariadb(uow, bank_size, bank_job->id);
  } else {
    // 200 cities, names and phones unique per row.
    uow.execute(
        "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, normalized_phone, "
        "website_domain, matched_keywords_json, score, category_group, created_at, updated_at) "
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
        "SELECT ?, 'pending', 'bar', 'Negocio ' || x, 'negocio ' || x, 'Ciudad ' || (x % 200), 341000000 + x, "
        "'negocio' || x || '.com.ar', '[\"bar\"]', 10, 'gastronomia', '2025-01-01 00:00:00', '2025-01-01 00:00:00' FROM n",
        {bank_size, bank_job->id});
  }
  double seeding = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (engine->dialect() == storage::Dialect::mysql) settle_seeded_pages(uow);

  auto job = testing::store_job(uow, "Actual", "Ciudad 7");
  services::jobs::SearchJobService service(uow);
  services::jobs::JobKeyMap keys;
  double rate = store_results(service, *job, keys, steps);
  std::printf("bank_seed_seconds_%s: %.1f (%lld leads)\n", engine_name.c_str(), seeding, bank_size);
  std::printf("store_results_per_second_1m_bank_%s: %.0f (bar 1000/s; ratio %.2f)\n", engine_name.c_str(), rate,
              rate / 1000.0);
  if (engine->dialect() == storage::Dialect::mysql) {
    // The same with InnoDB's log written at each commit but flushed once a
    // second, the durability of SQLite's WAL with synchronous=NORMAL: where a
    // CRM server is set so, or the disk flushes slowly, this is the figure.
    auto flush = storage::as_integer(*uow.scalar("SELECT @@GLOBAL.innodb_flush_log_at_trx_commit")).value_or(1);
    uow.execute("SET GLOBAL innodb_flush_log_at_trx_commit = 2");
    double relaxed = store_results(service, *job, keys, false, kResults);
    uow.execute("SET GLOBAL innodb_flush_log_at_trx_commit = " + std::to_string(flush));
    std::printf("store_results_per_second_1m_bank_mariadb_log_flushed_each_second: %.0f (no bar; ratio %.2f)\n",
                relaxed, relaxed / 1000.0);
    // A city where many jobs have stored leads: the look-up's version of the
    // other jobs' leads must not cost more with each of them.
    spread_city_over_jobs(uow, "ciudad 9", kJobsInCity);
    double crowded = store_results(service, *job, keys, false, 2 * kResults, "Ciudad 9");
    std::printf("store_results_per_second_1m_bank_mariadb_city_of_%d_jobs: %.0f (no bar; ratio %.2f)\n", kJobsInCity,
                crowded, crowded / 1000.0);
  }
  std::fflush(stdout);
}

// Stores kResults results (numbered from `offset`) the way the sweep does; the rate in results per second.
double store_results(services::jobs::SearchJobService& service, models::SearchJob& job, services::jobs::JobKeyMap& keys,
                     bool steps, int offset, const std::string& city) {
  if (steps) testing::SqliteStatementTimes::start();
  auto started = std::chrono::steady_clock::now();
  // The first and the last results timed apart: the job's own leads in the city grow meanwhile.
  constexpr int kEdge = 500;
  double first_edge = 0, last_edge = 0;
  for (int i = 0; i < kResults; ++i) {
    auto before = std::chrono::steady_clock::now();
    // A second round sweeps the next city, so the job's own leads there start from none again.
    store_one_result(service, job, result_candidate(i + offset, !city.empty() ? city : offset ? "Ciudad 8" : "Ciudad 7"),
                     keys);
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    if (i < kEdge) first_edge += spent;
    if (i >= kResults - kEdge) last_edge += spent;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  testing::SqliteStatementTimes::stop();
  if (steps) {
    print_statement_times(elapsed);
    std::printf("  first %d results: %.1f us/result; last %d: %.1f us/result\n", kEdge, first_edge * 1e6 / kEdge, kEdge,
                last_edge * 1e6 / kEdge);
  }
  return kResults / elapsed;
}

}  // namespace

// GLANTS_BENCH_BANK_SIZE: another bank size, for the scale table. GLANTS_BENCH_ENGINES: "sqlite",
// "mariadb" or both (the default; MariaDB only where GLANTS_TEST_MYSQL_* name a server).
// GLANTS_BENCH_KEEP_DATABASE: the MariaDB database glants_bench_store stays after the run.
int main() {
  bool steps = std::getenv("GLANTS_BENCH_STEPS") != nullptr;
  if (steps) testing::SqliteStatementTimes::install();
  const char* wanted_size = std::getenv("GLANTS_BENCH_BANK_SIZE");
  const long long bank_size = wanted_size ? std::max(1000LL, std::atoll(wanted_size)) : kBankSize;
  const std::string engines = std::getenv("GLANTS_BENCH_ENGINES") ? std::getenv("GLANTS_BENCH_ENGINES") : "sqlite,mariadb";
  if (engines.find("sqlite") != std::string::npos) {
    testing::TempDir dir;
    measure("sqlite:///" + (dir.path() / "bank.db").string(), "sqlite", bank_size, steps);
  }
  if (engines.find("mariadb") != std::string::npos) {
    std::string database;
    std::string url = mariadb_url(&database);
    if (url.empty()) {
      std::printf("store_results_per_second_1m_bank_mariadb: -1 (no MariaDB server: GLANTS_TEST_MYSQL_* unset)\n");
      return 0;
    }
    measure(url, "mariadb", bank_size, steps);
    if (std::getenv("GLANTS_BENCH_KEEP_DATABASE")) return 0;  // left for a look at the bank and its plans
    auto server = testing::mysql_test_server();
    storage::UnitOfWork admin(storage::Engine::create("mysql://" + server->user + ":" + server->password + "@" +
                                                      server->host + ":" + std::to_string(server->port) + "/" +
                                                      server->database + "?charset=utf8mb4"));
    admin.execute("DROP DATABASE IF EXISTS " + database);
  }
  return 0;
}
