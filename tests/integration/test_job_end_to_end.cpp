// A job created on the running program and swept to its end: the real binary
// with every source origin pointed at the fakes (directory, Nominatim and
// Overpass, the Maps web origin driven through Debian's chromium).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/storage/database.h"
#include "app/models/migrations.h"
#include "app/models/models.h"
#include "app/services/normalization.h"
#include "app/services/taxonomy.h"
#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_maps.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

// This path is both the skip check of the browser tests and the GOOGLE_MAPS_BROWSER_PATH they hand
// the program, so the binary looked for is the one it is told to drive.
constexpr const char* kChromium = "/usr/bin/chromium";

// The job of the page at `location` ("/jobs/{id}") once it no longer runs, from
// the live data the page polls; null when it is still running after 4 minutes
// or the live data cannot be read.
nlohmann::json job_when_finished(httplib::Client& client, const std::string& location) {
  // Kept outside the loop so that running out of time returns the last state polled, still
  // "queued" or "running"; the caller's status assertion then fails and prints it.
  nlohmann::json job;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = client.Get("/api" + location + "/live");
    // A null result needs no check of its own: indexing a non-const null json with "status" yields
    // null, which is not "completed", so the caller's assertion fails instead of throwing.
    if (!answer || answer->status != 200) return nullptr;
    job = nlohmann::json::parse(answer->body)["job"];
    // Any other status counts as finished, "failed" included, so the caller has to check which one
    // it got.
    if (job["status"] != "queued" && job["status"] != "running") return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return job;
}

// The group a stored lead should carry, worked out with the built-in fallback list from the same
// three texts, so the sweep test needs no hand-written group per lead.
std::optional<std::string> expected_group(const std::string& keyword, const std::optional<std::string>& category,
                                          const std::string& name) {
  // The views borrow the caller's strings and are used only within this call. A lead without a
  // category passes nullopt, which keeps the name in third place.
  std::vector<std::optional<std::string_view>> values = {keyword, category ? std::optional<std::string_view>(*category)
                                                                           : std::nullopt,
                                                         name};
  return services::taxonomy::classify_with(services::taxonomy::fallback_classification_list(), values);
}

