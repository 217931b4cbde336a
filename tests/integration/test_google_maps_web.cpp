// The Maps web source client against real headless Chromium and a fake Maps
// origin on 127.0.0.1. Every test checks afterwards that no process it started
// is still running and that no browser profile folder is left behind.

#include <dirent.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/services/google_maps_web.h"
#include "app/services/google_maps_web_internal.h"
#include "app/util/clock.h"
#include "tests/fakes/fake_maps.h"
#include "tests/support/test_env.h"

namespace glants::services {
namespace {

using nlohmann::json;

constexpr const char* kNotInstalled = "Chrome o Edge no estan instalados en esta PC.";
constexpr const char* kCannotOpen = "No pude abrir Chrome/Edge para Google Maps Web.";
constexpr const char* kBlocked = "Google Maps pidio verificacion o bloqueo la sesion local.";
constexpr const char* kNoSession = "Sesion CDP no iniciada.";
constexpr const char* kTimedOut = "Google Maps Web no respondio a tiempo.";

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Processes below this one that have not exited (zombies are reaped here).
std::vector<std::string> live_descendants() {
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> described;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      int pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat_file("/proc/" + std::string(entry->d_name) + "/stat");
      std::string line;
      if (!std::getline(stat_file, line)) continue;
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      char state = '?';
      int parent = 0;
      rest >> state >> parent;
      children[parent].push_back(pid);
      if (state != 'Z' && state != 'X') described[pid] = line.substr(0, close_paren + 1);
    }
    closedir(proc);
  }
  std::vector<std::string> alive;
  std::vector<int> pending = {static_cast<int>(getpid())};
  while (!pending.empty()) {
    int pid = pending.back();
    pending.pop_back();
    for (int child : children[pid]) {
      if (described.count(child)) alive.push_back(described[child]);
      pending.push_back(child);
    }
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return alive;
}

std::vector<std::string> profile_folders(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("ko-glants-gmaps-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Runs each test with its own temporary folder (where the profiles go) and as
// the subreaper of everything it starts, so a browser helper that outlives its
// browser is still seen here.
class MapsBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    saved_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(env_or_empty("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", temp_.path().c_str(), 1);
  }

  void TearDown() override {
    std::vector<std::string> alive = live_descendants();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      alive = live_descendants();
    }
    EXPECT_TRUE(alive.empty()) << "still running: " << ::testing::PrintToString(alive);
    EXPECT_TRUE(profile_folders(temp_.path()).empty()) << ::testing::PrintToString(profile_folders(temp_.path()));
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // An executable shell script in the test folder.
  std::string write_script(const std::string& name, const std::string& body) {
    auto path = temp_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  GoogleMapsWebClient chromium_client(util::Clock& clock, double command_timeout = kDevToolsCommandTimeoutSeconds) {
    return GoogleMapsWebClient(maps_.origin(), "", true, clock, command_timeout);
  }

  glants::testing::TempDir temp_;
  glants::testing::FakeMapsOrigin maps_;
  std::optional<std::string> saved_tmpdir_;
};

struct ExpectedPlace {
  std::string name;
  std::string url_part;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<double> rating;
  std::optional<int> review_count;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> category_text;
  std::optional<std::string> website;
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;
};

// The places of the fake result list that can be read, in list order: the
// repeated first place is read once and the broken "Dental Roto" is skipped.
const std::vector<ExpectedPlace>& expected_places() {
  static const std::vector<ExpectedPlace> places = {
      {"Odontología Rosario Centro", "/maps/place/Odontologia+Rosario+Centro/@-32.95,-60.65,17z", "0341 421-5678",
       "Av. Pellegrini 1520, S2000 Rosario, Santa Fe", 4.6, 1234, -32.95, -60.65, "Dentista",
       "https://www.odontologiarosariocentro.com.ar/", std::nullopt,
       "https://www.instagram.com/odontologiarosariocentro/", std::nullopt},
      {"Clínica Dental Sur", "/maps/place/Clinica+Dental+Sur/data=", "+54 351 555-1234",
       "Bv. San Juan 455, Córdoba", 4.1, 87, -31.4, -64.18, "Clínica dental",
       "https://www.facebook.com/clinicadentalsur", "https://www.facebook.com/clinicadentalsur", std::nullopt,
       "https://www.linkedin.com/company/clinica-dental-sur"},
      {"Consultorio Norte", "/maps/place/Consultorio+Norte/@-32.91,-60.68,15z", "0341 4445566",
       "Bv. Oroño 850, Rosario", std::nullopt, std::nullopt, -32.91, -60.68, "Odontólogo", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"Sonrisas Funes", "/maps/place/Sonrisas+Funes/@-32.92,-60.81,16z", "0341 493-2211",
       "Hipólito Yrigoyen 1800, Funes", 5.0, 12, -32.92, -60.81, "Dentista infantil",
       "http://sonrisasfunes.com.ar/turnos", std::nullopt, std::nullopt, "https://ar.linkedin.com/in/sonrisas-funes"},
  };
  return places;
}

void expect_places(const std::vector<GoogleMapsWebBusiness>& records, const std::string& origin,
                   std::size_t count) {
  const auto& expected = expected_places();
  ASSERT_EQ(records.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& record = records[i];
    const auto& want = expected[i];
    EXPECT_EQ(record.name, want.name);
    EXPECT_EQ(record.profile_url.rfind(origin + want.url_part, 0), 0u) << record.profile_url;
    EXPECT_EQ(record.phone, want.phone);
    EXPECT_EQ(record.address, want.address);
    EXPECT_EQ(record.rating, want.rating);
    EXPECT_EQ(record.review_count, want.review_count);
    EXPECT_EQ(record.latitude, want.latitude);
    EXPECT_EQ(record.longitude, want.longitude);
    EXPECT_EQ(record.category_text, want.category_text);
    EXPECT_EQ(record.website, want.website);
    EXPECT_EQ(record.facebook_url, want.facebook_url);
    EXPECT_EQ(record.instagram_url, want.instagram_url);
    EXPECT_EQ(record.linkedin_url, want.linkedin_url);
    EXPECT_EQ(record.city, "Rosario");
    EXPECT_EQ(record.province, std::optional<std::string>("Santa Fe"));
    EXPECT_EQ(record.country, "Argentina");
    EXPECT_EQ(record.email, std::nullopt);
    EXPECT_EQ(record.postal_code, std::nullopt);
  }
}

std::size_t count_requests_starting_with(const std::vector<std::string>& requests, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& target : requests) count += target.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// The whole sweep with the real pauses, driving Debian's chromium found on the
// search path.
TEST_F(MapsBrowserTest, SearchReadsTheListedPlacesInOrderWithRealPauses) {
  GoogleMapsWebClient client = chromium_client(util::system_clock());
  ASSERT_TRUE(client.browser_path().has_value());
  EXPECT_NE(client.browser_path()->find("chrom"), std::string::npos);

  auto started = std::chrono::steady_clock::now();
  auto records = client.search("  dentista ", " Rosario ", std::string(" Santa Fe "), 20);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  client.close();

  expect_places(records, maps_.origin(), 4);
  auto requests = maps_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "/maps/search/dentista+Rosario+Santa+Fe+Argentina?hl=es-419");
  EXPECT_EQ(count_requests_starting_with(requests, "/maps/place/Odontologia+Rosario+Centro/"), 1u);
  EXPECT_EQ(count_requests_starting_with(requests, "/maps/place/Dental+Roto/"), 1u);
  // 5.0 s + 5 x 1.1 s + 5 places x 3.4 s + 4 records x 0.8 s.
  EXPECT_GE(elapsed, 30.7);
}

// The same sweep with the pauses on a test clock: every pause is asked for,
// in order, and the cap stops the list.
TEST_F(MapsBrowserTest, SearchTakesEveryPauseThroughTheClockAndStopsAtTheCap) {
  util::FakeClock clock;
  GoogleMapsWebClient client = chromium_client(clock);
  auto records = client.search("dentista", "Rosario", std::string("Santa Fe"), 2);
  expect_places(records, maps_.origin(), 2);
  std::vector<double> expected = {5.0, 1.1, 1.1, 1.1, 1.1, 1.1, 3.4, 0.8, 3.4, 0.8};
  EXPECT_EQ(clock.sleeps(), expected);
  EXPECT_EQ(count_requests_starting_with(maps_.requests(), "/maps/place/"), 2u);
}

TEST_F(MapsBrowserTest, BlockedSearchPageRaises) {
  util::FakeClock clock;
  GoogleMapsWebClient client = chromium_client(clock);
  try {
    client.search("bloqueo", "Rosario");
    FAIL() << "no error";
  } catch (const GoogleMapsWebError& error) {
    EXPECT_STREQ(error.what(), kBlocked);
  }
  EXPECT_EQ(count_requests_starting_with(maps_.requests(), "/maps/place/"), 0u);
}

// A place page that never answers costs that place only: the command bound
// ends the wait, the session is recovered, and the places on both sides of it
// are read.
TEST_F(MapsBrowserTest, HangingPlacePageCostsThatPlaceOnly) {
  util::FakeClock clock;
  GoogleMapsWebClient client = chromium_client(clock, 2.0);
  auto started = std::chrono::steady_clock::now();
  auto records = client.search("colgado", "Rosario", std::string("Santa Fe"));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "Odontología Rosario Centro");
  EXPECT_EQ(records[1].name, "Sonrisas Funes");
  EXPECT_EQ(records[1].phone, std::optional<std::string>("0341 493-2211"));
  EXPECT_EQ(records[1].website, std::optional<std::string>("http://sonrisasfunes.com.ar/turnos"));
  EXPECT_GE(elapsed, 2.0);
  EXPECT_LT(elapsed, 30.0);
  auto requests = maps_.requests();
  EXPECT_EQ(count_requests_starting_with(requests, "/maps/place/Consultorio+Colgado/"), 1u);
  EXPECT_EQ(count_requests_starting_with(requests, "/maps/place/Sonrisas+Funes/"), 1u);
}

// When the browser cannot give a new page (here: it is gone), recovery starts
// a new browser with a fresh profile and the session works again.
TEST_F(MapsBrowserTest, RecoveryStartsANewBrowserWhenTheOldOneIsGone) {
  auto browser = _find_browser_executable("", env_or_empty("PATH"));
  ASSERT_TRUE(browser.has_value());
  util::FakeClock clock;
  CdpSession session(*browser, true, clock, 2.0);
  session.open();
  EXPECT_TRUE(session.connected());
  int first_pid = session.browser_pid();
  auto first_profile = session.user_data_dir();
  EXPECT_THROW(session.eval_json("new Promise(() => {})"), GoogleMapsWebError);
  EXPECT_FALSE(session.connected());

  // A page that stopped answering is replaced within the same browser.
  session.recover();
  EXPECT_TRUE(session.connected());
  EXPECT_EQ(session.browser_pid(), first_pid);
  EXPECT_EQ(session.eval_json("6 * 7"), std::optional<json>(json(42)));

  EXPECT_THROW(session.eval_json("new Promise(() => {})"), GoogleMapsWebError);
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  session.recover();
  EXPECT_TRUE(session.connected());
  EXPECT_NE(session.browser_pid(), first_pid);
  EXPECT_FALSE(std::filesystem::exists(first_profile));
  EXPECT_TRUE(std::filesystem::is_directory(session.user_data_dir()));
  EXPECT_EQ(session.eval_json("6 * 7"), std::optional<json>(json(42)));
  session.close();
}

TEST_F(MapsBrowserTest, TwoSearchesAtTheSameTimeBothSucceed) {
  std::vector<GoogleMapsWebBusiness> results[2];
  std::string failures[2];
  auto run = [&](int slot) {
    util::FakeClock clock;
    try {
      results[slot] = chromium_client(clock).search("dentista", "Rosario", std::string("Santa Fe"));
    } catch (const std::exception& error) {
      failures[slot] = error.what();
    }
  };
  std::thread first(run, 0);
  std::thread second(run, 1);
  first.join();
  second.join();
  for (int slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(failures[slot], "");
    expect_places(results[slot], maps_.origin(), 4);
  }
  EXPECT_EQ(count_requests_starting_with(maps_.requests(), "/maps/search/"), 2u);
}

TEST_F(MapsBrowserTest, WithoutBrowserEverySearchRaises) {
  std::string saved_path = env_or_empty("PATH");
  setenv("PATH", temp_.path().c_str(), 1);  // holds no browser
  util::FakeClock clock;
  GoogleMapsWebClient client(maps_.origin(), "", true, clock);
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_FALSE(client.browser_path().has_value());
  for (const auto& [keyword, city] : std::vector<std::pair<std::string, std::string>>{
           {"dentista", "Rosario"}, {"", "Rosario"}, {"dentista", ""}, {"", ""}}) {
    SCOPED_TRACE(keyword + "/" + city);
    try {
      client.search(keyword, city);
      ADD_FAILURE() << "no error";
    } catch (const GoogleMapsWebError& error) {
      EXPECT_STREQ(error.what(), kNotInstalled);
    }
  }
}

// A stand-in browser that leaves a mark when it is started and exits at once.
TEST_F(MapsBrowserTest, EmptyKeywordOrCityStartsNoBrowser) {
  auto mark = temp_.path() / "started";
  std::string browser = write_script("browser", "touch '" + mark.string() + "'");
  util::FakeClock clock;
  GoogleMapsWebClient client(maps_.origin(), browser, true, clock);
  ASSERT_EQ(client.browser_path(), std::optional<std::string>(browser));
  EXPECT_TRUE(client.search("dentista", "   ").empty());
  EXPECT_TRUE(client.search(" ", "Rosario").empty());
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_TRUE(clock.sleeps().empty());

  // The same browser on a real search is started, ends, and the search fails.
  try {
    client.search("dentista", "Rosario");
    ADD_FAILURE() << "no error";
  } catch (const GoogleMapsWebError& error) {
    EXPECT_STREQ(error.what(), kCannotOpen);
  }
  EXPECT_TRUE(std::filesystem::exists(mark));
}

// A browser that runs but never opens its DevTools endpoint and ignores the
// request to terminate: the wait gives up, the process is killed after its
// grace time and its profile removed (also checked by the fixture).
TEST_F(MapsBrowserTest, BrowserWithoutEndpointIsEndedAfterTheWait) {
  std::string browser = write_script("silent-browser", "trap '' TERM\nexec sleep 120");
  util::FakeClock clock;
  CdpSession session(browser, true, clock);
  EXPECT_TRUE(std::filesystem::is_directory(session.user_data_dir()));
  auto started = std::chrono::steady_clock::now();
  try {
    session.open();
    ADD_FAILURE() << "no error";
  } catch (const GoogleMapsWebError& error) {
    EXPECT_STREQ(error.what(), kCannotOpen);
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The retry pause is real time, not the test clock; then 4 s of grace.
  EXPECT_GE(elapsed, 50 * 0.15 + 4.0);
  EXPECT_EQ(session.browser_pid(), -1);
  EXPECT_TRUE(session.user_data_dir().empty());
}

TEST_F(MapsBrowserTest, SessionCommandsAnswersAndFailures) {
  auto browser = _find_browser_executable("", env_or_empty("PATH"));
  ASSERT_TRUE(browser.has_value());
  util::FakeClock clock;
  CdpSession session(*browser, true, clock, 2.0);
  EXPECT_EQ(session.port(), 0);
  try {
    session.call("Runtime.evaluate", {{"expression", "1"}});
    ADD_FAILURE() << "no error";
  } catch (const GoogleMapsWebError& error) {
    EXPECT_STREQ(error.what(), kNoSession);
  }

  session.open();
  EXPECT_GT(session.port(), 0);
  EXPECT_GT(session.browser_pid(), 0);
  EXPECT_EQ(session.user_data_dir().filename().string().rfind("ko-glants-gmaps-", 0), 0u);

  EXPECT_EQ(session.eval_json("[1, 'dos', {tres: 3}]"), json::parse(R"([1, "dos", {"tres": 3}])"));
  EXPECT_EQ(session.eval_json("null"), std::optional<json>(json(nullptr)));
  EXPECT_EQ(session.eval_json("undefined"), std::nullopt);
  EXPECT_EQ(session.eval_json("(() => { throw new Error('roto'); })()"), std::nullopt);
  EXPECT_EQ(session.eval_json("Promise.resolve(41).then((n) => n + 1)"), std::optional<json>(json(42)));

  try {
    session.call("Nope.method", nullptr);
    ADD_FAILURE() << "no error";
  } catch (const GoogleMapsWebError& error) {
    EXPECT_NE(std::string(error.what()).find("-32601"), std::string::npos) << error.what();
  }
  // The session still works after an error answer.
  EXPECT_EQ(session.eval_json("6 * 7"), std::optional<json>(json(42)));

  session.navigate(maps_.origin() + "/maps/place/Sonrisas+Funes/@-32.92,-60.81,16z", 0.0);
  EXPECT_EQ(session.eval_json("(async () => { if (document.readyState !== 'complete') "
                              "await new Promise((r) => window.addEventListener('load', r)); return document.title; })()"),
            std::optional<json>(json("Sonrisas Funes - Google Maps")));

  // A command without an answer is bounded; the connection is dropped after it.
  auto started = std::chrono::steady_clock::now();
  try {
    session.eval_json("new Promise(() => {})");
    ADD_FAILURE() << "no error";
  } catch (const GoogleMapsWebError& error) {
    EXPECT_STREQ(error.what(), kTimedOut);
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(elapsed, 2.0);
  EXPECT_LT(elapsed, 10.0);
  try {
    session.eval_json("1");
    ADD_FAILURE() << "no error";
  } catch (const GoogleMapsWebError& error) {
    EXPECT_STREQ(error.what(), kNoSession);
  }

  auto profile = session.user_data_dir();
  session.close();
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_EQ(session.browser_pid(), -1);
  session.close();  // a second close does nothing
}

}  // namespace
}  // namespace glants::services
