// Full sweeps through the job runner against the fake sources (directory,
// Nominatim and Overpass; no browser installed, so the Maps web source records
// its error and the sweep goes on; enrichment off; every listing carries an
// e-mail of a domain of its own):
//   - results processed per second by one in-process sweep over a
//     1 000 000-lead bank on SQLite, without the mail-domain checks;
//   - the same with the checks against a fake DNS that answers every look-up
//     within 1 ms, and against one that never answers, each as a ratio to the
//     figure without them (the sweeps alternate, the median of seven counts);
//   - resident memory of the real program while it sweeps two jobs at once.
// Prints one line per figure with its bar.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/storage/database.h"
#include "app/models/migrations.h"
#include "app/models/models.h"
#include "app/services/jobs/service.h"
#include "app/services/jobs/sources.h"
#include "app/util/json_text.h"
#include "app/util/dns_resolver.h"
#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_dns.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/process_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_env.h"
#include "app/services/jobs/lead_store.h"
#include "app/services/jobs/sweep_runner.h"

namespace {

using namespace glants;

// The job's keywords, and also the directory pages that exist: Fakes serves one page per word.
// two_jobs_peak_kib spells the same three words out again in its form, so a change here has to be
// repeated there.
const std::vector<std::string> kKeywords = {"bar", "cerveceria", "pub"};
// An odd count, so that median picks a real middle value: with 7 figures it is the fourth in
// order.
constexpr int kRounds = 7;
// Listings on each keyword's directory page. It equals the 120 results per keyword that store_job
// and the form in two_jobs_peak_kib ask for.
constexpr int kListings = 120;
// One of the 200 cities of the bank: rows with x % 200 == 7 carry this name, so 5 000 of the 1 000
// 000 leads already sit in the city being swept. The directory route in Fakes holds the slug
// "ciudad-7" by hand and must follow any change here.
constexpr const char* kCity = "Ciudad 7";

// Names and e-mail domains contain the keyword, so they differ across the three pages. Phones do
// not: the last part is 10000 + 7i + the keyword's length, so "bar" and "pub" (3 letters) give
// equal numbers at equal i, and "cerveceria" (10 letters) at i has the number of "bar" at i + 1.
// For example, 10010 is both cerveceria 0 and bar 1.
std::string directory_page(const std::string& keyword) {
  nlohmann::json results = nlohmann::json::array();
  for (int i = 0; i < kListings; ++i) {
    results.push_back({{"name", "Local " + keyword + " " + std::to_string(i)},
                       {"infoUrl", "/empresas/" + keyword + "/" + std::to_string(i)},
                       {"mainAddress", {{"streetName", "San Martin"}, {"streetNumber", std::to_string(i)},
                                        {"localityToShow", std::string(kCity) + " - Santa Fe"}}},
                       {"mainPhone", {{"number", "0341 47" + std::to_string(10000 + i * 7 + keyword.size())}}},
                       {"emails", {"info@local-" + keyword + "-" + std::to_string(i) + ".com.ar"}},
                       {"productType", "Bar"}});
  }
  // The listings travel as JSON inside a script element of the page, nested as props, pageProps,
  // results, instead of as HTML markup.
  nlohmann::json data = {{"props", {{"pageProps", {{"results", results}}}}}};
  return "<html><body><script id=\"__NEXT_DATA__\" type=\"application/json\">" + data.dump() +
         "</script></body></html>";
}

// A single body for every Overpass query, whatever the keyword, which is why each name holds the
// words of all three. Phones start with 48 after the area code where the directory's start with
// 47, so the two sources never share a number.
std::string overpass_answer() {
  nlohmann::json elements = nlohmann::json::array();
  // 150 nodes, 30 more than the job asks for per keyword. Ids run from 9000000 to 9000149, and the
  // latitude moves by 0.0001 so that no two nodes share a point.
  for (int i = 0; i < kListings + 30; ++i) {
    elements.push_back({{"type", "node"},
                        {"id", 9000000 + i},
                        {"lat", -32.4 + i * 0.0001},
                        {"lon", -63.24},
                        {"tags", {{"name", "Bar Cerveceria Pub " + std::to_string(i)},
                                  {"amenity", "bar"},
                                  {"addr:city", kCity},
                                  {"email", "contacto@bar-" + std::to_string(i) + ".com.ar"},
                                  {"phone", "0341 48" + std::to_string(10000 + i)}}}});
  }
  return nlohmann::json({{"elements", elements}}).dump();
}

// The servers stand for as long as this object does, and environment() hands out their addresses,
// so it has to outlive every sweep and the child program. main creates it first for that reason.
struct Fakes {
  Fakes() {
    for (const std::string& keyword : kKeywords) {
      testing::FakeDirectoryAnswer page;
      page.body = directory_page(keyword);
      directory.serve("/b/" + keyword + "/ciudad-7", page);
    }
    osm.nominatim.set_answer_for(std::string(kCity) + ", Argentina",
                                 testing::read_fixture("osm/nominatim_villa_maria.json"));
    osm.primary.set_answer(overpass_answer());
    // Every name gets the same mail server, so the made-up domains of the listings need no entries
    // of their own. The 1 000 microseconds are the 1 ms delay named in the printed figures.
    answering_dns.set_fallback({{"mx.correo.com.ar"}, {}, {}, false});
    answering_dns.set_delay(std::chrono::microseconds(1000));
    silent_dns.set_fallback({{}, {}, {}, true});
  }
  // Used in two ways: make_bank sets these variables in this very process, and two_jobs_peak_kib
  // passes them to the program after adding a port and a concurrency. The DNS entry names the
  // answering server; the in-process sweeps choose theirs through the service options instead.
  std::map<std::string, std::string> environment(const std::filesystem::path& base) const {
    return {{"GLANTS_BASE_DIR", base.string()},
            {"LOCALAPPDATA", base.string()},
            {"GLANTS_NO_BROWSER", "1"},
            {"DB_HOST", ""},
            {"DATABASE_URL", ""},
            {"GLANTS_PA_BASE_URL", directory.base_url()},
            {"GLANTS_NOMINATIM_URL", osm.nominatim.url()},
            {"GLANTS_OVERPASS_URLS", osm.primary.url() + "," + osm.mirror.url()},
            {"GLANTS_OSM_SITE_URL", "http://127.0.0.1:9"},
            {"GLANTS_MAPS_ORIGIN", "http://127.0.0.1:9"},
            {"GLANTS_DNS_SERVERS", answering_dns.server()},
            // No browser to be found: the Maps web source fails at once.
            {"GOOGLE_MAPS_BROWSER_PATH", ""},
            {"PATH", "/nonexistent"}};
  }
  testing::FakeDirectory directory;
  testing::FakeOsm osm;
  testing::FakeDns answering_dns;
  testing::FakeDns silent_dns;
};

// Reads the Linux /proc status of the process. A line such as "VmRSS:   51200 kB" gives 51200: the
// six characters of the label are cut off, and stol skips the blanks and stops at the unit. The
// result is -1 when the file cannot be read or has no such line, which leaves a running maximum
// untouched.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The real clients, with the time spent waiting for their answers added up.
class TimedSources : public services::jobs::LeadSources {
 public:
  // Keeps a reference to the caller's total, which must outlive this object. The inner clients are
  // built from the process configuration, so make_bank, which sets the environment, has to run
  // before the first sweep.
  explicit TimedSources(double& waited)
      : inner_(services::jobs::make_lead_sources(config::get_settings(), config::base_dir())), waited_(waited) {}
  std::vector<services::GoogleMapsWebBusiness> search_google_maps_web(const std::string& keyword,
                                                                      const std::string& city,
                                                                      const std::optional<std::string>& province,
                                                                      int max_results) override {
    return timed([&] { return inner_->search_google_maps_web(keyword, city, province, max_results); });
  }
  std::vector<services::PABusiness> search_paginas_amarillas(const std::string& keyword, const std::string& city,
                                                            int max_results) override {
    return timed([&] { return inner_->search_paginas_amarillas(keyword, city, max_results); });
  }
  std::vector<services::overpass_osm::OSMBusiness> search_overpass(const std::string& keyword, const std::string& city,
                                                         const std::optional<std::string>& province,
                                                         int max_results) override {
    return timed([&] { return inner_->search_overpass(keyword, city, province, max_results); });
  }
  // Not timed: whatever closing costs stays in the processing share of the sweep.
  void close() override { inner_->close(); }

