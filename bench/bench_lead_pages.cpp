// The leads index over 20 000 leads against sqlite3 -html printing the rows of its
// first screen, the CSV export of a 100 000-lead job against sqlite3 -csv selecting
// the same columns (both read whole by curl over a fresh connection each time, as a
// client sees them), the resident size after 100 views of the index and after 10
// views of the 100 000-lead job page, the growth of the server's memory while it
// exports (CSV and spreadsheet) and the spreadsheet export's time. The real program
// serves a SQLite file filled by tests/support/seed-leads. Prints one line per figure.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

constexpr int kRuns = 5;

long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Resets the process's peak resident size to its current size.
bool reset_peak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

double median_ms(const std::function<bool()>& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto begin = std::chrono::steady_clock::now();
    if (!run()) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The median of what `once` reports (a negative value fails it).
double median_of(const std::function<double()>& once) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    double ms = once();
    if (ms < 0) return -1;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

long long seed(const std::string& db, int count, const std::string& name) {
  std::string command = "bash " GLANTS_SOURCE_DIR "/tests/support/seed-leads " + db + " " + std::to_string(count) + " '" +
                        name + "' | tail -1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char buffer[64] = {};
  size_t read = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  return read ? std::atoll(buffer) : 0;
}

// The time curl reports for reading the whole answer of `url` over a new
// connection (connect to last byte), in ms, or -1 unless 200.
double curl_ms(const std::string& url, size_t* bytes = nullptr) {
  std::string command = "curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' '" + url + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  int code = 0;
  size_t size = 0;
  double seconds = 0;
  int read = std::fscanf(pipe, "%d %zu %lf", &code, &size, &seconds);
  pclose(pipe);
  if (bytes) *bytes = size;
  return read == 3 && code == 200 ? seconds * 1000 : -1;
}

// GETs `path` and drops the body as it arrives; false unless 200.
bool fetch(httplib::Client& client, const std::string& path, size_t* bytes = nullptr) {
  size_t received = 0;
  auto answer = client.Get(path.c_str(), [&](const char*, size_t length) {
    received += length;
    return true;
  });
  if (bytes) *bytes = received;
  return answer && answer->status == 200;
}

// The real program on the SQLite file under `dir`, answering.
std::unique_ptr<glants::testing::ChildProcess> start_app(const glants::testing::TempDir& dir, int port) {
  auto app = std::make_unique<glants::testing::ChildProcess>(
      std::vector<std::string>{GLANTS_BINARY},
      std::map<std::string, std::string>{{"GLANTS_BASE_DIR", dir.path().string()},
                                         {"LOCALAPPDATA", dir.path().string()},
                                         {"GLANTS_NO_BROWSER", "1"},
                                         {"APP_PORT", std::to_string(port)},
                                         {"DB_HOST", ""},
                                         {"DATABASE_URL", ""}},
      dir.path(), dir.path() / "output.txt");
  if (!glants::testing::wait_for_status(port, "/empresa/login", 200, 30)) return nullptr;
  return app;
}

}  // namespace

