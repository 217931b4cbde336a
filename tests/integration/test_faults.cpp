// The real program under faults while a job sweeps the fake directory: its
// MariaDB server restarts, the program itself is killed with SIGKILL, the disk
// of its base folder fills up. Each job must end in a state a user can read,
// and no lead that was stored may be lost.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <tuple>

#include "app/launch/launcher.h"
#include "app/storage/engine.h"
#include "app/storage/unit_of_work.h"
#include "app/storage/value.h"
#include "app/util/http_client.h"
#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/app_under_test.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using testing::AppUnderTest;
using testing::FakeDirectory;
using testing::FakeDirectoryAnswer;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kKeywords = {"panaderia", "ferreteria", "verduleria", "carniceria", "libreria",
                                            "farmacia"};

std::string joined_keywords() {
  std::string text;
  for (const auto& keyword : kKeywords) text += keyword + "\n";
  return text;
}

// `per_keyword` listings for every keyword, each business and phone its own.
void serve_listings(FakeDirectory& directory, int per_keyword) {
  int number = 0;
  for (const auto& keyword : kKeywords) {
    std::vector<testing::FakeListing> listings;
    for (int i = 0; i < per_keyword; ++i, ++number) {
      char phone[32];
      std::snprintf(phone, sizeof phone, "0341 55%d-%04d", number / 10000, number % 10000);
      listings.push_back({keyword + " Rosario " + std::to_string(i + 1), phone});
    }
    FakeDirectoryAnswer answer;
    answer.body = FakeDirectory::results_page(listings);
    directory.serve("/b/" + keyword + "/rosario", answer);
  }
}

// Makes the directory hold its answer for `keyword` for `seconds`.
void hold_keyword(FakeDirectory& directory, const std::string& keyword, int per_keyword_offset, double seconds) {
  std::vector<testing::FakeListing> listings;
  for (int i = 0; i < 4; ++i) {
    listings.push_back({keyword + " Rosario " + std::to_string(i + 1), "0342 44" + std::to_string(per_keyword_offset) +
                                                                          "-" + std::to_string(1000 + i)});
  }
  FakeDirectoryAnswer answer;
  answer.mode = FakeDirectoryAnswer::Mode::hang;
  answer.hang_seconds = seconds;
  answer.body = FakeDirectory::results_page(listings);
  directory.serve("/b/" + keyword + "/rosario", answer);
}

// OpenStreetMap knows no place: its step finds nothing and the directory alone fills the job.
std::map<std::string, std::string> source_environment(const FakeDirectory& directory, testing::FakeOsm& osm) {
  for (auto* server : {&osm.nominatim, &osm.primary, &osm.mirror}) server->set_mode(testing::FakeOsmMode::empty);
  return {{"GLANTS_PA_BASE_URL", directory.base_url()},
          {"GLANTS_NOMINATIM_URL", osm.nominatim.url()},
          {"GLANTS_OVERPASS_URLS", osm.primary.url() + "," + osm.mirror.url()}};
}

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& [name, value] : more) base[name] = value;
  return base;
}

std::map<std::string, std::string> mysql_environment(const testing::MysqlServer& server) {
  return {{"DB_HOST", server.host},
          {"DB_PORT", std::to_string(server.port)},
          {"DB_NAME", server.database},
          {"DB_USER", server.user},
          {"DB_PASS", server.password}};
}

