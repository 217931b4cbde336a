// The company workspace in bridge mode (client mode, no CRM database, an
// https:// bridge URL): the login over the fake CRM bridge, answered by the
// real web application in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/config/config.h"
#include "app/services/remote_bridge.h"
#include "app/util/crypto.h"
#include "app/services/jobs/service.h"
#include "app/web/company_session.h"
#include "app/web/company_session_internal.h"
#include "app/queue/worker_queue.h"
#include "tests/fakes/fake_bridge.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/bridge_sync.h"

namespace glants::web {
namespace {

using nlohmann::ordered_json;
using testing::FakeBridge;
using testing::FakeBridgeMode;
using testing::TestWebApp;

// Runs the real web application over a fresh SQLite database per test, while one fake bridge
// shared by the suite plays the CRM. A test first registers what the bridge should answer, then
// logs in for a session cookie and replays that cookie on later requests. The checks look at three
// places: the HTTP answer, the requests the bridge received, and the rows left in the local
// database. Responses obtained through the fixture's helpers are kept, so a test can end by
// searching them for the token and the password. The bridge's mode persists until changed, so it
// is set before the request it should affect.
const testing::TestSessionKey kSessionKey;

// Jobs handed to the worker queue (the pool runs nothing here).
std::mutex started_mutex;
// Filled from the queue's callback, so access needs started_mutex. It lives as long as the
// process, and ids from earlier tests stay in it until a test clears it.
std::vector<long long> started_jobs;

constexpr const char* kEmail = "admin@acme.com.ar";
// The two leading blanks and the trailing one matter: code that trims the form field would send a
// different password and the login would be refused.
constexpr const char* kPassword = "  clave con blancos ";
constexpr const char* kToken = "tok-crm-5e1d9";

class CompanyBridgeTest : public ::testing::Test {
 protected:
  // The settings are read once per process, so the bridge must exist before.
  static void SetUpTestSuite() {
    // Created first because the URL and the CA file set below are read from the running bridge.
    bridge_ = new FakeBridge();
    ::setenv("GLANTS_REMOTE_BRIDGE_URL", bridge_->url().c_str(), 1);
    ::setenv("GLANTS_CA_FILE", bridge_->ca_file().c_str(), 1);
    ::setenv("ENTERPRISE_CLIENT_MODE", "1", 1);
    ::unsetenv("DB_HOST");
    // The callback only records the id, so a started job stays queued in the database. The tests
    // that start a search twice or finish a job by hand depend on that.
    queue::create_worker_queue(1, [](long long job_id) {
      std::lock_guard lock(started_mutex);
      started_jobs.push_back(job_id);
    });
  }
  static void TearDownTestSuite() {
    delete bridge_;
    bridge_ = nullptr;
  }
  void SetUp() override {
    // The bridge outlives each test, so a failure mode or a recorded request from the previous one
    // would otherwise leak into this one.
    bridge_->set_mode(FakeBridgeMode::normal);
    bridge_->clear_requests();
    bridge_->add_account(kEmail, kPassword, {{"empresa_id", 12}, {"company_name", "Acme SA"}, {"user_rango", 95}},
                         kToken);
    // The schema has to exist before the application is built on this engine and starts answering
    // requests.
    database_ = std::make_unique<testing::TestDatabase>(testing::DbKind::sqlite);
    database_->create_schema();
    app_ = std::make_unique<TestWebApp>(database_->engine());
    // Checks that the environment set for the suite really reached the settings. A fatal failure
    // here keeps the test body from running against the wrong mode.
    ASSERT_TRUE(app_->application().company_session.bridge_mode);
    app_->client_mode = true;
  }

