// The load test: the real program on a 100 000-lead database runs two jobs
// against the fake directory and OpenStreetMap while wrk drives the live
// endpoint, the job page, the leads index and the home page (the job list
// with its statuses), one after the other, for GLANTS_LOAD_SECONDS in all
// (60 by default). Prints one figure per line in the bench table's form and
// fails when a bar does not hold: no 5xx (wrk counts every non-2xx/3xx),
// no "database is locked" in the logs, p99 of the live endpoint <= 50 ms.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/app_under_test.h"
#include "tests/support/test_env.h"

namespace {

using glants::testing::AppUnderTest;
using glants::testing::FakeDirectory;

const std::vector<std::string> kKeywords = {"panaderia", "ferreteria", "verduleria", "carniceria",
                                            "libreria",  "farmacia",   "heladeria",  "kiosco"};

// Every keyword's directory answer is held a while, so both jobs run the whole test.
void serve_slow_listings(FakeDirectory& directory, double hold_seconds) {
  // Counts on across keywords, so no two listings share a phone: 8 keywords of 20 give 0 to 159,
  // and number 25 becomes "0341 560-0025".
  int number = 0;
  for (const auto& keyword : kKeywords) {
    std::vector<glants::testing::FakeListing> listings;
    for (int i = 0; i < 20; ++i, ++number) {
      char phone[32];
      std::snprintf(phone, sizeof phone, "0341 56%d-%04d", number / 10000, number % 10000);
      listings.push_back({keyword + " Rosario " + std::to_string(i + 1), phone});
    }
    glants::testing::FakeDirectoryAnswer answer;
    answer.mode = glants::testing::FakeDirectoryAnswer::Mode::hang;
    answer.hang_seconds = hold_seconds;
    answer.body = FakeDirectory::results_page(listings);
    directory.serve("/b/" + keyword + "/rosario", answer);
  }
}

// Returns what the command wrote to its standard output, or an empty string when it could not be
// launched. The exit status is dropped, so callers must judge success from the text.
std::string run(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer{};
  size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), got);
  ::pclose(pipe);
  return output;
}

// wrk's latency ("1.23ms", "850.00us", "1.02s") in milliseconds.
double milliseconds(const std::string& number, const std::string& unit) {
  // The unit picks the factor: "850.00us" gives 0.85 and "1.02s" gives 1020, while "ms" falls
  // through unchanged.
  double value = std::atof(number.c_str());
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  if (unit == "m") return value * 60000.0;
  return value;
}

struct LoadFigures {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long long bad_answers = 0;  // non-2xx/3xx, and socket errors
  // Tells a run without figures from one that really measured zero; set only when the requests/s
  // line was found.
  bool measured = false;
};

// wrk refuses fewer connections than threads, so with -t2 `connections` must be at least 2. Its
// error output is merged in, which lets a failed run be shown whole on stderr.
LoadFigures drive(const std::string& url, int seconds, int connections) {
  std::string output = run("wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                           "s --timeout 10s --latency '" + url + "' 2>&1");
  LoadFigures figures;
  std::smatch match;
  if (std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    figures.requests_per_second = std::atof(match[1].str().c_str());
    figures.measured = true;
  }
  // The line break and blanks before 50% tie the match to a line of the latency table. In the
  // unit, "ms" must come before "m", or 1.23ms would be read as 1.23 minutes.
  if (std::regex_search(output, match, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m))"))) {
    figures.p50_ms = milliseconds(match[1], match[2]);
  }
  if (std::regex_search(output, match, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m))"))) {
    figures.p99_ms = milliseconds(match[1], match[2]);
  }
  // wrk prints this line and the socket errors line only when there is something to report, so no
  // match adds nothing.
  if (std::regex_search(output, match, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
    figures.bad_answers += std::atoll(match[1].str().c_str());
  }
  if (std::regex_search(output, match, std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))"))) {
    for (int i = 1; i <= 4; ++i) figures.bad_answers += std::atoll(match[i].str().c_str());
  }
  if (!figures.measured) std::fprintf(stderr, "wrk gave no figures for %s:\n%s\n", url.c_str(), output.c_str());
  return figures;
}

}  // namespace