Fields job_form() {
  return {{"name", "Barrido con fallas"}, {"city", "Rosario"}, {"keywords_raw", joined_keywords()},
          {"max_results_per_keyword", "60"}, {"radius_meters", "10000"}, {"zone_mode", "city"}};
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

bool requested(const FakeDirectory& directory, const std::string& keyword) {
  for (const auto& path : directory.request_paths()) {
    if (path == "/b/" + keyword + "/rosario") return true;
  }
  return false;
}

std::vector<long long> lead_ids(const std::shared_ptr<storage::Engine>& engine, long long job_id) {
  storage::UnitOfWork uow(engine);
  std::vector<long long> ids;
  for (const auto& row : uow.query("SELECT id FROM glants WHERE job_id = ? ORDER BY id", {job_id})) {
    ids.push_back(*storage::as_integer(row[0]));
  }
  return ids;
}

// A failure the user reads: Spanish words, no driver text alone.
void expect_readable_failure(const nlohmann::json& job) {
  ASSERT_EQ(job["status"], "failed") << job.dump(2);
  const std::string message = job["error_message"].is_string() ? job["error_message"].get<std::string>() : "";
  EXPECT_FALSE(message.empty()) << job.dump(2);
  EXPECT_EQ(job["progress_message"], "Fallo el escaneo");
}

// ---- (a) the MariaDB server restarts ---------------------------------------------

// A MariaDB server of this test alone (the shared test server must not be
// disturbed), run by the project's helper script in a folder of its own.
class OwnMariadb {
 public:
  explicit OwnMariadb(std::filesystem::path state) : state_(std::move(state)) {
    // A start can fail on a crowded machine (the server's first start is a
    // bootstrap of its own): a few attempts, each on a clean folder.
    std::string exports;
    for (int attempt = 0; attempt < 3 && exports.find("GLANTS_TEST_MYSQL_PORT=") == std::string::npos; ++attempt) {
      if (attempt > 0) run("stop");
      exports = run("start", true);
    }
    std::smatch match;
    auto value = [&](const char* name) {
      std::regex pattern(std::string("export ") + name + "=(\\S*)");
      return std::regex_search(exports, match, pattern) ? match[1].str() : std::string();
    };
    server_.host = value("GLANTS_TEST_MYSQL_HOST");
    std::string port = value("GLANTS_TEST_MYSQL_PORT");
    server_.port = port.empty() ? 0 : std::stoi(port);
    server_.user = value("GLANTS_TEST_MYSQL_USER");
    server_.password = value("GLANTS_TEST_MYSQL_PASSWORD");
    server_.database = value("GLANTS_TEST_MYSQL_DATABASE");
  }
  ~OwnMariadb() { run("stop"); }
  bool available() const { return !server_.host.empty() && server_.port > 0; }
  const testing::MysqlServer& server() const { return server_; }
  void restart() { run("restart"); }
  std::string url() const {
    return "mysql://" + server_.user + ":" + server_.password + "@" + server_.host + ":" +
           std::to_string(server_.port) + "/" + server_.database + "?charset=utf8mb4";
  }

  // What the helper script said on its error stream at the last start, and
  // the end of the server's own logs: shown when the server did not start.
  std::string failure() const {
    return testing::read_file(errors_path()) + testing::read_file(state_ / "install.log") +
           testing::read_file(state_ / "error.log");
  }

 private:
  std::filesystem::path errors_path() const { return state_.parent_path() / (state_.filename().string() + ".err"); }

  std::string run(const std::string& command, bool keep_errors = false) const {
    std::string errors = keep_errors ? "'" + errors_path().string() + "'" : std::string("/dev/null");
    std::string line = "GLANTS_MYSQL_STATE='" + state_.string() + "' bash '" GLANTS_SOURCE_DIR
                       "/scripts/mariadb-test-server' " + command + " 2>" + errors;
    std::string output;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
      ::pclose(pipe);
    }
    return output;
  }

  std::filesystem::path state_;
  testing::MysqlServer server_;
};