  Response login(const std::string& email, const std::string& password) {
    Response response = app_->send("POST", "/empresa/login", {{"email", email}, {"password", password}});
    // Recorded whatever the status is, since a refused login could also leak the password in its
    // page.
    answers_.push_back(response);
    return response;
  }
  // The session cookie of a bridge login.
  std::string logged_in() {
    Response response = login(kEmail, kPassword);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(response.status, 303);
    // Drops the authenticate call, so requests()[0] is the first request the test itself causes.
    bridge_->clear_requests();
    return TestWebApp::session_cookie(response);
  }
  Response send(const std::string& method, const std::string& target, const std::string& cookie) {
    Response response = app_->send(method, target, {}, cookie);
    answers_.push_back(response);
    return response;
  }
  // The remote_bridge entry stored on a job.
  nlohmann::json bridge_entry(long long job_id) {
    // A new unit of work per call reads what is stored now, not a row loaded earlier. A second
    // start rewrites the entry, and the test must see the new one.
    storage::UnitOfWork uow(database_->engine());
    services::jobs::SearchJobService service(uow);
    auto job = service.get_job(job_id);
    EXPECT_TRUE(job);
    // A job without metadata is read as "{}", and a missing job or entry gives a JSON null, so the
    // caller's comparisons fail instead of dereferencing an empty pointer.
    return job ? nlohmann::json::parse(job->source_meta_json.value_or("{}")).value("remote_bridge", nlohmann::json()) : nullptr;
  }
  // Nothing the app answered holds the token or the password in any form.
  void expect_no_secret_in_answers() {
    for (const auto& answer : answers_) {
      std::string everything = answer.body;
      for (const auto& [name, value] : answer.headers) everything += name + ": " + value + "\n";
      std::string cookie = TestWebApp::session_cookie(answer);
      // The cookie carries its payload in base64url before the first dot, where a plain text
      // search would miss a token. The decoded payload is therefore added to the searched text;
      // without a cookie nothing is added.
      if (auto body = util::crypto::base64url_decode(cookie.substr(0, cookie.find('.')))) everything += *body;
      EXPECT_EQ(everything.find(kToken), std::string::npos);
      EXPECT_EQ(everything.find(kPassword), std::string::npos);
    }
  }

  // Static because gtest builds a new fixture object for each test, while the environment
  // variables keep pointing at this one bridge.
  static inline FakeBridge* bridge_ = nullptr;
  std::unique_ptr<testing::TestDatabase> database_;
  // Declared after database_, so it is destroyed first: the application uses that database's
  // engine.
  std::unique_ptr<TestWebApp> app_;
  std::vector<Response> answers_;
};

TEST_F(CompanyBridgeTest, LoginAsksTheCrmWithWhatWasTypedAndKeepsItsTokenSealed) {
  Response response = login(kEmail, kPassword);
  ASSERT_EQ(response.status, 303);
  EXPECT_EQ(TestWebApp::location(response), "/empresa");

  auto requests = bridge_->requests();
  // Fatal, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body["action"], "authenticate");
  EXPECT_EQ(requests[0].body["email"], kEmail);
  EXPECT_EQ(requests[0].body["password"], kPassword);  // neither trimmed nor lower-cased

  // Decoding with the application's own signing key shows the cookie's real content. The size
  // check that follows protects the fixed positions used after it.
  auto payload = _decode_company_session(app_->application().company_session.signing_key(), TestWebApp::session_cookie(response));
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), 4u);
  // The bridge sent the number 12, and the session holds it as the text "12". The order of the
  // pairs is checked too.
  EXPECT_EQ((*payload)[0], (std::pair<std::string, std::string>{"empresa_id", "12"}));
  EXPECT_EQ((*payload)[1], (std::pair<std::string, std::string>{"company_name", "Acme SA"}));
  EXPECT_EQ((*payload)[2], (std::pair<std::string, std::string>{"user_rango", "95"}));
  EXPECT_EQ((*payload)[3].first, "bridge_token");
  // The token must not be readable in the cookie, yet the application must be able to recover it.
  // This line checks the sealed form and the next opens it again.
  EXPECT_TRUE(util::crypto::looks_sealed((*payload)[3].second));
  EXPECT_EQ(bridge_token(CompanySession{*payload}, app_->application().company_session), kToken);
  expect_no_secret_in_answers();
}