// Runs two keywords against the fakes, checks the live data and the job page, then stops the
// program and compares the events and leads in its database with those totals.
TEST(JobEndToEnd, JobCreatedOnTheServerSweepsAllThreeSources) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "Debian's chromium is not installed";
  testing::TempDir dir;
  testing::FakeDirectory directory;
  testing::FakeDirectoryAnswer listings;
  listings.body = testing::FakeDirectory::listings_page(
      {{"Cabañas del Parque", "0341 555-2001"}, {"Cabañas Río Paraná", "0341 555-2002"}}, "Rosario - Santa Fe");
  // Only the "cabanas" path gets a listings page, which is why "lead_nuevo_pa" is expected under
  // the second keyword alone.
  directory.serve("/b/cabanas/rosario", listings);
  testing::FakeOsm osm;
  osm.nominatim.set_answer_for("Rosario, Argentina", testing::read_fixture("osm/nominatim_villa_maria.json"));
  testing::FakeMapsOrigin maps;

  int port = testing::free_port();
  // The base directory is the temporary one, so the database and logs read below belong to this
  // run. GLANTS_OSM_SITE_URL only has to be recognisable: it returns as the start of an
  // OpenStreetMap lead's maps_url.
  std::map<std::string, std::string> env = {
      {"GLANTS_BASE_DIR", dir.path().string()},
      {"LOCALAPPDATA", dir.path().string()},
      {"GLANTS_NO_BROWSER", "1"},
      {"APP_PORT", std::to_string(port)},
      {"DB_HOST", ""},
      {"DATABASE_URL", ""},
      {"GLANTS_PA_BASE_URL", directory.base_url()},
      {"GLANTS_NOMINATIM_URL", osm.nominatim.url()},
      {"GLANTS_OVERPASS_URLS", osm.primary.url() + "," + osm.mirror.url()},
      {"GLANTS_OSM_SITE_URL", "http://127.0.0.1:9"},
      {"GLANTS_MAPS_ORIGIN", maps.origin()},
      {"GOOGLE_MAPS_BROWSER_PATH", kChromium},
      {"GOOGLE_MAPS_WEB_HEADLESS", "1"},
      {"JOB_WORKER_CONCURRENCY", "2"},
  };
  // Declared after the directory and the fakes, so it is destroyed before them, and an early
  // return from a failed ASSERT does not take the servers away first.
  testing::ChildProcess app({GLANTS_BINARY}, env, dir.path(), dir.path() / "output.txt");
  ASSERT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20)) << testing::read_file(dir.path() / "output.txt");

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  // Names the program's own address, as a browser does for a form sent from one of its pages.
  httplib::Headers headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  // The line break separates the keywords: "dentista\ncabañas" makes two, hence total_keywords 2
  // below.
  httplib::Params form = {{"name", "Barrido Rosario"},    {"city", "Rosario"},
                          {"keywords_raw", "dentista\ncabañas"}, {"max_results_per_keyword", "20"},
                          {"radius_meters", "10000"},      {"zone_mode", "city"}};
  // httplib does not follow redirects unless told to, so the 303 and its Location header can be
  // read here.
  auto created = client.Post("/jobs", headers, form);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 303) << testing::read_file(dir.path() / "KorvandeloGlants" / "logs" / "app.log");
  std::string location = created->get_header_value("Location");
  // The polling builds its address from this value: "/jobs/7" becomes "/api/jobs/7/live", so any
  // other form of location would poll the wrong place.
  ASSERT_EQ(location.rfind("/jobs/", 0), 0u) << location;

  nlohmann::json job = job_when_finished(client, location);
  ASSERT_EQ(job["status"], "completed") << job.dump(2) << testing::read_file(dir.path() / "logs" / "worker_errors.log");
  EXPECT_EQ(job["progress_percent"], 100);
  EXPECT_EQ(job["processed_keywords"], 2);
  EXPECT_EQ(job["total_keywords"], 2);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs" / "worker_errors.log"));
  auto page = client.Get(location);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Barrido Rosario"), std::string::npos);

  // The stored job and leads, read from the program's database file.
  app.send_signal(SIGTERM);
  // Code 0 shows that SIGTERM led to an orderly exit. Waiting for it also means the program no
  // longer writes to the database file opened next.
  EXPECT_EQ(app.wait_for_exit(15), 0);
  auto engine = storage::Engine::create("sqlite:///" + (dir.path() / "data" / "glants.db").string());
  storage::UnitOfWork uow(engine);
  auto stored_job = uow.get<models::SearchJob>(job["id"].get<long long>());
  ASSERT_TRUE(stored_job);
  auto events = nlohmann::json::parse(stored_job->scan_events_json);
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event["type"]);
  // One event per step; runs of new leads of one source collapse into one entry.
  std::vector<std::string> steps;
  for (const std::string& type : types) {
    if (steps.empty() || steps.back() != type) steps.push_back(type);
  }
  // "dentista": the Maps places and the OpenStreetMap elements it matches (the fake
  // Overpass answers every query alike); "cabañas": the directory's listings and
  // the elements only it matches, the Maps places repeat.
  EXPECT_EQ(steps, (std::vector<std::string>{"inicio", "zona_lista", "keyword_inicio", "subzona_inicio",
                                             "fuente_google_maps_web", "lead_nuevo_google_maps_web", "lead_nuevo_osm",
                                             "subzona_fin", "keyword_fin", "keyword_inicio", "subzona_inicio",
                                             "fuente_google_maps_web", "lead_nuevo_pa", "lead_nuevo_osm", "subzona_fin", "keyword_fin",
                                             "fin"}));
  // Counted on the full list, because the collapsed steps would hide an end event written twice in
  // a row.
  EXPECT_EQ(std::count(types.begin(), types.end(), "keyword_fin"), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), "subzona_fin"), 2);

  auto leads = uow.select<models::Lead>("WHERE job_id = ? ORDER BY id", {job["id"].get<long long>()});
  std::map<std::string, int> by_type;
  for (const auto& lead : leads) {
    by_type[lead->primary_type.value_or("")]++;
    EXPECT_EQ(lead->category_group, expected_group(lead->source_keyword, lead->category_text, lead->name)) << lead->name;
    EXPECT_EQ(lead->review_status, "pending");
  }
  // Lower bounds for Maps and OpenStreetMap, whose numbers come from the fakes' data; the
  // directory count is exact because the page above lists two businesses.
  EXPECT_GE(by_type["google_maps_web"], 3);
  EXPECT_EQ(by_type["pa_listing"], 2);
  EXPECT_GE(by_type["osm_listing"], 2);
  EXPECT_EQ(job["total_processed"], static_cast<int>(leads.size()));
  EXPECT_EQ(job["total_review_pending"], static_cast<int>(leads.size()));
  // The second keyword finds the same Maps places again: merged, counted as duplicates.
  EXPECT_GE(job["total_duplicates"].get<int>(), by_type["google_maps_web"]);
  // Each raw find ends either as a stored lead or as a duplicate: 10 leads and 4 duplicates would
  // have to give 14.
  EXPECT_EQ(job["total_raw"].get<int>(), static_cast<int>(leads.size()) + job["total_duplicates"].get<int>());

  // Matches the exact name and returns null when there is none, so each use is followed by an
  // ASSERT before the lead is read.
  auto find = [&](const std::string& name) -> std::shared_ptr<models::Lead> {
    for (const auto& lead : leads) {
      if (lead->name == name) return lead;
    }
    return nullptr;
  };
  auto dental = find("Odontología Rosario Centro");
  ASSERT_TRUE(dental);
  EXPECT_EQ(dental->duplicate_group_key, "phone:3414215678");
  // The lead found by both keywords lists both, with "cabañas" first although "dentista" was swept
  // first: the order is not that of the sweep.
  EXPECT_EQ(nlohmann::json::parse(dental->matched_keywords_json), nlohmann::json({"cabañas", "dentista"}));
  auto parque = find("Cabañas del Parque");
  ASSERT_TRUE(parque);
  // The listing's "0341 555-2001" loses its leading zero, space and dash and becomes 3415552001 in
  // the key.
  EXPECT_EQ(parque->duplicate_group_key, "phone:3415552001");
  EXPECT_EQ(parque->source_keyword, "cabañas");
  auto bosque = find("Cabañas del Bosque");
  ASSERT_TRUE(bosque);
  EXPECT_EQ(bosque->primary_type, "osm_listing");
  EXPECT_EQ(bosque->duplicate_group_key, "phone:3546461234");
  // The configured site address followed by the element's kind and id.
  EXPECT_EQ(bosque->maps_url, "http://127.0.0.1:9/node/4411001");
}

