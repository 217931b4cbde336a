// The lead lists over a bank of 1 000 000 leads, one job holding 100 000 of
// them, on the real program and a SQLite file filled by tests/support/seed-leads:
// the server time of the first screen of /leads and of that job's page (curl
// reading the whole answer, a fresh connection each time; bar 100 ms), and,
// through bench/lead_lists_browser.mjs, the time until Chromium can be used on
// both pages (bar 1 s) and a scroll of the job's list to its last lead with the
// page's memory (bar 300 MB). Prints one line per figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/app_under_test.h"
#include "tests/support/test_env.h"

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

  // The first view after the bank was written counts the whole bank; the next ones
  // reuse those counts until something is written again.
  double leads_cold = curl_ms(origin + "/leads");
  double leads_ms = median_ms(7, [&] { return curl_ms(origin + "/leads"); });
  double job_ms = median_ms(7, [&] { return curl_ms(origin + job_path); });
  std::printf("leads_first_screen_1m_bank_ms: %.1f (median of 7, curl; first view after a write %.1f ms; bar <= 100)\n",
              leads_ms, leads_cold);
  std::printf("job_page_first_screen_100000_of_1m_ms: %.1f (median of 7, curl; bar <= 100)\n", job_ms);
  std::fflush(stdout);

  std::string browser = "node " GLANTS_SOURCE_DIR "/bench/lead_lists_browser.mjs '" + origin + "' '" + job_path + "'";
  int browser_status = std::system(browser.c_str());
  app.stop();
  return leads_ms < 0 || job_ms < 0 || browser_status != 0 ? 1 : 0;
}