 private:
  // Adds the duration in a destructor, so a source call that throws is counted like one that
  // returns. The total is a plain double and the durations are simply summed, so it equals the
  // time spent waiting only while calls do not overlap.
  template <class Call>
  auto timed(Call call) -> decltype(call()) {
    auto started = std::chrono::steady_clock::now();
    struct Add {
      double& total;
      std::chrono::steady_clock::time_point started;
      ~Add() { total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }
    } add{waited_, started};
    // The result is built before `add` is destroyed, so the whole call lies inside the measured
    // span.
    return call();
  }
  std::unique_ptr<services::jobs::LeadSources> inner_;
  double& waited_;
};

// All zeros stands for a sweep that failed: sweep_results_per_second returns it empty, and the
// zero then enters the median like any other figure.
struct SweepFigures {
  double processing_per_second = 0;  // results over the sweep's time outside the source calls
  double wall_per_second = 0;        // results over the whole sweep
  double final_wait_seconds = 0;     // the wait for the last look-ups, after the job ended
  size_t lookups = 0;                // questions the fake DNS received
};

long long store_job(storage::UnitOfWork& uow) {
  return testing::store_sweep_job(uow, kKeywords, std::string(kCity), 120, "Barrido de medicion");
}

// A 1 000 000-lead bank and the job to sweep, written once to `path` (the sweeps work on copies).
long long make_bank(const Fakes& fakes, const testing::TempDir& dir, const std::filesystem::path& path) {
  // Overwrites existing values and stays in force for the rest of the process, PATH included, so
  // anything started by bare name after this point would not be found.
  for (const auto& [name, value] : fakes.environment(dir.path())) ::setenv(name.c_str(), value.c_str(), 1);
  auto engine = storage::Engine::create("sqlite:///" + path.string());
  models::migrations::run_lightweight_migrations(engine);
  models::create_all(engine);
  storage::UnitOfWork uow(engine);
  models::SearchJob bank_job;
  bank_job.name = "Banco";
  bank_job.city = kCity;
  auto bank = uow.add(bank_job);
  uow.commit();
  // One multi-row INSERT in one transaction: 200 cities, names and phones unique per row.
  uow.execute(
      "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, normalized_phone, "
      "website_domain, matched_keywords_json, score, category_group, created_at, updated_at) "
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000) "
      "SELECT ?, 'pending', 'bar', 'Negocio ' || x, 'negocio ' || x, 'Ciudad ' || (x % 200), 2210000000 + x, "
      "'negocio' || x || '.com.ar', '[\"bar\"]', 10, 'gastronomia', '2025-01-01 00:00:00', '2025-01-01 00:00:00' FROM n",
      {bank->id});
  // Stored in the bank itself, so the returned id is valid in every copy of the file.
  long long job_id = store_job(uow);
  // Moves everything from the write-ahead log into the main file. The sweeps copy only that file,
  // so rows left in the log would be missing from the copies.
  uow.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  return job_id;
}