// A Maps place page that never answers, listed between two that do: the job
// waits out the command bound (30 s) on that page only and stores both others.
TEST(JobEndToEnd, HangingMapsPlacePageCostsOnlyThatPlace) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "Debian's chromium is not installed";
  testing::TempDir dir;
  testing::FakeDirectory directory;  // knows no listing
  testing::FakeOsm osm;              // geocodes nothing
  testing::FakeMapsOrigin maps;
  int port = testing::free_port();
  // A single Overpass address is given here, without a mirror, and TMPDIR keeps the program's
  // temporary files inside the test's directory.
  std::map<std::string, std::string> env = {
      {"GLANTS_BASE_DIR", dir.path().string()},     {"LOCALAPPDATA", dir.path().string()},
      {"GLANTS_NO_BROWSER", "1"},                   {"APP_PORT", std::to_string(port)},
      {"DB_HOST", ""},                              {"DATABASE_URL", ""},
      {"TMPDIR", dir.path().string()},              {"GLANTS_PA_BASE_URL", directory.base_url()},
      {"GLANTS_NOMINATIM_URL", osm.nominatim.url()}, {"GLANTS_OVERPASS_URLS", osm.primary.url()},
      {"GLANTS_MAPS_ORIGIN", maps.origin()},        {"GOOGLE_MAPS_BROWSER_PATH", kChromium},
      {"GOOGLE_MAPS_WEB_HEADLESS", "1"},            {"ENTERPRISE_CLIENT_MODE", "0"},
  };
  testing::ChildProcess app({GLANTS_BINARY}, env, dir.path(), dir.path() / "output.txt");
  ASSERT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20)) << testing::read_file(dir.path() / "output.txt");

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Headers headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  // Sends only name, city and keyword; the result limit, radius and zone mode are left out, and
  // the job must still be accepted.
  httplib::Params form = {{"name", "Consultorio colgado"}, {"city", "Rosario"}, {"keywords_raw", "colgado"}};
  auto created = client.Post("/jobs", headers, form);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 303);
  std::string location = created->get_header_value("Location");

  nlohmann::json job = job_when_finished(client, location);
  ASSERT_EQ(job["status"], "completed") << job.dump(2);
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_for_exit(15), 0);

  auto engine = storage::Engine::create("sqlite:///" + (dir.path() / "data" / "glants.db").string());
  storage::UnitOfWork uow(engine);
  auto leads = uow.select<models::Lead>("WHERE job_id = ? ORDER BY id", {job["id"].get<long long>()});
  std::vector<std::string> names;
  for (const auto& lead : leads) names.push_back(lead->name);
  // The exact list in id order: the place before the hanging page and the one after it, so the
  // sweep went on past it and stored nothing for it.
  EXPECT_EQ(names, (std::vector<std::string>{"Odontología Rosario Centro", "Sonrisas Funes"}));
  // Read after the program has exited, so no request can still be added.
  auto requests = maps.requests();
  // Exactly one request means the hanging page was not tried again. Only the start of the target
  // is compared, as the rest of it may vary.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& target) { return target.rfind("/maps/place/Consultorio+Colgado/", 0) == 0; }),
            1);
}