TEST(Faults, MariadbRestartInTheMiddleOfAJobLosesNoLead) {
  testing::TempDir dir;
  OwnMariadb mariadb(dir.path() / "mariadb");
  if (!mariadb.available()) {
    if (testing::mysql_required()) FAIL() << "MariaDB could not be started for the test\n" << mariadb.failure();
    GTEST_SKIP() << "MariaDB (mariadbd) is not installed";
  }
  FakeDirectory directory;
  serve_listings(directory, 4);
  hold_keyword(directory, "verduleria", 3, 12.0);
  testing::FakeOsm osm;
  AppUnderTest app(dir.path() / "app", with(source_environment(directory, osm), mysql_environment(mariadb.server())));
  ASSERT_TRUE(app.start()) << app.output();
  auto job_id = app.create_job(job_form());
  ASSERT_TRUE(job_id) << app.app_log();

  // The job waits for the held answer with two keywords stored: the server restarts now.
  ASSERT_TRUE(wait_until([&] { return requested(directory, "verduleria"); }, 60)) << app.job(*job_id)->dump(2);
  auto engine = storage::Engine::create(mariadb.url());
  const std::vector<long long> before = lead_ids(engine, *job_id);
  EXPECT_EQ(before.size(), 8u);
  engine.reset();
  mariadb.restart();

  nlohmann::json job = app.wait_for_job(*job_id, AppUnderTest::finished, 120);
  // The first statement after the restart meets a dead connection: retried, the job goes on.
  EXPECT_EQ(job["status"], "completed") << job.dump(2) << app.app_log()
                                        << testing::read_file(app.base_dir() / "logs" / "worker_errors.log");
  engine = storage::Engine::create(mariadb.url());
  const std::vector<long long> after = lead_ids(engine, *job_id);
  for (long long id : before) EXPECT_NE(std::find(after.begin(), after.end(), id), after.end()) << id;
  EXPECT_EQ(after.size(), 4u * kKeywords.size());
  EXPECT_EQ(job["total_processed"], static_cast<int>(after.size()));
  EXPECT_EQ(app.stop(), 0);
}