// One sweep in this process over a copy of the bank; `dns` names the server of
// the mail-domain checks (none: no checks).
SweepFigures sweep_results_per_second(const std::filesystem::path& bank, long long job_id,
                                      const testing::TempDir& dir, const testing::FakeDns* dns) {
  std::filesystem::path copy = dir.path() / "sweep.db";
  // The side files go together with the old copy: a log left by the previous sweep belongs to
  // another database and must not be found next to the new one.
  std::filesystem::remove(copy);
  std::filesystem::remove(dir.path() / "sweep.db-wal");
  std::filesystem::remove(dir.path() / "sweep.db-shm");
  // Each sweep starts from the same bank, so leads stored by one round are not already there as
  // duplicates in the next.
  std::filesystem::copy_file(bank, copy);
  auto engine = storage::Engine::create("sqlite:///" + copy.string());
  testing::ScopedProcessEngine process_engine(engine);
  storage::UnitOfWork run_uow(engine);
  services::jobs::ServiceOptions options;
  // The fake's counter runs on across rounds, so the questions of this sweep are the difference
  // between two readings.
  int questions_before = dns ? dns->total_questions() : 0;
  if (dns) {
    util::MailDomainResolverOptions resolver;
    resolver.servers = {dns->server()};
    // Captures the options by value, because `resolver` ends with this block while the factory is
    // kept and called later.
    options.mail_resolver = [resolver] { return std::make_unique<util::MailDomainResolver>(resolver); };
  }
  services::jobs::SearchJobService service(run_uow, options);
  double waited = 0;
  service.set_lead_sources_factory([&waited](std::stop_token) { return std::make_unique<TimedSources>(waited); });
  // The clock starts after the copy, the engine and the service are ready, so none of that setup
  // counts.
  auto started = std::chrono::steady_clock::now();
  services::jobs::SweepRunner(service.context())._run_job(job_id);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto settle_started = std::chrono::steady_clock::now();
  // Runs after `seconds` was taken, so waiting for outstanding look-ups lowers neither rate and is
  // reported as a figure of its own.
  services::jobs::LeadStore(service.context()).settle_email_checks();
  double final_wait = std::chrono::duration<double>(std::chrono::steady_clock::now() - settle_started).count();
  auto job = run_uow.get<models::SearchJob>(job_id);
  if (job->status != "completed" || job->total_raw == 0) {
    std::fprintf(stderr, "the sweep ended %s: %s\n", job->status.c_str(), job->error_message.value_or("").c_str());
    return {};
  }
  // Only a warning: the figures are still returned, though the sweep did not take the path
  // described at the top.
  if (job->scan_events_json.find("fuente_error_google_maps_web") == std::string::npos) {
    std::fprintf(stderr, "the Maps web source did not record its error\n");
  }
  size_t questions = dns ? static_cast<size_t>(dns->total_questions() - questions_before) : 0;
  // For example, 400 results in 2.5 s, of which 0.5 s went on source calls, give 200 per second
  // for processing and 160 for the whole sweep.
  return {job->total_raw / (seconds - waited), job->total_raw / seconds, final_wait, questions};
}