int main() {
  glants::testing::TempDir dir;
  int port = glants::testing::free_port();
  auto app = start_app(dir, port);
  if (!app) {
    std::fprintf(stderr, "the server did not answer\n");
    return 1;
  }
  std::string db = (dir.path() / "data" / "glants.db").string();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(300, 0);

  std::string origin = "http://127.0.0.1:" + std::to_string(port);

  // The leads index over 20 000 leads: its first screen against the same rows and columns.
  if (seed(db, 20000, "Indice") <= 0) return 1;
  size_t page_bytes = 0;
  curl_ms(origin + "/leads?only_new=0");  // warms the caches
  double page_ms = median_of([&] { return curl_ms(origin + "/leads?only_new=0", &page_bytes); });
  std::string html_query =
      "sqlite3 -html " + db +
      " \"SELECT id, name, COALESCE(NULLIF(category_group, ''), category_text), city, phone, email, score, "
      "review_status, duplicate_scope FROM glants ORDER BY created_at DESC, id DESC LIMIT 100\" > /dev/null";
  double html_ms = median_ms([&] { return shell(html_query); });
  // The same with curl's own start counted, as sqlite3's is.
  double page_process_ms = median_ms([&] { return shell("curl -s -o /dev/null '" + origin + "/leads?only_new=0'"); });
  std::printf("leads_index_20000_ms: %.1f (%zu bytes, first screen of 100 rows, curl's connect to last byte; "
              "%.1f ms with curl's start) vs sqlite3 -html %.1f ms; ratio %.2f (bar 1.5)\n",
              page_ms, page_bytes, page_process_ms, html_ms, page_ms / html_ms);
  for (int i = 0; i < 100; ++i) fetch(client, "/leads?only_new=0&view=" + std::to_string(i));
  double leads_rss = status_kib(app->pid(), "VmRSS") / 1024.0;
  std::printf("resident_after_100_lead_index_views_mib: %.1f (20 000 leads; bar <= 80)\n", leads_rss);

  // The CSV export of a 100 000-lead job.
  long long job = seed(db, 100000, "Exportacion");
  if (job <= 0) return 1;
  std::string job_path = "/jobs/" + std::to_string(job);
  for (int i = 0; i < 10; ++i) fetch(client, job_path + "?view=" + std::to_string(i));
  std::printf("resident_after_10_job_page_views_mib: %.1f (100 000-lead job; bar <= 80)\n",
              status_kib(app->pid(), "VmRSS") / 1024.0);
  std::string csv_path = job_path + "/export.csv";
  size_t csv_bytes = 0;
  curl_ms(origin + csv_path);
  double csv_ms = median_of([&] { return curl_ms(origin + csv_path, &csv_bytes); });
  std::string csv_query =
      "sqlite3 -csv " + db +
      " \"SELECT id, job_id, review_status, name, COALESCE(NULLIF(category_group, ''), category_text, ''), phone, "
      "email, website, city, province, country, NULLIF(rating, 0), NULLIF(review_count, 0), score, "
      "duplicate_group_key, merged_into_lead_id, source_keyword FROM glants WHERE job_id = " +
      std::to_string(job) + " ORDER BY created_at DESC, id DESC\" > /dev/null";
  double sqlite_csv_ms = median_ms([&] { return shell(csv_query); });
  std::printf("csv_export_100000_ms: %.1f (%zu bytes, curl) vs sqlite3 -csv %.1f ms; ratio %.2f (bar 1.5)\n", csv_ms,
              csv_bytes, sqlite_csv_ms, csv_ms / sqlite_csv_ms);

  // The spreadsheet export of the same job.
  std::string xlsx_path = "/jobs/" + std::to_string(job) + "/export.xlsx";
  size_t xlsx_bytes = 0;
  double xlsx_ms = median_ms([&] { return fetch(client, xlsx_path, &xlsx_bytes); });
  std::printf("xlsx_export_100000_ms: %.1f (%zu bytes); ratio %.2f against the CSV export\n", xlsx_ms, xlsx_bytes,
              xlsx_ms / csv_ms);
  app->send_signal(SIGTERM);
  app->wait_for_exit(10);

  // How much a freshly started server grows while it exports: its peak resident
  // size during the export against its resident size right before.
  for (const auto& [label, path] : {std::pair{"csv", csv_path}, std::pair{"xlsx", xlsx_path}}) {
    auto fresh = start_app(dir, port);
    if (!fresh) return 1;
    httplib::Client fresh_client("127.0.0.1", port);
    fresh_client.set_read_timeout(300, 0);
    long before = status_kib(fresh->pid(), "VmRSS");
    if (!reset_peak(fresh->pid()) || !fetch(fresh_client, path)) return 1;
    long peak = status_kib(fresh->pid(), "VmHWM");
    double growth_mib = (peak - before) / 1024.0;
    std::printf("%s_export_100000_memory_growth_mib: %.1f (resident %.1f MiB before); ratio %.2f (bar 32 MiB)\n",
                label, growth_mib, before / 1024.0, growth_mib / 32.0);
    fresh->send_signal(SIGTERM);
    fresh->wait_for_exit(10);
  }
  return page_ms < 0 || csv_ms < 0 || xlsx_ms < 0 ? 1 : 0;
}