// Two processes sweep the same search on one MariaDB whose bank already holds
// many leads (GLANTS_FAULT_BANK_LEADS, 100 000 by default; the bench run uses
// 1 000 000) when the server restarts: both jobs go on, no stored lead is
// lost, and no job is left "running".
TEST(Faults, MariadbRestartUnderTwoProcessesAndABigBankLosesNoLead) {
  testing::TempDir dir;
  OwnMariadb mariadb(dir.path() / "mariadb");
  if (!mariadb.available()) {
    if (testing::mysql_required()) FAIL() << "MariaDB could not be started for the test\n" << mariadb.failure();
    GTEST_SKIP() << "MariaDB (mariadbd) is not installed";
  }
  FakeDirectory directory;
  serve_listings(directory, 4);
  hold_keyword(directory, "verduleria", 3, 12.0);
  testing::FakeOsm osm;
  auto environment = with(source_environment(directory, osm), mysql_environment(mariadb.server()));
  AppUnderTest first(dir.path() / "first", environment);
  ASSERT_TRUE(first.start(60)) << first.output();
  const char* wanted = std::getenv("GLANTS_FAULT_BANK_LEADS");
  const long long bank_leads = wanted ? std::atoll(wanted) : 100000;
  auto engine = storage::Engine::create(mariadb.url());
  {
    storage::UnitOfWork uow(engine);
    uow.execute("INSERT INTO glants_jobs (name, zone_mode, city, radius_meters, keywords_json, search_emails, "
                "search_socials, max_results_per_keyword, status, progress_percent, processed_keywords, total_keywords, "
                "total_raw, total_processed, total_duplicates, total_review_pending, cancel_requested, "
                "scan_events_json, created_at, updated_at) VALUES ('Banco', 'city', 'Rosario', 50000, '[]', 1, 1, 20, "
                "'completed', 100, 0, 0, 0, 0, 0, 0, 0, '[]', UTC_TIMESTAMP(), UTC_TIMESTAMP())");
    uow.execute("INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, "
                "normalized_phone, matched_keywords_json, score, created_at, updated_at) SELECT (SELECT MAX(id) FROM "
                "glants_jobs), 'pending', 'bar', CONCAT('Banco ', seq), CONCAT('banco ', seq), IF(seq % 3, 'Rosario', "
                "'Cordoba'), CONCAT('54351', seq), '[\"bar\"]', 10, UTC_TIMESTAMP(), UTC_TIMESTAMP() FROM seq_1_to_" +
                std::to_string(bank_leads));
  }
  AppUnderTest second(dir.path() / "second", environment);
  ASSERT_TRUE(second.start(60)) << second.output();
  auto first_job = first.create_job(job_form());
  auto second_job = second.create_job(job_form());
  ASSERT_TRUE(first_job && second_job) << first.app_log() << second.app_log();

  // Both wait for the held answer with two keywords stored: the server restarts now.
  auto held = [&] {
    auto paths = directory.request_paths();
    return std::count(paths.begin(), paths.end(), "/b/verduleria/rosario") >= 2;
  };
  ASSERT_TRUE(wait_until(held, 60)) << first.job(*first_job)->dump(2);
  const std::vector<long long> first_before = lead_ids(engine, *first_job);
  const std::vector<long long> second_before = lead_ids(engine, *second_job);
  EXPECT_EQ(first_before.size(), 8u);
  EXPECT_EQ(second_before.size(), 8u);
  engine.reset();
  mariadb.restart();

  for (auto [app, job_id, before] : {std::tuple{&first, *first_job, &first_before},
                                     std::tuple{&second, *second_job, &second_before}}) {
    nlohmann::json job = app->wait_for_job(job_id, AppUnderTest::finished, 120);
    EXPECT_EQ(job["status"], "completed") << job.dump(2) << app->app_log();
    engine = storage::Engine::create(mariadb.url());
    const std::vector<long long> after = lead_ids(engine, job_id);
    for (long long id : *before) EXPECT_NE(std::find(after.begin(), after.end(), id), after.end()) << id;
    EXPECT_EQ(after.size(), 4u * kKeywords.size());
  }
  storage::UnitOfWork uow(engine);
  EXPECT_EQ(storage::as_integer(*uow.scalar("SELECT COUNT(*) FROM glants_jobs WHERE status IN ('running', 'queued')")),
            0);
  EXPECT_EQ(storage::as_integer(*uow.scalar("SELECT COUNT(*) FROM glants")), bank_leads + 2 * 4 * kKeywords.size());
  EXPECT_EQ(first.stop(), 0);
  EXPECT_EQ(second.stop(), 0);
}