TEST_F(CompanyBridgeTest, RefusedOrFailedLoginsShowTheBridgeMessageWith401) {
  // The password is right for this account, so the bridge accepts it and the refusal comes from
  // the application, which finds empresa_id 0.
  bridge_->add_account("sin-empresa@acme.com.ar", "clave", {{"company_name", "Sin id"}, {"empresa_id", 0}}, "tok-x");
  struct Case {
    std::string name;
    FakeBridgeMode mode;
    std::string email;
    std::string password;
    std::string expected;
  };
  // The first password lacks only the final blank, which shows that near matches are refused.
  // Where the bridge gives no reason, the application falls back to a text of its own.
  const std::vector<Case> cases = {
      {"wrong password", FakeBridgeMode::normal, kEmail, "  clave con blancos", "Usuario o clave incorrectos"},
      {"refused without a message", FakeBridgeMode::refuse_without_message, kEmail, kPassword,
       "El puente seguro rechazo la operacion."},
      {"status 500", FakeBridgeMode::status_500, kEmail, kPassword,
       "No se pudo conectar con Korvandelo: respuesta HTTP 500"},
      {"HTML page", FakeBridgeMode::html, kEmail, kPassword, "No se pudo conectar con Korvandelo: la respuesta no es JSON"},
      {"company without id", FakeBridgeMode::normal, "sin-empresa@acme.com.ar", "clave",
       "No pude validar ese usuario en el puente seguro."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->set_mode(c.mode);
    Response response = login(c.email, c.password);
    EXPECT_EQ(response.status, 401);
    EXPECT_NE(response.body.find(c.expected), std::string::npos) << response.body;
    // A failed login must not hand out a session, not even an empty one.
    EXPECT_TRUE(TestWebApp::session_cookie(response).empty());
  }
  expect_no_secret_in_answers();
}

// Builds a search in the shape the CRM sends. The defaults describe one that can be started:
// active, and owned by company "12", the same id the test account logs in with. Tests override
// activo or empresa_id to get a refusal.
ordered_json remote_search(long long id, std::vector<std::string> cities, int activo = 1,
                           const std::string& empresa_id = "12") {
  return {{"id", id},           {"empresa_id", empresa_id}, {"nombre", "Cabañas remotas"},
          {"provincia", "Cordoba"}, {"ciudades_json", cities},  {"keywords_json", {"cabañas"}},
          {"frecuencia", "manual"}, {"activo", activo}};
}

TEST_F(CompanyBridgeTest, DashboardAndStatusComeFromTheCrmsCardsAndShowItsFailures) {
  std::string cookie = logged_in();
  // crm_extra is a field the pages have no use for. It is there to show that the status answer
  // passes the job on whole.
  ordered_json latest = {{"id", 900}, {"status", "running"}, {"progress_percent", 40}, {"crm_extra", "x"}};
  bridge_->set_search_cards(ordered_json::array(
      {{{"search", remote_search(7, {"Rio Cuarto"})},
        {"summary", {{"running_count", 1}, {"city_remaining_count", 3}, {"total_new_found", 5},
                     {"total_raw_found", 9}, {"total_duplicate_hits", 2}, {"insight", "Va por buen camino"}}},
        {"latest_job", latest}},
       {{"search", {{"id", 8}, {"nombre", ""}, {"activo", 1}}}}}));  // no summary, no name

  Response page = send("GET", "/empresa", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Cabañas remotas"), std::string::npos);
  EXPECT_NE(page.body.find("Va por buen camino"), std::string::npos);
  // The second card has an empty name, so the page makes a title from its id.
  EXPECT_NE(page.body.find("Programacion #8"), std::string::npos);
  // The first card has a job running and cities left; the second nothing left.
  EXPECT_NE(page.body.find("Hay una tanda en curso"), std::string::npos);
  EXPECT_NE(page.body.find("Todas las ciudades están cubiertas."), std::string::npos);
  // With running_count 1 the first card must offer no start action, even though three cities are
  // still left.
  EXPECT_EQ(page.body.find("/empresa/searches/7/run"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/empresa/jobs/900\""), std::string::npos);
  EXPECT_NE(page.body.find("0 de 0 ciudades cubiertas"), std::string::npos);  // counts the CRM left out
  auto requests = bridge_->requests();
  // One dashboard call has to be enough for the whole page, however many cards it shows.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body["action"], "dashboard");
  EXPECT_EQ(requests[0].body["token"], kToken);

  Response status = send("GET", "/api/empresa/status", cookie);
  ASSERT_EQ(status.status, 200);
  auto answer = nlohmann::json::parse(status.body);
  EXPECT_EQ(answer["ok"], true);
  ASSERT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(answer["items"][0]["id"], 7);
  EXPECT_EQ(answer["items"][0]["city_remaining_count"], 3);
  // Reparsing the dump turns the ordered JSON into the plain type of the answer, so the comparison
  // ignores key order but still covers every field.
  EXPECT_EQ(answer["items"][0]["latest_job"], nlohmann::json::parse(latest.dump()));  // as the CRM sent it
  EXPECT_EQ(answer["items"][1]["id"], 8);
  // A card without a summary counts as zero, and one without a job gives null, so a reader of this
  // API finds the same fields on each item.
  EXPECT_EQ(answer["items"][1]["total_raw_found"], 0);
  EXPECT_TRUE(answer["items"][1]["latest_job"].is_null());
  EXPECT_TRUE(answer.contains("workers"));

  struct Case {
    std::string name;
    FakeBridgeMode mode;
    std::string expected;
  };
  bridge_->set_refusal_message("Token vencido");
  const std::vector<Case> cases = {
      {"refused with a message", FakeBridgeMode::refuse_with_message, "Token vencido"},
      {"refused without a message", FakeBridgeMode::refuse_without_message, "El puente seguro rechazo la operacion."},
      {"status 500", FakeBridgeMode::status_500, "No se pudo conectar con Korvandelo: respuesta HTTP 500"},
  };
  // The same failure shows up differently: the page still answers 200 with the message in place of
  // the cards, while the API answers 502. The full comparison of the JSON also rules out extra
  // fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->set_mode(c.mode);
    Response failed_page = send("GET", "/empresa", cookie);
    EXPECT_EQ(failed_page.status, 200);
    EXPECT_NE(failed_page.body.find(c.expected), std::string::npos);
    EXPECT_EQ(failed_page.body.find("Cabañas remotas"), std::string::npos);  // no cards
    Response failed_status = send("GET", "/api/empresa/status", cookie);
    EXPECT_EQ(failed_status.status, 502);
    EXPECT_EQ(nlohmann::json::parse(failed_status.body), nlohmann::json({{"ok", false}, {"error", c.expected}}));
  }
  expect_no_secret_in_answers();
}

TEST_F(CompanyBridgeTest, StartingASearchRunsTheCrmsCopyAndKeysEveryJobAfresh) {
  std::string cookie = logged_in();
  bridge_->set_search(31, remote_search(31, {"Rio Cuarto", "Villa Maria"}));
  {
    // Earlier tests may have queued jobs too, and their ids would satisfy the wait below too soon.
    std::lock_guard lock(started_mutex);
    started_jobs.clear();
  }
  Response first = send("POST", "/empresa/searches/31/run", cookie);
  ASSERT_EQ(first.status, 303) << first.body;
  auto requests = bridge_->requests();
  // The search is fetched once per start, not once per city: two cities, one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body["action"], "get_search");
  EXPECT_EQ(requests[0].body["search_id"], 31);
  EXPECT_EQ(requests[0].body["token"], kToken);

  storage::UnitOfWork uow(database_->engine());
  services::jobs::SearchJobService service(uow);
  // The start stores the CRM's search locally under the same id, 31, and the jobs are linked to
  // that copy.
  auto copy = service.get_company_search_for_empresa(31, "12");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->nombre, "Cabañas remotas");
  auto jobs_of_search = service.list_jobs_for_company_search(31);
  ASSERT_EQ(jobs_of_search.size(), 2u);
  // The redirect goes to the lowest job id. Taking the minimum keeps the check independent of the
  // order in which the list comes back.
  EXPECT_EQ(TestWebApp::location(first), "/empresa/jobs/" + std::to_string(std::min(jobs_of_search[0]->id, jobs_of_search[1]->id)));
  // The worker queue takes each job on its own thread: wait for both, briefly.
  size_t started = 0;
  // Waits at most 100 times 50 ms, about five seconds. The lock is released before each sleep, or
  // the callback could not add its id.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(started_mutex);
      started = started_jobs.size();
    }
    if (started >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(started, 2u);
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> keys;
  for (const auto& job : jobs_of_search) {
    nlohmann::json entry = bridge_entry(job->id);
    EXPECT_EQ(entry["url"], bridge_->url());
    EXPECT_TRUE(util::crypto::looks_sealed(entry["token"].get<std::string>()));  // never in the clear
    EXPECT_EQ(services::remote_bridge::unseal_bridge_token(entry["token"],
                                                           app_->application().service_options->session_key()),
              kToken);
    EXPECT_TRUE(std::regex_match(entry["client_job_key"].get<std::string>(), uuid_v4));
    keys.insert(entry["client_job_key"]);
  }
  // A set drops repeats, so two entries prove that the two jobs did not share a key.
  EXPECT_EQ(keys.size(), 2u);

  // A second start returns the same queued jobs, each with a new key.
  Response again = send("POST", "/empresa/searches/31/run", cookie);
  EXPECT_EQ(TestWebApp::location(again), TestWebApp::location(first));
  for (const auto& job : jobs_of_search) {
    std::string key = bridge_entry(job->id)["client_job_key"];
    EXPECT_TRUE(std::regex_match(key, uuid_v4));
    // Compared with both earlier keys, so swapping the keys between the two jobs would fail as
    // well.
    EXPECT_FALSE(keys.count(key));
  }
  EXPECT_EQ(service.list_jobs_for_company_search(31).size(), 2u);
  expect_no_secret_in_answers();
}