// Takes a copy, so the caller's order survives the sort. An even count yields the upper of the two
// middle values, and an empty list yields 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Peak resident memory of the program sweeping two jobs at once, in KiB.
long two_jobs_peak_kib(const Fakes& fakes) {
  testing::TempDir dir;
  int port = testing::free_port();
  // A base folder of its own, so the program starts without the big bank and its memory is that of
  // two sweeps over a small database.
  auto environment = fakes.environment(dir.path());
  environment["APP_PORT"] = std::to_string(port);
  environment["JOB_WORKER_CONCURRENCY"] = "2";
  testing::ChildProcess app({GLANTS_BINARY}, environment, dir.path(), dir.path() / "output.txt");
  if (!testing::wait_for_status(port, "/empresa/login", 200, 30)) return -1;
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  httplib::Params form = {{"name", "Barrido de medicion"}, {"city", kCity}, {"keywords_raw", "bar\ncerveceria\npub"},
                          {"max_results_per_keyword", "120"}};
  std::vector<std::string> jobs;
  for (int i = 0; i < 2; ++i) {
    auto created = client.Post("/jobs", headers, form);
    // The client does not follow redirects unless told to, so the 303 and its Location are visible
    // here.
    if (!created || created->status != 303) return -1;
    // Kept as a path: "/jobs/12" becomes "/api/jobs/12/live" when polled below.
    jobs.push_back(created->get_header_value("Location"));
  }
  long peak = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  size_t finished = 0;
  while (finished < jobs.size() && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, resident_kib(app.pid()));
    // Counted afresh on each pass, so a job is never counted twice. A poll that fails leaves its
    // job unfinished until a later pass.
    finished = 0;
    for (const std::string& job : jobs) {
      // The job page is HTML: its live data carries the status.
      auto answer = client.Get("/api" + job + "/live");
      if (answer && answer->status == 200) {
        std::string status = nlohmann::json::parse(answer->body)["job"]["status"];
        // Adds 0 or 1. A job that ended in failure counts as finished too, since only the two
        // waiting states are excluded.
        finished += status != "queued" && status != "running";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  app.send_signal(SIGTERM);
  app.wait_for_exit(10);
  // A peak taken before both jobs ended would not describe the full load, so running into the
  // three-minute limit gives -1 instead.
  return finished == jobs.size() ? peak : -1;
}

}  // namespace

int main() {
  Fakes fakes;
  // Comes before make_bank, while this process still has its own environment.
  long peak_kib = two_jobs_peak_kib(fakes);
  testing::TempDir dir;
  std::filesystem::path bank = dir.path() / "bank.db";
  long long job_id = make_bank(fakes, dir, bank);
  // Off, answering and silent in turn, seven rounds, each round starting one
  // further along: the machine's drift and the place in a round touch all three alike.
  std::vector<double> off, answering, silent;
  // Only the processing rates are medians. The question counts, the final waits and the rate with
  // source waits come from the last sweep of each kind.
  SweepFigures last_off, last_answering, last_silent;
  for (int round = 0; round < kRounds; ++round) {
    for (int step = 0; step < 3; ++step) {
      // Round 0 runs off, answering, silent; round 1 answering, silent, off; round 2 silent, off,
      // answering; round 3 is like round 0 again.
      switch ((round + step) % 3) {
        case 0:
          last_off = sweep_results_per_second(bank, job_id, dir, nullptr);
          off.push_back(last_off.processing_per_second);
          break;
        case 1:
          last_answering = sweep_results_per_second(bank, job_id, dir, &fakes.answering_dns);
          answering.push_back(last_answering.processing_per_second);
          break;
        case 2:
          last_silent = sweep_results_per_second(bank, job_id, dir, &fakes.silent_dns);
          silent.push_back(last_silent.processing_per_second);
          break;
      }
    }
  }
  double per_second = median(off);
  double with_answers = median(answering);
  double with_silence = median(silent);
  std::printf("sweep_results_per_second_1m_bank_sqlite: %.0f (bar >= 1000 results/s; ratio %.2f)\n", per_second,
              per_second / 1000.0);
  std::printf("sweep_results_per_second_with_source_waits: %.0f (the fakes' answers included; no bar)\n",
              last_off.wall_per_second);
  // The guard prints a ratio of 0 when the median without checks is 0, instead of dividing by it.
  std::printf("sweep_email_checks_dns_1ms_vs_off: %.3f (%.0f vs %.0f results/s, %zu DNS questions; bar >= 0.90)\n",
              per_second > 0 ? with_answers / per_second : 0, with_answers, per_second, last_answering.lookups);
  std::printf("sweep_email_checks_dns_silent_vs_off: %.3f (%.0f vs %.0f results/s, %zu DNS questions; bar >= 0.90)\n",
              per_second > 0 ? with_silence / per_second : 0, with_silence, per_second, last_silent.lookups);
  std::printf("email_checks_final_wait_dns_1ms_ms: %.0f (the wait for the last answers, after the job ended; no bar)\n",
              last_answering.final_wait_seconds * 1000);
  std::printf("email_checks_final_wait_dns_silent_ms: %.0f (the bounded final wait, after the job ended; no bar)\n",
              last_silent.final_wait_seconds * 1000);
  // For example, a peak of 61 440 KiB prints 60.0 MiB and a ratio of 0.75.
  std::printf("resident_memory_two_concurrent_jobs_mib: %.1f (bar <= 80 MiB; ratio %.2f)\n", peak_kib / 1024.0,
              peak_kib / 1024.0 / 80.0);
  // The exit status says whether the figures could be measured, not whether they meet their bars.
  // Up to three failed sweeps of a kind still pass, because the fourth of the seven sorted values
  // is then positive.
  return per_second > 0 && with_answers > 0 && with_silence > 0 && peak_kib > 0 ? 0 : 1;
}
