// The real program under descriptor limits: it raises its soft limit to the
// hard one at start-up, and where it cannot (hard limit 512), a thousand idle
// connections neither stop it from answering nor starve a job of the
// descriptors it needs: the longest idle connections are closed first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using Clock = std::chrono::steady_clock;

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
  void start(long soft, long hard) {
    port_ = testing::free_port();
    const char* other = std::getenv("GLANTS_TEST_BINARY");
    app_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                                 other && *other ? other : GLANTS_BINARY},
        std::map<std::string, std::string>{{"GLANTS_BASE_DIR", dir_.path().string()},
                                           {"LOCALAPPDATA", dir_.path().string()},
                                           {"GLANTS_NO_BROWSER", "1"},
                                           {"APP_PORT", std::to_string(port_)},
                                           {"DB_HOST", ""},
                                           {"DATABASE_URL", ""},
                                           {"GLANTS_PA_BASE_URL", directory_.base_url()},
                                           {"GLANTS_NOMINATIM_URL", osm_.nominatim.url()},
                                           {"GLANTS_OVERPASS_URLS", osm_.primary.url()}},
        dir_.path(), dir_.path() / "output.txt");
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
  std::string body = "name=Kioscos&city=Rosario&keywords_raw=kiosco&max_results_per_keyword=10&radius_meters=5000"
                     "&zone_mode=city";
  std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  auto created = exchange("POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nOrigin: " + origin +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                          10);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 303);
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
  EXPECT_EQ(job["status"], "completed") << job.dump(2);
  EXPECT_EQ(job["total_processed"], 2) << job.dump(2);
}

}  // namespace
}  // namespace glants