// The server stays down past the commit retries: the failure's own save meets
// the same dead server and waits for it, so the job ends "failed" once the
// server is back (MySQL jobs are not recovered at start-up).
TEST(Faults, MariadbDownForLongerThanTheRetriesFailsTheJobReadably) {
  testing::TempDir dir;
  OwnMariadb mariadb(dir.path() / "mariadb");
  if (!mariadb.available()) {
    if (testing::mysql_required()) FAIL() << "MariaDB could not be started for the test\n" << mariadb.failure();
    GTEST_SKIP() << "MariaDB (mariadbd) is not installed";
  }
  FakeDirectory directory;
  serve_listings(directory, 4);
  hold_keyword(directory, "verduleria", 3, 3.0);
  testing::FakeOsm osm;
  AppUnderTest app(dir.path() / "app", with(source_environment(directory, osm), mysql_environment(mariadb.server())));
  ASSERT_TRUE(app.start()) << app.output();
  auto job_id = app.create_job(job_form());
  ASSERT_TRUE(job_id) << app.app_log();
  ASSERT_TRUE(wait_until([&] { return requested(directory, "verduleria"); }, 60));
  auto engine = storage::Engine::create(mariadb.url());
  const std::vector<long long> before = lead_ids(engine, *job_id);
  engine.reset();

  // Down from before the held answer comes until well after the three attempts (about 2 s).
  std::string state = (dir.path() / "mariadb").string();
  std::string halt = "kill $(cat '" + state + "/pid') && while kill -0 $(cat '" + state + "/pid') 2>/dev/null; do sleep 0.1; done";
  ASSERT_EQ(std::system(halt.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::seconds(8));
  mariadb.restart();

  nlohmann::json job = app.wait_for_job(*job_id, AppUnderTest::finished, 60);
  expect_readable_failure(job);
  EXPECT_EQ(job["error_message"],
            "Se perdio la conexion con la base de datos durante el escaneo. Reanude el job cuando vuelva a responder");
  // The worker appends the trace after it has saved the failure.
  const auto worker_log = app.base_dir() / "logs" / "worker_errors.log";
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(worker_log); }, 10));
  engine = storage::Engine::create(mariadb.url());
  const std::vector<long long> after = lead_ids(engine, *job_id);
  for (long long id : before) EXPECT_NE(std::find(after.begin(), after.end(), id), after.end()) << id;

  // Resumed, the job ends with what an uninterrupted run stores.
  EXPECT_EQ(app.post_form("/jobs/" + std::to_string(*job_id) + "/resume", {}).status, 303);
  job = app.wait_for_job(*job_id, [](const nlohmann::json& j) { return j["status"] == "completed"; }, 60);
  EXPECT_EQ(job["status"], "completed") << job.dump(2);
  EXPECT_EQ(lead_ids(engine, *job_id).size(), 4u * kKeywords.size());
  EXPECT_EQ(app.stop(), 0);
}

// ---- (b) the program is killed --------------------------------------------------------

TEST(Faults, SigkillInTheMiddleOfAJobLeavesAConsistentFileAndTheJobIsRecovered) {
  testing::TempDir dir;
  FakeDirectory directory;
  serve_listings(directory, 40);
  testing::FakeOsm osm;
  AppUnderTest app(dir.path() / "app", source_environment(directory, osm));
  ASSERT_TRUE(app.start()) << app.output();
  auto job_id = app.create_job(job_form());
  ASSERT_TRUE(job_id) << app.app_log();

  // Killed while it stores results, one commit after the other.
  nlohmann::json seen = app.wait_for_job(
      *job_id, [](const nlohmann::json& job) { return job.value("total_processed", 0) >= 30 || AppUnderTest::finished(job); },
      60);
  ASSERT_EQ(seen["status"], "running") << seen.dump(2);
  app.kill();

  const std::filesystem::path file = app.base_dir() / "data" / "glants.db";
  auto engine = storage::Engine::create("sqlite:///" + file.string());
  {
    storage::UnitOfWork uow(engine);
    auto check = uow.query("PRAGMA integrity_check");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(storage::as_text(check[0][0]), "ok");
  }
  const std::vector<long long> stored = lead_ids(engine, *job_id);
  EXPECT_GE(stored.size(), static_cast<size_t>(seen["total_processed"].get<int>()));
  engine.reset();

  ASSERT_TRUE(app.start()) << app.output();
  auto recovered = app.job(*job_id);
  ASSERT_TRUE(recovered);
  EXPECT_EQ((*recovered)["status"], "failed");
  EXPECT_EQ((*recovered)["error_message"], "El proceso se detuvo durante el escaneo");
  EXPECT_EQ(app.stop(), 0);
  engine = storage::Engine::create("sqlite:///" + file.string());
  EXPECT_EQ(lead_ids(engine, *job_id), stored);
}

// ---- (c) the disk fills up ---------------------------------------------------------