TEST_F(CompanyBridgeTest, AStartThatTheBridgeOrTheLocalCopyRefusesAnswers400WithTheMessage) {
  std::string cookie = logged_in();
  // Search 40 is inactive, 41 belongs to company "99", and 42 could be started. The cases that use
  // 42 can therefore fail only because of the bridge's mode.
  bridge_->set_search(40, remote_search(40, {"Rio Cuarto"}, 0));
  bridge_->set_search(41, remote_search(41, {"Rio Cuarto"}, 1, "99"));
  bridge_->set_search(42, remote_search(42, {"Rio Cuarto"}));
  bridge_->set_refusal_message("Programacion inexistente");
  struct Case {
    std::string name;
    FakeBridgeMode mode;
    long long search_id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"refused with a message", FakeBridgeMode::refuse_with_message, 42, "Programacion inexistente"},
      {"HTML page", FakeBridgeMode::html, 42, "No se pudo conectar con Korvandelo: la respuesta no es JSON"},
      {"another company's search", FakeBridgeMode::normal, 41, "La programacion no pertenece a esta empresa"},
      {"paused in the CRM", FakeBridgeMode::normal, 40, "Esta programacion esta pausada desde el CRM web."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->set_mode(c.mode);
    Response response = send("POST", "/empresa/searches/" + std::to_string(c.search_id) + "/run", cookie);
    EXPECT_EQ(response.status, 400);
    EXPECT_NE(response.body.find(c.expected), std::string::npos) << response.body;
  }
  storage::UnitOfWork uow(database_->engine());
  // Counted after all four cases: a refused start must leave no job behind, whether the bridge or
  // the local check said no.
  EXPECT_EQ(storage::as_integer(uow.scalar("SELECT COUNT(*) FROM glants_jobs").value()).value(), 0);
  expect_no_secret_in_answers();
}