int main() {
  const char* wanted = std::getenv("GLANTS_LOAD_SECONDS");
  // Text that is not a number reads as 0 and is raised to 4, which leaves one second for each of
  // the four targets.
  const int total_seconds = std::max(4, wanted ? std::atoi(wanted) : 60);
  glants::testing::TempDir dir;
  FakeDirectory directory;
  // With 60 seconds in all, each answer is held 17 s, so a job's eight keywords add up to 136 s of
  // holding.
  serve_slow_listings(directory, total_seconds / 4.0 + 2);
  glants::testing::FakeOsm osm;
  for (auto* server : {&osm.nominatim, &osm.primary, &osm.mirror}) {
    server->set_mode(glants::testing::FakeOsmMode::empty);
  }
  // The fakes' addresses reach the server through its environment, so they must exist before it
  // starts. Being declared earlier, they are also destroyed after `app`.
  AppUnderTest app(dir.path() / "app", {{"GLANTS_PA_BASE_URL", directory.base_url()},
                                        {"GLANTS_NOMINATIM_URL", osm.nominatim.url()},
                                        {"GLANTS_OVERPASS_URLS", osm.primary.url() + "," + osm.mirror.url()}});
  if (!app.start()) {
    std::fprintf(stderr, "the server did not start:\n%s\n", app.output().c_str());
    return 1;
  }
  const std::string db = (app.base_dir() / "data" / "glants.db").string();
  // The leads go into the database file of the server that is already running. Any non-zero exit
  // of the script ends the test, since the figures would mean little on a smaller table.
  if (std::system(("bash " GLANTS_SOURCE_DIR "/tests/support/seed-leads '" + db + "' 100000 Carga >/dev/null").c_str()) !=
      0) {
    std::fprintf(stderr, "the 100 000 leads could not be stored\n");
    return 1;
  }
  std::string keywords;
  // One keyword per line, all in a single form field.
  for (const auto& keyword : kKeywords) keywords += keyword + "\n";
  std::vector<long long> jobs;
  for (const char* name : {"Carga uno", "Carga dos"}) {
    auto id = app.create_job({{"name", name}, {"city", "Rosario"}, {"keywords_raw", keywords},
                              {"max_results_per_keyword", "60"}, {"radius_meters", "10000"}, {"zone_mode", "city"}});
    if (!id) {
      std::fprintf(stderr, "the job could not be created:\n%s\n", app.app_log().c_str());
      return 1;
    }
    jobs.push_back(*id);
  }
  // Gives both jobs a moment to get going before the first requests are measured.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::string base = "http://127.0.0.1:" + std::to_string(app.port());
  // Only the first job is requested by wrk; the second one just runs alongside.
  const std::string job = std::to_string(jobs.front());
  struct Target {
    const char* figure;
    std::string path;
    int connections;
  };
  const std::vector<Target> targets = {{"live", "/api/jobs/" + job + "/live", 8},
                                       {"job_page", "/jobs/" + job, 4},
                                       {"leads_index", "/leads", 2},
                                       {"status_home", "/", 4}};
  // Whole seconds only: 60 gives 15 per target, and 62 also gives 15, so up to three seconds of
  // the total go unused.
  const int each = std::max(1, total_seconds / static_cast<int>(targets.size()));
  bool holds = true;
  long long bad_total = 0;
  for (const auto& target : targets) {
    LoadFigures figures = drive(base + target.path, each, target.connections);
    // Without this, a run with no figures would pass, as its p99 and its bad answers stay at zero.
    if (!figures.measured) holds = false;
    bad_total += figures.bad_answers;
    std::printf("load_%s_requests_per_second: %.1f (%s for %d s, %d connections; no bar)\n", target.figure,
                figures.requests_per_second, target.path.c_str(), each, target.connections);
    std::printf("load_%s_p50_ms: %.2f (no bar)\n", target.figure, figures.p50_ms);
    // Made a string first because comparing the two C strings directly would compare their
    // addresses. Only this target's p99 can fail the test.
    if (std::string(target.figure) == "live") {
      std::printf("load_live_p99_ms: %.2f (bar 50 ms)\n", figures.p99_ms);
      if (figures.p99_ms > 50) holds = false;
    } else {
      std::printf("load_%s_p99_ms: %.2f (no bar)\n", target.figure, figures.p99_ms);
    }
    std::printf("load_%s_non_2xx_3xx: %lld (bar 0)\n", target.figure, figures.bad_answers);
  }
  if (bad_total > 0) holds = false;

  for (long long id : jobs) {
    auto row = app.job(id);
    // Goes to stderr, apart from the figures on stdout, and has no effect on the result.
    std::fprintf(stderr, "job %lld after the load: %s\n", id, row ? (*row)["status"].dump().c_str() : "(unreadable)");
  }
  // Both the log and the captured output are searched, after all the load has been driven.
  const std::string logs = app.app_log() + app.output();
  const bool locked = logs.find("database is locked") != std::string::npos;
  // A flag rather than a count: it prints 1 however many lines match.
  std::printf("load_database_is_locked_lines: %d (bar 0)\n", locked ? 1 : 0);
  if (locked) holds = false;
  app.stop();
  return holds ? 0 : 1;
}