// A small tmpfs mounted over a folder for the life of the test (needs the right to mount).
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path where, const std::string& size) : where_(std::move(where)) {
    std::filesystem::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
    if (!mounted_) reason_ = std::string("no se pudo montar un tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

  // Writes a file until the disk refuses more; returns its path.
  std::filesystem::path fill() const {
    std::filesystem::path filler = where_ / "filler.bin";
    std::FILE* out = std::fopen(filler.c_str(), "wb");
    if (!out) return filler;
    std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size() && std::fflush(out) == 0) {
    }
    std::fclose(out);
    return filler;
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string reason_;
};

// What holds today when the disk fills under a running job: the program keeps
// serving, nothing stored is lost, the file stays consistent, and the next
// start fails the job that could not record its own failure.
TEST(Faults, FullDiskKeepsTheProgramServingAndTheFileConsistent) {
  testing::TempDir dir;
  SmallDisk disk(dir.path() / "app", "4m");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  FakeDirectory directory;
  serve_listings(directory, 4);
  hold_keyword(directory, "verduleria", 3, 3.0);
  testing::FakeOsm osm;
  const std::filesystem::path local = dir.path() / "local";
  AppUnderTest app(dir.path() / "app", with(source_environment(directory, osm), {{"LOCALAPPDATA", local.string()}}));
  ASSERT_TRUE(app.start()) << app.output();
  auto job_id = app.create_job(job_form());
  ASSERT_TRUE(job_id) << app.app_log();
  ASSERT_TRUE(wait_until([&] { return requested(directory, "verduleria"); }, 60));
  const std::filesystem::path file = app.base_dir() / "data" / "glants.db";
  auto engine = storage::Engine::create("sqlite:///" + file.string());
  const std::vector<long long> before = lead_ids(engine, *job_id);
  engine.reset();
  const std::filesystem::path filler = disk.fill();

  // The held answer comes, the next save meets the full disk.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(app.running()) << app.output();
  EXPECT_EQ(app.get("/empresa/login").status, 200)
      << testing::read_file(local / "KorvandeloGlants" / "logs" / "app.log");
  std::filesystem::remove(filler);
  EXPECT_EQ(app.stop(), 0) << app.output();

  engine = storage::Engine::create("sqlite:///" + file.string());
  {
    storage::UnitOfWork uow(engine);
    auto check = uow.query("PRAGMA integrity_check");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(storage::as_text(check[0][0]), "ok");
  }
  const std::vector<long long> after = lead_ids(engine, *job_id);
  for (long long id : before) EXPECT_NE(std::find(after.begin(), after.end(), id), after.end()) << id;
  engine.reset();
  ASSERT_TRUE(app.start()) << app.output();
  nlohmann::json job = app.wait_for_job(*job_id, AppUnderTest::finished, 30);
  expect_readable_failure(job);
  EXPECT_EQ(app.stop(), 0);
}

// The disk fills under the job and room comes back later: the failure's save
// waits for it, so the job ends "failed" with the Spanish message while the
// program runs (with the disk full for good the job stays "running" until the
// next start, as above).
TEST(Faults, FullDiskFailsTheJobWithASpanishMessage) {
  testing::TempDir dir;
  SmallDisk disk(dir.path() / "app", "4m");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  FakeDirectory directory;
  serve_listings(directory, 4);
  hold_keyword(directory, "verduleria", 3, 4.0);
  testing::FakeOsm osm;
  AppUnderTest app(dir.path() / "app",
                   with(source_environment(directory, osm), {{"LOCALAPPDATA", (dir.path() / "local").string()}}));
  ASSERT_TRUE(app.start()) << app.output();
  auto job_id = app.create_job(job_form());
  ASSERT_TRUE(job_id) << app.app_log();
  ASSERT_TRUE(wait_until([&] { return requested(directory, "verduleria"); }, 60));
  const std::filesystem::path filler = disk.fill();

  // The held answer comes and the next save meets the full disk; then room comes back.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  nlohmann::json meanwhile = app.job(*job_id).value_or(nlohmann::json());
  EXPECT_EQ(meanwhile["status"], "running") << meanwhile.dump(2);
  std::filesystem::remove(filler);

  nlohmann::json job = app.wait_for_job(*job_id, AppUnderTest::finished, 60);
  expect_readable_failure(job);
  EXPECT_EQ(job["error_message"],
            "El disco esta lleno: no se pudo guardar el avance del escaneo. Libere espacio y reanude el job");
  EXPECT_TRUE(app.running()) << app.output();
  EXPECT_EQ(app.stop(), 0);
}

// ---- (d) the program is stopped while a job waits -------------------------------------

// SIGTERM and how long the program took to end by itself; the code is absent
// when it did not end within 20 s.
struct TimedExit {
  std::optional<int> code;
  double seconds = 0;
};
TimedExit stop_timed(AppUnderTest& app) {
  const auto signalled = std::chrono::steady_clock::now();
  TimedExit exit;
  exit.code = app.stop(20);
  exit.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  return exit;
}

// The stop reaches a request in progress: the exit need not wait for the
// directory's answer (held for a minute) nor give up on the job thread.
TEST(Faults, SigtermDuringAHeldDirectoryRequestEndsTheProgramAtOnce) {
  testing::TempDir dir;
  FakeDirectory directory;
  serve_listings(directory, 2);
  hold_keyword(directory, "panaderia", 0, 60.0);
  testing::FakeOsm osm;
  AppUnderTest app(dir.path() / "app", source_environment(directory, osm));
  ASSERT_TRUE(app.start()) << app.output();
  auto job_id = app.create_job(job_form());
  ASSERT_TRUE(job_id) << app.app_log();
  ASSERT_TRUE(wait_until([&] { return requested(directory, "panaderia"); }, 60));

  TimedExit exit = stop_timed(app);
  EXPECT_EQ(exit.code, 0) << app.output();
  EXPECT_LT(exit.seconds, 2.5);
  EXPECT_EQ(app.app_log().find(launch::kJobStillRunning), std::string::npos) << app.app_log();
  EXPECT_NE(app.app_log().find("Servidor detenido"), std::string::npos) << app.app_log();
}

// The stop reaches the pauses between database attempts: with the database
// away the job waits in its retries (the failure's save waits up to two
// minutes), and the exit does not wait for them.
TEST(Faults, SigtermDuringTheRetryPausesOfAnAwayDatabaseEndsTheProgramAtOnce) {
  testing::TempDir dir;
  OwnMariadb mariadb(dir.path() / "mariadb");
  if (!mariadb.available()) {
    if (testing::mysql_required()) FAIL() << "MariaDB could not be started for the test\n" << mariadb.failure();
    GTEST_SKIP() << "MariaDB (mariadbd) is not installed";
  }
  FakeDirectory directory;
  serve_listings(directory, 4);
  hold_keyword(directory, "ferreteria", 1, 2.0);
  testing::FakeOsm osm;
  AppUnderTest app(dir.path() / "app", with(source_environment(directory, osm), mysql_environment(mariadb.server())));
  ASSERT_TRUE(app.start()) << app.output();
  auto job_id = app.create_job(job_form());
  ASSERT_TRUE(job_id) << app.app_log();
  ASSERT_TRUE(wait_until([&] { return requested(directory, "ferreteria"); }, 60));
  std::string state = (dir.path() / "mariadb").string();
  std::string halt = "kill $(cat '" + state + "/pid') && while kill -0 $(cat '" + state + "/pid') 2>/dev/null; do sleep 0.1; done";
  ASSERT_EQ(std::system(halt.c_str()), 0);
  // The held answer comes; its save fails, is tried again after 1 s pauses, and
  // the failure's own save then waits 1, 2, 4... seconds between attempts.
  std::this_thread::sleep_for(std::chrono::seconds(6));

  TimedExit exit = stop_timed(app);
  EXPECT_EQ(exit.code, 0) << app.output();
  EXPECT_LT(exit.seconds, 2.5);
  EXPECT_EQ(app.app_log().find(launch::kJobStillRunning), std::string::npos) << app.app_log();
}

}  // namespace
}  // namespace glants
