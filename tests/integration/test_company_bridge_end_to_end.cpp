// The packaged client's road over the remote bridge, on the real program: the
// administrator logs in through the fake CRM bridge, sees the CRM's search
// cards, starts a saved search, the job sweeps the fake sources, and the
// finished job with its leads arrives at the CRM. No log line, page or JSON
// answer, and no byte of the local database, holds the bridge token or the
// password in the clear.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/fakes/fake_bridge.h"
#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_maps.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using nlohmann::ordered_json;

// Serves twice: its absence skips the test, and the program gets the same path as the browser to
// run for the maps source.
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kEmail = "admin@acme.com.ar";
constexpr const char* kPassword = "Clave Segura 1";
// The final scan looks for this literal text, so it has to stay a string that no page, log or
// table would hold by chance.
constexpr const char* kToken = "tok-e2e-93ab51c7";

// Builds a listing page whose data sits as JSON in a script element, under props, pageProps,
// results. The job has to dig the two companies out of that JSON, since the page has no visible
// markup for them.
std::string directory_page() {
  nlohmann::json results = nlohmann::json::array();
  int number = 1;
  for (const auto& [name, phone] : std::vector<std::pair<std::string, std::string>>{
           {"Cabañas del Parque", "0341 555-2001"}, {"Cabañas Río Paraná", "0341 555-2002"}}) {
    // The counter gives the two listings separate links, ending in /1 and /2, while street and
    // town are the same for both. Name, phone and link are what tell them apart.
    results.push_back({{"name", name},
                       {"infoUrl", "/empresas/listado/rosario/" + std::to_string(number++)},
                       {"mainAddress", {{"streetName", "Córdoba"}, {"streetNumber", "1000"},
                                        {"localityToShow", "Rosario - Santa Fe"}}},
                       {"mainPhone", {{"number", phone}}},
                       {"productType", "Alojamiento"}});
  }
  nlohmann::json data = {{"props", {{"pageProps", {{"results", results}}}}}};
  return "<html><body><script id=\"__NEXT_DATA__\" type=\"application/json\">" + data.dump() +
         "</script></body></html>";
}

// One definition feeds both the single search and the dashboard card, so the two answers of the
// bridge cannot disagree. The id 31 and the company "12", a string, come back in the checks on the
// uploaded job.
ordered_json saved_search() {
  return {{"id", 31},
          {"empresa_id", "12"},
          {"nombre", "Cabañas Rosario"},
          {"provincia", "Santa Fe"},
          {"ciudades_json", {"Rosario"}},
          {"usar_toda_provincia", 0},
          {"keywords_json", {"cabañas"}},
          {"frecuencia", "manual"},
          {"radio_metros", 10000},
          {"max_resultados_keyword", 20},
          {"solo_nuevos", 0},
          {"activo", 1}};
}

// The session cookie a response set ("" when none).
std::string session_cookie(const httplib::Result& answer) {
  // Reads the answer without a null check, so the caller must first know that a response arrived.
  // Headers are walked one by one because a response may carry several Set-Cookie lines.
  for (const auto& [name, value] : answer->headers) {
    // rfind with position 0 is a prefix test: it matches only when the value begins with the
    // cookie's name.
    if (name == "Set-Cookie" && value.rfind("ko_glants_company=", 0) == 0) {
      // Drops the attributes: "ko_glants_company=abc; Path=/" becomes "ko_glants_company=abc",
      // ready to send back in a Cookie header. Without a semicolon the whole value is kept.
      return value.substr(0, value.find(';'));
    }
  }
  return "";
}