// Seeds the database with one job in each state before the program starts, then checks that the
// two end as failed for different reasons.
TEST(JobEndToEnd, StartUpFailsJobsLeftRunningAndRunsQueuedOnes) {
  testing::TempDir dir;
  // The same file the program opens under its base directory, so the rows written here are the
  // ones it finds at start-up.
  std::string url = "sqlite:///" + (dir.path() / "data" / "glants.db").string();
  long long running_id = 0;
  long long queued_id = 0;
  {
    // The block ends the seeding engine and unit of work before the program starts; only the two
    // ids outlive it.
    auto engine = storage::Engine::create(url);
    // The tables have to exist before the jobs can be added, as the program has not run on this
    // file yet.
    models::create_all(engine);
    models::migrations::run_lightweight_migrations(engine);
    storage::UnitOfWork uow(engine);
    models::SearchJob running;
    running.name = "Quedo corriendo";
    running.city = "Rosario";
    running.status = "running";
    running.keywords_json = R"(["bar"])";
    auto held_running = uow.add(running);
    // A queued job without a city: its sweep fails at once, before any source is asked.
    models::SearchJob queued;
    queued.name = "Quedo en cola";
    queued.status = "queued";
    queued.keywords_json = R"(["bar"])";
    auto held_queued = uow.add(queued);
    uow.commit();
    running_id = held_running->id;
    queued_id = held_queued->id;
  }

  int port = testing::free_port();
  // No fakes are started: all sources point at a local port where this test serves nothing, since
  // neither job should get as far as asking one.
  testing::ChildProcess app({GLANTS_BINARY},
                            {{"GLANTS_BASE_DIR", dir.path().string()},
                             {"LOCALAPPDATA", dir.path().string()},
                             {"GLANTS_NO_BROWSER", "1"},
                             {"APP_PORT", std::to_string(port)},
                             {"DB_HOST", ""},
                             {"DATABASE_URL", ""},
                             {"GLANTS_PA_BASE_URL", "http://127.0.0.1:9"},
                             {"GLANTS_NOMINATIM_URL", "http://127.0.0.1:9"},
                             {"GLANTS_OVERPASS_URLS", "http://127.0.0.1:9"},
                             {"GLANTS_MAPS_ORIGIN", "http://127.0.0.1:9"}},
                            dir.path(), dir.path() / "output.txt");
  ASSERT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20));

  auto engine = storage::Engine::create(url);
  std::string queued_status;
  // Waits about 10 seconds at most, 100 tries with a 100 ms pause. Each try uses a new unit of
  // work, so an object held from an earlier read cannot hide the change.
  for (int attempt = 0; attempt < 100 && queued_status != "failed"; ++attempt) {
    storage::UnitOfWork uow(engine);
    queued_status = uow.get<models::SearchJob>(queued_id)->status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  storage::UnitOfWork uow(engine);
  auto running = uow.get<models::SearchJob>(running_id);
  // Read without a wait of its own: by the time the queued job has been run and failed, the
  // interrupted one must already be marked.
  EXPECT_EQ(running->status, "failed");
  EXPECT_EQ(running->error_message, "El proceso se detuvo durante el escaneo");
  auto events = nlohmann::json::parse(running->scan_events_json);
  // The seeded job had no events, so the single entry is the one added at start-up, with the same
  // text as error_message.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "error");
  EXPECT_EQ(events[0]["message"], "El proceso se detuvo durante el escaneo");
  auto queued = uow.get<models::SearchJob>(queued_id);
  // Also the assertion that reports a wait that ran out, since the loop above ends silently.
  EXPECT_EQ(queued->status, "failed");
  // The message differs from the interrupted job's, which proves that this job was really taken
  // from the queue and run, not failed along with the other.
  EXPECT_EQ(queued->error_message, "Sin APIs pagas, el barrido necesita una ciudad");
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_for_exit(15), 0);
}

}  // namespace
}  // namespace glants
