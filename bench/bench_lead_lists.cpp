// The lead lists over a bank of 1 000 000 leads, one job holding 100 000 of
// them, on the real program over SQLite (a file filled by tests/support/seed-leads)
// and over MariaDB (the same rows, where GLANTS_TEST_MYSQL_* name a server):
// the server time of the first screen of /leads, also right after another
// process wrote a lead, of that job's page and of the leads map (curl reading
// the whole answer, a fresh connection each time; bar 100 ms), and, on SQLite,
// through bench/lead_lists_browser.mjs, the time until Chromium can be used on
// both pages (bar 1 s) and a scroll of the job's list to its last lead with the
// page's memory (bar 300 MB). Prints one line per figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/storage/unit_of_work.h"
#include "app/storage/engine.h"
#include "tests/support/app_under_test.h"
#include "tests/support/test_env.h"

namespace storage = glants::storage;

namespace {

double median_ms(int runs, const std::function<double()>& once) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double ms = once();
    if (ms < 0) return -1;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// curl's own timing of the whole answer over a new connection, in ms; -1 unless 200.
double curl_ms(const std::string& url) {
  std::string command = "curl -s -o /dev/null -w '%{http_code} %{time_total}' '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  int code = 0;
  double seconds = 0;
  int read = std::fscanf(pipe, "%d %lf", &code, &seconds);
  pclose(pipe);
  return read == 2 && code == 200 ? seconds * 1000 : -1;
}

long long seed(const std::string& db, long long count, const std::string& name) {
  std::string command = "bash " GLANTS_SOURCE_DIR "/tests/support/seed-leads '" + db + "' " + std::to_string(count) +
                        " '" + name + "' | tail -1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  long long id = 0;
  if (std::fscanf(pipe, "%lld", &id) != 1) id = 0;
  pclose(pipe);
  return id;
}

// The rows of seed-leads, made by MariaDB from its sequence table.
long long seed_mariadb(storage::UnitOfWork& uow, long long count, const std::string& name) {
  uow.execute(
      "INSERT INTO glants_jobs (name, zone_mode, city, radius_meters, keywords_json, search_emails, search_socials, "
      "max_results_per_keyword, status, progress_percent, progress_message, source_scope, processed_keywords, "
      "total_keywords, total_raw, total_processed, total_duplicates, total_review_pending, cancel_requested, "
      "scan_events_json, resume_state_json, created_at, updated_at) VALUES (?, 'city', 'Rosario', 50000, "
      "'[\"pizzeria\", \"bar\"]', 1, 1, 120, 'completed', 100, 'Escaneo completado', 'paginas_amarillas', 2, 2, ?, ?, "
      "0, ?, 0, '[]', '{}', UTC_TIMESTAMP(), UTC_TIMESTAMP())",
      {name, count, count, count});
  long long job = storage::as_integer(*uow.scalar("SELECT MAX(id) FROM glants_jobs")).value_or(0);
  uow.execute(
      "INSERT INTO glants (job_id, review_status, duplicate_group_key, duplicate_scope, source_keyword, name, "
      "normalized_name, category_text, category_group, phone, normalized_phone, website, website_domain, email, "
      "address, city, province, country, latitude, longitude, rating, review_count, matched_keywords_json, score, "
      "created_at, updated_at) SELECT ?, "
      "CASE seq % 4 WHEN 0 THEN 'approved' WHEN 1 THEN 'pending' WHEN 2 THEN 'pending' ELSE 'discarded' END, "
      "CONCAT('phone:54934', LPAD(seq DIV 3, 7, '0')), CASE WHEN seq % 7 = 0 THEN 'historical' END, "
      "CASE seq % 2 WHEN 0 THEN 'pizzeria' ELSE 'bar' END, "
      "CONCAT(CASE seq % 5 WHEN 0 THEN 'Pizzería, La Nona ' WHEN 1 THEN 'Bar \"El Puerto\" ' WHEN 2 THEN 'Café Córdoba ' "
      "WHEN 3 THEN 'Parrilla Don Julián ' ELSE 'Heladería Ñandú ' END, seq), CONCAT('negocio ', seq), "
      "CASE seq % 3 WHEN 0 THEN 'Restaurante' WHEN 1 THEN 'Bar' ELSE 'Cafetería' END, "
      "CASE seq % 6 WHEN 0 THEN 'gastronomia' WHEN 1 THEN 'belleza' WHEN 2 THEN 'salud' WHEN 3 THEN 'fitness' "
      "WHEN 4 THEN 'automotor' ELSE '' END, "
      "CASE WHEN seq % 3 <> 2 THEN CONCAT('+54 341 ', LPAD(seq, 7, '0')) END, "
      "CASE WHEN seq % 3 <> 2 THEN CONCAT('54341', LPAD(seq, 7, '0')) END, "
      "CASE WHEN seq % 2 = 0 THEN CONCAT('https://negocio', seq, '.com.ar') END, "
      "CASE WHEN seq % 2 = 0 THEN CONCAT('negocio', seq, '.com.ar') END, "
      "CASE WHEN seq % 4 = 0 THEN CONCAT('contacto', seq, '@negocio.com.ar') END, "
      "CONCAT('Calle ', seq % 900, ' ', seq), "
      "CASE seq % 5 WHEN 0 THEN 'Rosario' WHEN 1 THEN 'Córdoba' WHEN 2 THEN 'CORDOBA' WHEN 3 THEN 'Funes' "
      "ELSE 'Villa María' END, 'Santa Fe', 'Argentina', "
      "CASE WHEN seq % 5 = 0 THEN -32.95 + (seq % 997) / 5000.0 END, "
      "CASE WHEN seq % 5 = 0 THEN -60.66 + (seq % 991) / 5000.0 END, "
      "CASE seq % 4 WHEN 0 THEN 0 WHEN 1 THEN 4.5 WHEN 2 THEN 4.0 END, CASE WHEN seq % 4 = 1 THEN seq % 300 END, "
      "'[\"pizzeria\"]', 30 + seq % 70, '2025-01-01' + INTERVAL seq SECOND, '2025-01-01' + INTERVAL seq SECOND "
      "FROM seq_1_to_" + std::to_string(count),
      {job});
  return job;
}

// The figures of one program over its bank; `write` changes one lead from
// outside the program (another process on the same database).
struct Bank {
  std::string suffix;  // "" for SQLite, "_mariadb"
  std::string origin;
  std::string job_path;
  std::function<void(long long round)> write;
};

bool measure(const Bank& bank) {
  const std::string& origin = bank.origin;
  // The first view after the bank was filled, then the usual views, then each
  // first view right after a write.
  double leads_cold = curl_ms(origin + "/leads");
  double leads_ms = median_ms(7, [&] { return curl_ms(origin + "/leads"); });
  long long round = 0;
  double after_write_ms = median_ms(7, [&] {
    bank.write(round++);
    return curl_ms(origin + "/leads");
  });
  double job_ms = median_ms(7, [&] { return curl_ms(origin + bank.job_path); });
  double map_ms = median_ms(5, [&] { return curl_ms(origin + "/api/leads/map"); });
  const char* name = bank.suffix.c_str();
  std::printf("leads_first_screen_1m_bank%s_ms: %.1f (median of 7, curl; the very first view %.1f ms; bar <= 100)\n",
              name, leads_ms, leads_cold);
  std::printf("leads_first_screen_after_a_write_1m_bank%s_ms: %.1f (median of 7, curl, each right after another "
              "process changed a lead; bar <= 100)\n",
              name, after_write_ms);
  std::printf("job_page_first_screen_100000_of_1m%s_ms: %.1f (median of 7, curl; bar <= 100)\n", name, job_ms);
  std::printf("leads_map_1m_bank%s_ms: %.1f (median of 5, curl, the index's map without filters; no bar)\n", name,
              map_ms);
  std::fflush(stdout);
  return leads_ms >= 0 && after_write_ms >= 0 && job_ms >= 0 && map_ms >= 0;
}

// A lead's status moved from one to another and back, round after round.
std::string status_change(long long round) {
  return std::string("UPDATE glants SET review_status = '") + (round % 2 ? "pending" : "approved") +
         "' WHERE id = " + std::to_string(1000 + round / 2);
}

bool measure_mariadb() {
  auto server = glants::testing::mysql_test_server();
  if (!server) {
    std::printf("leads_first_screen_1m_bank_mariadb_ms: -1 (no MariaDB server: GLANTS_TEST_MYSQL_* unset)\n");
    return true;
  }
  auto url = [&](const std::string& name) {
    return "mysql://" + server->user + ":" + server->password + "@" + server->host + ":" + std::to_string(server->port) +
           "/" + name + "?charset=utf8mb4";
  };
  const std::string database = "glants_bench_lists";
  {
    storage::UnitOfWork admin(storage::Engine::create(url(server->database)));
    admin.execute("DROP DATABASE IF EXISTS " + database);
    admin.execute("CREATE DATABASE " + database + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  }
  glants::testing::TempDir dir;
  glants::testing::AppUnderTest app(dir.path() / "app", {{"DB_HOST", server->host},
                                                 {"DB_PORT", std::to_string(server->port)},
                                                 {"DB_NAME", database},
                                                 {"DB_USER", server->user},
                                                 {"DB_PASS", server->password}});
  if (!app.start(120)) {
    std::fprintf(stderr, "the server on MariaDB did not answer\n");
    return false;
  }
  auto engine = storage::Engine::create(url(database));
  storage::UnitOfWork uow(engine);
  seed_mariadb(uow, 900000, "Banco");
  long long job = seed_mariadb(uow, 100000, "Barrido grande");
  uow.execute("ANALYZE TABLE glants");
  Bank bank{"_mariadb", "http://127.0.0.1:" + std::to_string(app.port()), "/jobs/" + std::to_string(job),
            [&](long long round) { uow.execute(status_change(round)); }};
  bool ok = measure(bank);
  app.stop();
  storage::UnitOfWork admin(storage::Engine::create(url(server->database)));
  admin.execute("DROP DATABASE IF EXISTS " + database);
  return ok;
}

}  // namespace

int main() {
  glants::testing::TempDir dir;
  glants::testing::AppUnderTest app(dir.path() / "app");
  if (!app.start()) {
    std::fprintf(stderr, "the server did not answer\n");
    return 1;
  }
  const std::string db = (app.base_dir() / "data" / "glants.db").string();
  if (seed(db, 900000, "Banco") <= 0) return 1;
  long long job = seed(db, 100000, "Barrido grande");
  if (job <= 0) return 1;
  const std::string origin = "http://127.0.0.1:" + std::to_string(app.port());
  const std::string job_path = "/jobs/" + std::to_string(job);

  auto engine = storage::Engine::create("sqlite:///" + db);
  storage::UnitOfWork uow(engine);
  Bank bank{"", origin, job_path, [&](long long round) { uow.execute(status_change(round)); }};
  bool measured = measure(bank);

  std::string browser = "node " GLANTS_SOURCE_DIR "/bench/lead_lists_browser.mjs '" + origin + "' '" + job_path + "'";
  int browser_status = std::system(browser.c_str());
  app.stop();
  bool mariadb = measure_mariadb();
  return measured && mariadb && browser_status == 0 ? 0 : 1;
}
