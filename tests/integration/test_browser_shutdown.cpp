// The real program stopped while a job's Maps search drives real headless
// Chromium against the fake Maps origin: SIGTERM and SIGINT end every browser
// and remove its profile; SIGKILL still takes the browsers with it, and the
// next start removes the profile folder left behind.

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/launch/launcher.h"
#include "tests/fakes/fake_maps.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using testing::ChildProcess;
using Clock = std::chrono::steady_clock;

struct LiveProcess {
  int pid = 0;
  int group = 0;
  std::string cmdline;  // arguments joined by blanks
};

// Every process that has not exited, with its group and command line.
std::vector<LiveProcess> live_processes() {
  std::vector<LiveProcess> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // A process that ends between the open and the read fails the read (the
    // stream library throws for it): it is no longer alive.
    try {
      std::ifstream stat_file("/proc/" + std::string(entry->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat_file, line)) continue;
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos || close_paren + 2 >= line.size()) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state = '?';
      int parent = 0;
      int group = 0;
      rest >> state >> parent >> group;
      if (state == 'Z' || state == 'X') continue;
      std::ifstream cmd_file("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
      std::string cmdline((std::istreambuf_iterator<char>(cmd_file)), std::istreambuf_iterator<char>());
      for (char& c : cmdline) c = c == '\0' ? ' ' : c;
      found.push_back({pid, group, cmdline});
    } catch (const std::ios_base::failure&) {
      continue;
    }
  }
  closedir(proc);
  return found;
}

// Processes that belong to the browser of `profile`: started with it, or in its group.
std::vector<LiveProcess> browser_processes(const std::filesystem::path& profile, int group) {
  std::vector<LiveProcess> found;
  const std::string flag = "--user-data-dir=" + profile.string();
  for (const auto& process : live_processes()) {
    if (process.cmdline.find(flag) != std::string::npos || (group > 0 && process.group == group)) {
      found.push_back(process);
    }
  }
  return found;
}

std::vector<std::filesystem::path> folders_starting_with(const std::filesystem::path& folder,
                                                         const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

template <class Condition>
bool within(double seconds, Condition condition) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  return true;
}

// The test process adopts the browsers' orphans, so a helper that outlived its
// browser is still seen (and reaped) here.
class BrowserShutdownTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::filesystem::create_directories(temp_dir());
  }

  std::filesystem::path temp_dir() const { return dir_.path() / "tmp"; }

  std::unique_ptr<ChildProcess> start(int port) {
    const std::string nowhere = "http://127.0.0.1:1";
    std::map<std::string, std::string> env = {
        {"GLANTS_BASE_DIR", dir_.path().string()}, {"LOCALAPPDATA", dir_.path().string()},
        {"GLANTS_NO_BROWSER", "1"},                 {"APP_PORT", std::to_string(port)},
        {"DB_HOST", ""},                            {"DATABASE_URL", ""},
        {"ENTERPRISE_CLIENT_MODE", "0"},            {"TMPDIR", temp_dir().string()},
        {"GLANTS_MAPS_ORIGIN", maps_.origin()},     {"GOOGLE_MAPS_WEB_HEADLESS", "1"},
        // The other sources fail at once instead of reaching out.
        {"GLANTS_PA_BASE_URL", nowhere},           {"GLANTS_NOMINATIM_URL", nowhere},
        {"GLANTS_OVERPASS_URLS", nowhere}};
    auto app = std::make_unique<ChildProcess>(std::vector<std::string>{GLANTS_BINARY}, env, dir_.path(),
                                              dir_.path() / "output.txt");
    EXPECT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20))
        << testing::read_file(dir_.path() / "output.txt");
    return app;
  }

  // Posts a job and waits until its Maps search drives a browser; returns the
  // browser's profile folder and process group.
  std::pair<std::filesystem::path, int> start_search(int port) {
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Post("/jobs", "name=Cierre&city=Rosario&keywords_raw=colgado",
                              "application/x-www-form-urlencoded");
    EXPECT_TRUE(answer && answer->status == 303) << (answer ? answer->body : "no answer");
    std::filesystem::path profile;
    int group = 0;
    bool running = within(30, [&] {
      auto profiles = folders_starting_with(temp_dir(), "ko-glants-gmaps-");
      if (profiles.size() != 1) return false;
      profile = profiles[0];
      for (const auto& process : browser_processes(profile, 0)) {
        if (process.group == process.pid) group = process.pid;  // the browser leads its group
      }
      auto requests = maps_.requests();
      bool searching = std::any_of(requests.begin(), requests.end(),
                                   [](const std::string& target) { return target.rfind("/maps/search/", 0) == 0; });
      return group > 0 && searching;
    });
    EXPECT_TRUE(running) << "no browser searching";
    return {profile, group};
  }

  testing::TempDir dir_;
  testing::FakeMapsOrigin maps_;
};

TEST_P(BrowserShutdownTest, StoppingEndsTheBrowsersAndRemovesTheirProfiles) {
  const int signal_number = GetParam();
  int port = testing::free_port();
  auto app = start(port);
  // Plain variables, not structured bindings: clang 14 refuses to capture those in a lambda.
  const auto started = start_search(port);
  const auto profile = started.first;
  const auto group = started.second;
  ASSERT_GT(group, 0);
  ASSERT_FALSE(browser_processes(profile, group).empty());

  // The search is in its pause on the result page (5 s): the stop cuts it short.
  const auto signalled = std::chrono::steady_clock::now();
  app->send_signal(signal_number);
  auto code = app->wait_for_exit(20);
  const double exit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  ASSERT_TRUE(code.has_value());
  if (signal_number == SIGKILL) {
    EXPECT_EQ(*code, 128 + SIGKILL);
  } else {
    EXPECT_EQ(*code, 0);
    EXPECT_LT(exit_seconds, 2.5) << "the exit waited for the pause";
  }

  // No browser process outlives the server, whatever the signal.
  EXPECT_TRUE(within(5, [&] { return browser_processes(profile, group).empty(); }))
      << ::testing::PrintToString(browser_processes(profile, group).size()) << " left, first: "
      << browser_processes(profile, group).front().cmdline;

  if (signal_number == SIGKILL) {
    // A killed server removes nothing; its next start does.
    EXPECT_TRUE(std::filesystem::exists(profile));
    auto again = start(port);
    EXPECT_FALSE(std::filesystem::exists(profile));
    again->send_signal(SIGTERM);
    EXPECT_EQ(again->wait_for_exit(20), 0);
  } else {
    EXPECT_FALSE(std::filesystem::exists(profile));
    // The sweep met the stop at its next check: the process waited for it and ended normally.
    std::string log = testing::read_file(dir_.path() / "KorvandeloGlants" / "logs" / "app.log");
    EXPECT_NE(log.find("Servidor detenido"), std::string::npos) << log;
    EXPECT_EQ(log.find(launch::kJobStillRunning), std::string::npos) << log;
  }
  // Neither the profile nor the browser's own singleton folder is left behind.
  EXPECT_TRUE(folders_starting_with(temp_dir(), "ko-glants-gmaps-").empty());
  EXPECT_TRUE(folders_starting_with(temp_dir(), "org.chromium.").empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, BrowserShutdownTest, ::testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace glants