TEST_F(CompanyBridgeTest, TheCompanyJobPageTellsTheUploadsOutcome) {
  std::string cookie = logged_in();
  bridge_->set_search(50, remote_search(50, {"Rio Cuarto"}));
  Response started = send("POST", "/empresa/searches/50/run", cookie);
  ASSERT_EQ(started.status, 303);
  std::string page_path = TestWebApp::location(started);
  // Takes the digits after the last slash of the redirect, so "/empresa/jobs/5" gives 5.
  long long job_id = std::stoll(page_path.substr(page_path.rfind('/') + 1));
  struct Case {
    std::string name;
    FakeBridgeMode mode;
    std::string expected;
  };
  bridge_->set_next_server_job_id(321);
  // Both cases upload the same job, so the second also shows that a later failure replaces the
  // success message on the page.
  const std::vector<Case> cases = {
      {"uploaded", FakeBridgeMode::normal, "Sincronizado con Korvandelo: job remoto #321"},
      {"refused", FakeBridgeMode::refuse_without_message,
       "No se pudo sincronizar con Korvandelo: El puente seguro rechazo la operacion."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_->set_mode(c.mode);
    {
      // The inner block closes this unit of work before the page is requested, so the page reads
      // only what was stored.
      storage::UnitOfWork uow(database_->engine());
      // Built with the application's own options because they hold the session key with which the
      // job's token was sealed.
      services::jobs::SearchJobService service(uow, *app_->application().service_options);
      auto job = service.get_job(job_id);
      ASSERT_TRUE(job);
      // No worker runs here, so the test marks the job as completed, commits, and calls the upload
      // step directly.
      job->status = "completed";
      uow.commit();
      services::jobs::BridgeSync(service.context())._sync_remote_bridge_job(*job);
    }
    Response page = send("GET", page_path + "?only_new=0", cookie);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(c.expected), std::string::npos);
  }
  expect_no_secret_in_answers();
}

}  // namespace
}  // namespace glants::web
