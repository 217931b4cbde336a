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

#include "tests/support/app_under_test.h"
#include "tests/support/test_env.h"

namespace {

using glants::testing::AppUnderTest;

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

// The store benchmark's rate against a bank of `size` leads, in ms per result.
double store_ms_per_result(const std::string& build, long long size) {
  std::string command = "GLANTS_BENCH_BANK_SIZE=" + std::to_string(size) + " '" + build + "/bench/bench_bank_store'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[512];
  double rate = -1;
  while (std::fgets(line, sizeof line, pipe)) {
    std::sscanf(line, "store_results_per_second_1m_bank_sqlite: %lf", &rate);
  }
  ::pclose(pipe);
  return rate > 0 ? 1000.0 / rate : -1;
}

struct Row {
  long long size = 0;
  double store_ms = -1, leads_ms = -1, live_ms = -1, csv_ms = -1;
};

Row measure(const std::string& build, long long size) {
  Row row;
  row.size = size;
  row.store_ms = store_ms_per_result(build, size);
  glants::testing::TempDir dir;
  AppUnderTest app(dir.path() / "app");
  if (!app.start()) return row;
  const std::string db = (app.base_dir() / "data" / "glants.db").string();
  std::string seeded;
  {
    std::FILE* pipe = ::popen(("bash " GLANTS_SOURCE_DIR "/tests/support/seed-leads '" + db + "' " +
                               std::to_string(size) + " Escala").c_str(),
                              "r");
    char line[64];
    while (pipe && std::fgets(line, sizeof line, pipe)) seeded = line;
    if (pipe) ::pclose(pipe);
  }
  const long long job = std::atoll(seeded.c_str());
  if (job <= 0) return row;
  auto ok = [&](const std::string& path) { return app.get(path).status == 200; };
  const int runs = size >= 1000000 ? 1 : 3;
  ok("/leads?only_new=0");  // warms the caches
  row.leads_ms = median_ms(runs, [&] { return ok("/leads?only_new=0"); });
  row.live_ms = median_ms(30, [&] { return ok("/api/jobs/" + std::to_string(job) + "/live"); });
  row.csv_ms = median_ms(runs, [&] { return ok("/jobs/" + std::to_string(job) + "/export.csv"); });
  app.stop();
  return row;
}

void print_growth(const char* figure, const Row& first, const Row& last, double Row::*field, bool per_row,
                  const char* bar) {
  if (first.*field <= 0 || last.*field <= 0) {
    std::printf("scale_%s_growth: -1 (not measured)\n", figure);
    return;
  }
  double rows = static_cast<double>(last.size) / static_cast<double>(first.size);
  double growth = (last.*field / first.*field) / (per_row ? rows : 1.0);
  std::printf("scale_%s_growth: %.2f (%s from %lld to %lld leads; %s)\n", figure, growth,
              per_row ? "time per row" : "time", first.size, last.size, bar);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : "build";
  std::vector<long long> sizes = {10000, 100000, 1000000};
  if (const char* wanted = std::getenv("GLANTS_SCALE_SIZES")) {
    sizes.clear();
    std::stringstream list(wanted);
    std::string item;
    while (std::getline(list, item, ',')) sizes.push_back(std::atoll(item.c_str()));
  }
  if (sizes.size() < 2) return 1;
  std::vector<Row> rows;
  for (long long size : sizes) {
    Row row = measure(build, size);
    std::printf("scale_store_ms_per_result_%lld: %.3f (no bar)\n", size, row.store_ms);
    std::printf("scale_leads_page_ms_%lld: %.1f (no bar)\n", size, row.leads_ms);
    std::printf("scale_live_ms_%lld: %.2f (no bar)\n", size, row.live_ms);
    std::printf("scale_csv_export_ms_%lld: %.1f (no bar)\n", size, row.csv_ms);
    std::fflush(stdout);
    rows.push_back(row);
  }
  print_growth("store_per_result", rows.front(), rows.back(), &Row::store_ms, false, "bar <= 1.5");
  print_growth("leads_first_screen", rows.front(), rows.back(), &Row::leads_ms, false, "bar <= 1.5");
  print_growth("csv_export_per_row", rows.front(), rows.back(), &Row::csv_ms, true, "bar <= 1.5");
  print_growth("live", rows.front(), rows.back(), &Row::live_ms, false, "no bar");
  return 0;
}