// Runs as one chain: the login gives the cookie, the cookie opens the dashboard and starts the
// job, and the job's id leads to the upload. The steps use ASSERT where a later one depends on the
// result.
TEST(CompanyBridgeEndToEnd, LoginCardsStartSweepAndUploadOverTheBridge) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "Debian's chromium is not installed";
  // Declared before the fakes and the child process, so it is destroyed after them. Locals go in
  // reverse order, which also holds when an ASSERT leaves the test early.
  testing::TempDir dir;
  testing::FakeBridge bridge;
  bridge.add_account(kEmail, kPassword, {{"empresa_id", "12"}, {"company_name", "Acme Turismo"}}, kToken);
  // The bridge gets the search twice: here under its id, for the moment it is started, and below
  // as a card with its counters for the dashboard.
  bridge.set_search(31, saved_search());
  bridge.set_search_cards(ordered_json::array(
      {{{"search", saved_search()},
        {"summary", {{"running_count", 0}, {"queued_count", 0}, {"city_remaining_count", 1}, {"total_new_found", 0},
                     {"total_raw_found", 0}, {"total_duplicate_hits", 0}, {"insight", "Lista para la primera tanda"}}},
        {"overview", {{"city_count", 1}, {"city_preview", {"Rosario"}}}}}}));
  testing::FakeDirectory directory;
  testing::FakeDirectoryAnswer listings;
  listings.body = directory_page();
  // The path holds the keyword and the city in lower case, with "cabañas" written without its
  // tilde. It has to match what the job asks for, or the two listings are not found.
  directory.serve("/b/cabanas/rosario", listings);
  testing::FakeOsm osm;
  osm.nominatim.set_answer(testing::read_fixture("osm/nominatim_villa_maria.json"));
  testing::FakeMapsOrigin maps;

  // Picked before the program starts, because the same number goes into its environment, the
  // client and the Origin header.
  int port = testing::free_port();
  // Points the program's data folder at the temporary directory and its remote services at the
  // local fakes. A new outside service needs its own entry here, or the test would reach for the
  // real one.
  std::map<std::string, std::string> env = {
      {"GLANTS_BASE_DIR", dir.path().string()},
      {"LOCALAPPDATA", dir.path().string()},
      {"GLANTS_NO_BROWSER", "1"},
      {"APP_PORT", std::to_string(port)},
      {"DB_HOST", ""},
      {"DATABASE_URL", ""},
      {"ENTERPRISE_CLIENT_MODE", "1"},
      {"LOCAL_SESSION_SECRET", "clave-local-de-la-prueba"},
      {"GLANTS_REMOTE_BRIDGE_URL", bridge.url()},
      {"GLANTS_CA_FILE", bridge.ca_file().string()},
      {"GLANTS_PA_BASE_URL", directory.base_url()},
      {"GLANTS_NOMINATIM_URL", osm.nominatim.url()},
      {"GLANTS_OVERPASS_URLS", osm.primary.url() + "," + osm.mirror.url()},
      {"GLANTS_OSM_SITE_URL", "http://127.0.0.1:9"},
      {"GLANTS_MAPS_ORIGIN", maps.origin()},
      {"GOOGLE_MAPS_BROWSER_PATH", kChromium},
      {"GOOGLE_MAPS_WEB_HEADLESS", "1"},
  };
  testing::ChildProcess app({GLANTS_BINARY}, env, dir.path(), dir.path() / "output.txt");
  // The client may only start once the login page answers. If it does not, the program's captured
  // output becomes the failure message.
  ASSERT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20)) << testing::read_file(dir.path() / "output.txt");
  const std::filesystem::path app_log = dir.path() / "KorvandeloGlants" / "logs" / "app.log";

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> answers;  // every body the program sent, for the secret check
  // Passes a response through to the status checks while storing its body and headers for the scan
  // at the end. A request whose answer skips this helper is not searched for secrets.
  auto keep = [&](const httplib::Result& answer) {
    if (answer) {
      std::string all = answer->body;
      // Headers are kept as well, since a secret could travel in a cookie or a redirect as easily
      // as in a body.
      for (const auto& [name, value] : answer->headers) all += "\n" + name + ": " + value;
      answers.push_back(all);
    }
    // Without a response the result is 0, which equals none of the expected statuses, so a lost
    // connection fails the check around the call.
    return answer ? answer->status : 0;
  };

  // Login over the bridge.
  auto login = client.Post("/empresa/login", {{"Origin", origin}}, httplib::Params{{"email", kEmail}, {"password", kPassword}});
  // The client does not follow redirects unless told to, so the 303 itself is visible here along
  // with its cookie.
  ASSERT_EQ(keep(login), 303) << testing::read_file(app_log);
  std::string cookie = session_cookie(login);
  ASSERT_FALSE(cookie.empty());
  // httplib keeps no cookies between requests, so the session has to be handed over with each
  // later call.
  httplib::Headers session = {{"Cookie", cookie}, {"Origin", origin}};

  // The dashboard and the status endpoint show the CRM's card.
  auto dashboard = client.Get("/empresa", session);
  ASSERT_EQ(keep(dashboard), 200);
  // This name and the text below were given only to the fake bridge, so finding them shows that
  // the card crossed it.
  EXPECT_NE(dashboard->body.find("Cabañas Rosario"), std::string::npos);
  EXPECT_NE(dashboard->body.find("Lista para la primera tanda"), std::string::npos);
  EXPECT_NE(dashboard->body.find("/empresa/searches/31/run"), std::string::npos);  // a start button
  auto status = client.Get("/api/empresa/status", session);
  ASSERT_EQ(keep(status), 200);
  auto status_json = nlohmann::json::parse(status->body);
  EXPECT_EQ(status_json["ok"], true);
  ASSERT_EQ(status_json["items"].size(), 1u);
  EXPECT_EQ(status_json["items"][0]["id"], 31);

  // Starting the search fetches it from the CRM and runs one job for Rosario.
  auto started = client.Post("/empresa/searches/31/run", session, httplib::Params{});
  ASSERT_EQ(keep(started), 303) << started->body;
  std::string location = started->get_header_value("Location");
  std::smatch match;
  // regex_match must cover the whole header: "/empresa/jobs/7" yields 7, while a redirect to an
  // error page or one with a query fails.
  ASSERT_TRUE(std::regex_match(location, match, std::regex("/empresa/jobs/([0-9]+)"))) << location;
  long long job_id = std::stoll(match[1]);

  nlohmann::json live;
  // One time limit covers both waits. A job that takes three minutes leaves about one minute for
  // the upload.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = client.Get("/api/empresa/jobs/" + std::to_string(job_id) + "/live", session);
    ASSERT_EQ(keep(answer), 200);
    live = nlohmann::json::parse(answer->body);
    // Any status other than these two ends the polling, so a failed job is reported at once. If
    // time runs out, the last answer stays in live and the status check below fails on it.
    if (live["job"]["status"] != "queued" && live["job"]["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(live["job"]["status"], "completed") << live.dump(2);
  // The upload follows the job's final save.
  while (bridge.synced().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto synced = bridge.synced();
  // Exactly one upload is expected, and this must hold before the first element is read below.
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["token"], kToken);
  const ordered_json& job = synced[0]["job"];
  EXPECT_EQ(job["id"], job_id);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["company_search_id"], 31);
  EXPECT_EQ(job["company_id"], "12");
  EXPECT_EQ(job["source_city"], "Rosario");
  // The pattern is that of a random UUID, version 4: the third group begins with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(job["client_job_key"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // ordered_json compares objects with their key order, so url has to come before client_job_key.
  EXPECT_EQ(job["source_meta_json"]["remote_bridge"],
            (ordered_json{{"url", bridge.url()}, {"client_job_key", job["client_job_key"]}}));
  // The upload must carry as many leads as the live status counted. The directory alone supplies
  // two, and the lower bound leaves room for leads from the other sources.
  EXPECT_EQ(synced[0]["leads"].size(), static_cast<size_t>(live["job"]["total_processed"].get<int>()));
  EXPECT_GE(synced[0]["leads"].size(), 2u);
  std::set<std::string> names;
  for (const auto& lead : synced[0]["leads"]) names.insert(lead["name"]);
  EXPECT_TRUE(names.count("Cabañas del Parque"));

  // The company job page tells the upload's outcome.
  auto page = client.Get("/empresa/jobs/" + std::to_string(job_id) + "?only_new=0", session);
  ASSERT_EQ(keep(page), 200);
  EXPECT_NE(page->body.find("Sincronizado con Korvandelo: job remoto #501"), std::string::npos);

  // The program is stopped before its files are read, so the scan also covers what it writes while
  // shutting down.
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_for_exit(15), 0);
  std::vector<std::string> files = {testing::read_file(app_log), testing::read_file(dir.path() / "output.txt"),
                                    testing::read_file(dir.path() / "logs" / "worker_errors.log"),
                                    testing::read_file(dir.path() / "data" / "glants.db")};
  // Takes whatever lies beside the database, because recent writes may sit in a companion file and
  // not yet in the main one.
  for (const auto& file : std::filesystem::directory_iterator(dir.path() / "data")) {
    files.push_back(testing::read_file(file.path()));  // the WAL too
  }
  // An empty log would pass the search below without proving anything.
  EXPECT_FALSE(files[0].empty());
  for (const auto& text : files) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
  }
  for (const auto& text : answers) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
  }
}

}  // namespace
}  // namespace glants
