// The scale table: how the per-result storage cost (bench_bank_store against a
// bank of that size), the leads index (its first screen of 100 rows), the live
// endpoint and the CSV export of a job holding every lead grow from 10 000 to
// 100 000 to 1 000 000 leads. The export's time must grow with the rows it
// writes, never worse (per-row time at most 1.5x that of the smallest size);
// the index's first screen and the per-result cost at most 1.5x. GLANTS_SCALE_SIZES overrides the
// sizes ("10000,100000"). Prints one figure per line in the bench table's form.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/storage/database.h"
#include "tests/support/app_under_test.h"
#include "tests/support/test_env.h"

namespace {

using glants::testing::AppUnderTest;

// Times whole calls of once and gives up with -1 as soon as one fails. It takes element size / 2
// after sorting: the second of 3, the sixteenth of 30. runs must be at least 1, since an empty
// list has no element to return.
double median_ms(int runs, const std::function<bool()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto started = std::chrono::steady_clock::now();
    if (!once()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The store benchmark's rate against a bank of `size` leads on `engine` ("sqlite" or "mariadb"), in ms per result.
double store_ms_per_result(const std::string& build, long long size, const std::string& engine) {
  // The settings are passed as environment assignments in front of the command. The path is
  // single-quoted, so it may contain spaces but not a single quote.
  std::string command = "GLANTS_BENCH_ENGINES=" + engine + " GLANTS_BENCH_BANK_SIZE=" + std::to_string(size) + " '" +
                        build + "/bench/bench_bank_store'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[512];
  double rate = -1;
  // The "1m" is part of the figure's name at every bank size; it must match the benchmark's output
  // letter for letter.
  const std::string format = "store_results_per_second_1m_bank_" + engine + ": %lf";
  while (std::fgets(line, sizeof line, pipe)) {
    // A line that does not match leaves rate as it was, so other output is skipped and the last
    // matching line wins.
    std::sscanf(line, format.c_str(), &rate);
  }
  ::pclose(pipe);
  // Turns results per second into milliseconds per result: 2000 per second is 0.5 ms. No figure,
  // or a zero one, becomes -1.
  return rate > 0 ? 1000.0 / rate : -1;
}

// A field left at -1 was not measured; print_growth relies on that to tell a gap from a time.
struct Row {
  long long size = 0;
  double store_ms = -1, leads_ms = -1, live_ms = -1, csv_ms = -1;
};

// Fills the row step by step and returns it early when a step fails, so the figures taken so far
// survive. The store benchmark runs before the app starts, so the two do not compete. dir is
// declared before app and is therefore destroyed after it.
Row measure(const std::string& build, long long size) {
  Row row;
  row.size = size;
  row.store_ms = store_ms_per_result(build, size, "sqlite");
  glants::testing::TempDir dir;
  AppUnderTest app(dir.path() / "app");
  if (!app.start()) return row;
  const std::string db = (app.base_dir() / "data" / "glants.db").string();
  std::string seeded;
  {
    // Seeds the database file of the app that is already running. Each line read replaces the one
    // before, so the last line printed is the one taken as the job id.
    std::FILE* pipe = ::popen(("bash " GLANTS_SOURCE_DIR "/tests/support/seed-leads '" + db + "' " +
                               std::to_string(size) + " Escala").c_str(),
                              "r");
    char line[64];
    while (pipe && std::fgets(line, sizeof line, pipe)) seeded = line;
    if (pipe) ::pclose(pipe);
  }
  // Empty or non-numeric output gives 0, which ends the measurement with the page figures still at
  // -1.
  const long long job = std::atoll(seeded.c_str());
  if (job <= 0) return row;
  auto ok = [&](const std::string& path) { return app.get(path).status == 200; };
  // From a million leads on, the slow pages are timed once, so their median is a single sample.
  // The live endpoint gets 30 runs at every size.
  const int runs = size >= 1000000 ? 1 : 3;
  ok("/leads?only_new=0");  // warms the caches
  row.leads_ms = median_ms(runs, [&] { return ok("/leads?only_new=0"); });
  row.live_ms = median_ms(30, [&] { return ok("/api/jobs/" + std::to_string(job) + "/live"); });
  row.csv_ms = median_ms(runs, [&] { return ok("/jobs/" + std::to_string(job) + "/export.csv"); });
  app.stop();
  return row;
}

// MariaDB: the per-result cost, and the home page and the live endpoint of
// the real program on a database whose bank holds `size` leads of one job.
struct MariadbRow {
  long long size = 0;
  double store_ms = -1, home_ms = -1, live_ms = -1;
};

// Works in a database of its own on the test server, created before the app starts and dropped
// after it stops. Without a server every figure stays at -1.
MariadbRow measure_mariadb(const std::string& build, long long size) {
  MariadbRow row;
  row.size = size;
  auto server = glants::testing::mysql_test_server();
  if (!server) return row;
  row.store_ms = store_ms_per_result(build, size, "mariadb");
  auto url = [&](const std::string& name) {
    return "mysql://" + server->user + ":" + server->password + "@" + server->host + ":" + std::to_string(server->port) +
           "/" + name + "?charset=utf8mb4";
  };
  const std::string database = "glants_bench_scale";
  {
    // Connects through the server's configured database, because the benchmark's own may not exist
    // yet. Its name is fixed, so the DROP also clears what an interrupted run left behind.
    glants::storage::UnitOfWork admin(glants::storage::Engine::create(url(server->database)));
    admin.execute("DROP DATABASE IF EXISTS " + database);
    admin.execute("CREATE DATABASE " + database + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  }
  glants::testing::TempDir dir;
  AppUnderTest app(dir.path() / "app", {{"DB_HOST", server->host},
                                        {"DB_PORT", std::to_string(server->port)},
                                        {"DB_NAME", database},
                                        {"DB_USER", server->user},
                                        {"DB_PASS", server->password}});
  if (!app.start(120)) return row;
  long long job = 0;
  {
    glants::storage::UnitOfWork uow(glants::storage::Engine::create(url(database)));
    // Must come after the app's start: the database was created empty above, and nothing here
    // creates the tables.
    uow.execute(
        "INSERT INTO glants_jobs (name, zone_mode, city, radius_meters, keywords_json, search_emails, search_socials, "
        "max_results_per_keyword, status, progress_percent, progress_message, source_scope, processed_keywords, "
        "total_keywords, total_raw, total_processed, total_duplicates, total_review_pending, cancel_requested, "
        "scan_events_json, resume_state_json, created_at, updated_at) VALUES ('Escala', 'city', 'Rosario', 50000, "
        "'[\"pizzeria\"]', 1, 1, 120, 'completed', 100, 'Escaneo completado', 'paginas_amarillas', 1, 1, 0, 0, 0, 0, "
        "0, '[]', '{}', UTC_TIMESTAMP(), UTC_TIMESTAMP())");
    // The database is fresh, so the highest id is that of the job just inserted.
    job = glants::storage::as_integer(*uow.scalar("SELECT MAX(id) FROM glants_jobs")).value_or(0);
    // seq_1_to_N is a virtual table of MariaDB's Sequence engine, with one row per number, so a
    // single statement makes all the leads. For seq = 10 the status is element 10 % 4 + 1 = 3,
    // pending, the city is Rosario and the latitude is -32.95 + 10 / 5000 = -32.948. Half the
    // leads are pending, and one in five has coordinates.
    uow.execute(
        "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, normalized_phone, "
        "latitude, longitude, matched_keywords_json, score, created_at, updated_at) SELECT ?, ELT(seq % 4 + 1, "
        "'approved', 'pending', 'pending', 'discarded'), 'pizzeria', CONCAT('Pizzeria ', seq), CONCAT('pizzeria ', seq), "
        "ELT(seq % 5 + 1, 'Rosario', 'Cordoba', 'Funes', 'Villa Maria', 'Parana'), CONCAT('54341', seq), "
        "IF(seq % 5 = 0, -32.95 + (seq % 997) / 5000.0, NULL), IF(seq % 5 = 0, -60.66 + (seq % 991) / 5000.0, NULL), "
        "'[\"pizzeria\"]', 30 + seq % 70, '2025-01-01' + INTERVAL seq SECOND, '2025-01-01' + INTERVAL seq SECOND "
        "FROM seq_1_to_" + std::to_string(size),
        {job});
    // Refreshes the table statistics after the bulk insert, so the query planner works from the
    // real size.
    uow.execute("ANALYZE TABLE glants");
  }
  auto ok = [&](const std::string& path) { return app.get(path).status == 200; };
  ok("/");  // warms the caches
  row.home_ms = median_ms(10, [&] { return ok("/"); });
  row.live_ms = median_ms(30, [&] { return ok("/api/jobs/" + std::to_string(job) + "/live"); });
  // The app is stopped first so that it no longer uses the database when it is dropped.
  app.stop();
  glants::storage::UnitOfWork admin(glants::storage::Engine::create(url(server->database)));
  admin.execute("DROP DATABASE IF EXISTS " + database);
  return row;
}

// field picks the figure to compare, and per_row divides the growth by the growth in leads. bar is
// text for the output; nothing is checked against it.
void print_growth(const char* figure, const Row& first, const Row& last, double Row::*field, bool per_row,
                  const char* bar) {
  // Catches the -1 of a missing figure and also a zero, which could not be divided by.
  if (first.*field <= 0 || last.*field <= 0) {
    std::printf("scale_%s_growth: -1 (not measured)\n", figure);
    return;
  }
  double rows = static_cast<double>(last.size) / static_cast<double>(first.size);
  // From 10 000 to 1 000 000 leads rows is 100. An export going from 200 ms to 24 000 ms grows 120
  // times, which is 1.20 per row.
  double growth = (last.*field / first.*field) / (per_row ? rows : 1.0);
  std::printf("scale_%s_growth: %.2f (%s from %lld to %lld leads; %s)\n", figure, growth,
              per_row ? "time per row" : "time", first.size, last.size, bar);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : "build";
  std::vector<long long> sizes = {10000, 100000, 1000000};
  // Replaces the default sizes entirely. Give them in ascending order, as growth is computed from
  // the first to the last.
  if (const char* wanted = std::getenv("GLANTS_SCALE_SIZES")) {
    sizes.clear();
    std::stringstream list(wanted);
    std::string item;
    while (std::getline(list, item, ',')) sizes.push_back(std::atoll(item.c_str()));
  }
  // Growth needs two sizes to compare.
  if (sizes.size() < 2) return 1;
  std::vector<Row> rows;
  for (long long size : sizes) {
    Row row = measure(build, size);
    std::printf("scale_store_ms_per_result_%lld: %.3f (no bar)\n", size, row.store_ms);
    std::printf("scale_leads_page_ms_%lld: %.1f (no bar)\n", size, row.leads_ms);
    std::printf("scale_live_ms_%lld: %.2f (no bar)\n", size, row.live_ms);
    std::printf("scale_csv_export_ms_%lld: %.1f (no bar)\n", size, row.csv_ms);
    // Large sizes take long, and stdout is buffered when it goes to a pipe or file; flushing shows
    // each size as soon as it is done.
    std::fflush(stdout);
    rows.push_back(row);
  }
  // The same bank sizes on MariaDB, where bench/run started one (GLANTS_TEST_MYSQL_*).
  std::vector<MariadbRow> mariadb;
  if (glants::testing::mysql_test_server()) {
    for (long long size : sizes) {
      MariadbRow row = measure_mariadb(build, size);
      std::printf("scale_mariadb_store_ms_per_result_%lld: %.3f (no bar)\n", size, row.store_ms);
      std::printf("scale_mariadb_home_page_ms_%lld: %.1f (no bar)\n", size, row.home_ms);
      std::printf("scale_mariadb_live_ms_%lld: %.2f (no bar)\n", size, row.live_ms);
      std::fflush(stdout);
      mariadb.push_back(row);
    }
  }
  print_growth("store_per_result", rows.front(), rows.back(), &Row::store_ms, false, "bar <= 1.5");
  // Computed here because print_growth takes Row and not MariadbRow. With a figure missing at
  // either end the line is left out, where print_growth would print -1.
  if (mariadb.size() >= 2 && mariadb.front().store_ms > 0 && mariadb.back().store_ms > 0) {
    std::printf("scale_mariadb_store_per_result_growth: %.2f (time from %lld to %lld leads; bar <= 1.5)\n",
                mariadb.back().store_ms / mariadb.front().store_ms, mariadb.front().size, mariadb.back().size);
  }
  print_growth("leads_first_screen", rows.front(), rows.back(), &Row::leads_ms, false, "bar <= 1.5");
  print_growth("csv_export_per_row", rows.front(), rows.back(), &Row::csv_ms, true, "bar <= 1.5");
  print_growth("live", rows.front(), rows.back(), &Row::live_ms, false, "no bar");
  // A growth above its bar does not change the exit code; whoever reads the output has to compare.
  return 0;
}
