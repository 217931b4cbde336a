// The real program under descriptor limits: it raises its soft limit to the
// hard one at start-up, and where it cannot (hard limit 512), a thousand idle
// connections neither stop it from answering nor starve a job of the
// descriptors it needs: the longest idle connections are closed first, and a
// Maps search run then removes its browser profile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/services/maps_browsers.h"
#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_maps.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChromium = "/usr/bin/chromium";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The "Max open files" soft and hard limits of a process.
std::pair<long, long> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  std::smatch match;
  static const std::regex pattern(R"(Max open files\s+(\d+)\s+(\d+))");
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, pattern)) return {std::stol(match[1]), std::stol(match[2])};
  }
  return {-1, -1};
}

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test itself holds a thousand sockets.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    for (auto* server : {&osm_.nominatim, &osm_.primary, &osm_.mirror}) server->set_mode(testing::FakeOsmMode::empty);
  }

  // Starts the program with the descriptor limits `soft`:`hard`.
  // Starts the program with the descriptor limits `soft`:`hard`; `extra` adds
  // to its environment.
  void start(long soft, long hard, const std::map<std::string, std::string>& extra = {}) {
    port_ = testing::free_port();
    const char* other = std::getenv("GLANTS_TEST_BINARY");
    std::map<std::string, std::string> environment{{"GLANTS_BASE_DIR", dir_.path().string()},
                                                   {"LOCALAPPDATA", dir_.path().string()},
                                                   {"GLANTS_NO_BROWSER", "1"},
                                                   {"APP_PORT", std::to_string(port_)},
                                                   {"DB_HOST", ""},
                                                   {"DATABASE_URL", ""},
                                                   {"GLANTS_PA_BASE_URL", directory_.base_url()},
                                                   {"GLANTS_NOMINATIM_URL", osm_.nominatim.url()},
                                                   {"GLANTS_OVERPASS_URLS", osm_.primary.url()}};
    for (const auto& [name, value] : extra) environment[name] = value;
    app_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                                 other && *other ? other : GLANTS_BINARY},
        environment, dir_.path(), dir_.path() / "output.txt");
    ASSERT_TRUE(testing::wait_for_status(port_, "/empresa/login", 200, 20))
        << testing::read_file(dir_.path() / "output.txt");
  }

  void TearDown() override {
    if (!app_) return;
    app_->send_signal(SIGTERM);
    EXPECT_EQ(app_->wait_for_exit(15), 0);
  }

  std::optional<testing::RawAnswer> exchange(const std::string& request, double seconds) {
    testing::RawConnection connection(port_);
    if (!connection.connected() || !connection.send(request)) return std::nullopt;
    return connection.read_answer(seconds);
  }

  // Posts a job for `keyword` in Rosario and returns its row once it has ended
  // (or as last read, after a minute).
  nlohmann::json run_job(const std::string& keyword) {
    std::string body = "name=Prueba&city=Rosario&keywords_raw=" + keyword +
                       "&max_results_per_keyword=10&radius_meters=5000&zone_mode=city";
    std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    auto created = exchange("POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nOrigin: " +
                                origin + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                            10);
    EXPECT_TRUE(created && created->status == 303);
    if (!created || created->status != 303) return {};
    std::string job_path = "/api" + created->header("location") + "/live";
    nlohmann::json job;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      auto live = exchange(testing::get_request(port_, job_path, "", false), 5);
      if (live && live->status == 200) {
        job = nlohmann::json::parse(live->body)["job"];
        if (job["status"] != "queued" && job["status"] != "running") break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return job;
  }

  testing::TempDir dir_;
  testing::FakeDirectory directory_;
  testing::FakeOsm osm_;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> app_;
};

TEST_F(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOneAtStartUp) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  long hard = std::min<long>(static_cast<long>(own.rlim_max), 65536);
  if (hard <= 1024) GTEST_SKIP() << "the hard limit here is " << hard;
  start(1024, hard);
  EXPECT_EQ(open_file_limits(app_->pid()), std::make_pair(hard, hard));
}

TEST_F(DescriptorLimitTest, AThousandIdleConnectionsUnderALimitOf512StarveNobody) {
  testing::FakeDirectoryAnswer listings;
  listings.body = testing::FakeDirectory::results_page({{"Kiosco Uno", "0341 555-7001"}, {"Kiosco Dos", "0341 555-7002"}});
  directory_.serve("/b/kiosco/rosario", listings);
  start(512, 512);
  testing::SlowClients idle(port_, 1000, 0, std::chrono::milliseconds(1000));
  ASSERT_EQ(idle.opened(), 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) {
    auto started = Clock::now();
    auto home = exchange(testing::get_request(port_, "/", "", false), 5);
    ASSERT_TRUE(home) << "request " << i;
    EXPECT_EQ(home->status, 200);
    EXPECT_LT(seconds_since(started), 1.0) << "request " << i;
  }
  // A job run now finds the descriptors it needs (database, outgoing connections).
  nlohmann::json job = run_job("kiosco");
  EXPECT_EQ(job["status"], "completed") << job.dump(2);
  EXPECT_EQ(job["total_processed"], 2) << job.dump(2);
}

// The Maps source under the same pressure: its browser finds the descriptors it
// needs, and the search's profile folder is gone once the job has ended.
TEST_F(DescriptorLimitTest, AMapsSearchUnderALimitOf512LeavesNoProfileBehind) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "Debian's chromium is not installed";
  testing::FakeMapsOrigin maps;
  std::filesystem::path temp = dir_.path() / "tmp";
  std::filesystem::create_directories(temp);
  start(512, 512, {{"TMPDIR", temp.string()},
                   {"GLANTS_MAPS_ORIGIN", maps.origin()},
                   {"GOOGLE_MAPS_BROWSER_PATH", kChromium},
                   {"GOOGLE_MAPS_WEB_HEADLESS", "1"}});
  testing::SlowClients idle(port_, 1000, 0, std::chrono::milliseconds(1000));
  ASSERT_EQ(idle.opened(), 1000);
  nlohmann::json job = run_job("odontologia");
  EXPECT_EQ(job["status"], "completed") << job.dump(2) << testing::read_file(dir_.path() / "output.txt");
  EXPECT_GT(job["total_processed"].get<int>(), 0) << job.dump(2);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temp)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(services::maps_browsers::kProfilePrefix, 0) == 0) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace glants
