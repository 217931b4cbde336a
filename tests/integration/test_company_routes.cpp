// The company workspace and scheduled-search routes on a real SQLite file,
// answered in-process with the scope guard in front: sessions, ownership,
// return targets, starting searches, the status JSON and the failure table.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/services/jobs/service.h"
#include "app/web/company_session.h"
#include "app/web/company_session_internal.h"
#include "app/worker_queue.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/test_db.h"

namespace glants::web {
namespace {

using testing::SearchFields;
using testing::TestWebApp;

// Requests run against one SQLite database per test, with rows prepared through uow_ and the
// outcome read from the response or through a second UnitOfWork. SetUp makes a cookie for company
// E1 and one for E2, so a test can send the same request as the owner and as an outsider. Without
// a cookie a request is refused or redirected on the company routes, but is served as the
// operator's on the scheduled ones. Jobs handed to the queue are not carried out, so a second
// start finds them still waiting.
const testing::TestSessionKey kSessionKey;

// Jobs handed to the worker queue (the pool runs nothing here).
std::mutex started_mutex;
std::vector<long long> started_jobs;

class CompanyRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    worker_queue::create_worker_queue(1, [](long long job_id) {
      // The queue may call this from a thread of its own, so the list is changed only under the
      // lock.
      std::lock_guard lock(started_mutex);
      started_jobs.push_back(job_id);
    });
  }
  void SetUp() override {
    database_.create_schema();
    uow_ = std::make_unique<db::UnitOfWork>(database_.engine());
    app_ = std::make_unique<TestWebApp>(database_.engine());
    // The cookies are encoded directly, without a login, because the login needs CRM tables that
    // the SQLite file does not have.
    cookie_ = _encode_company_session({{"empresa_id", "E1"}, {"company_name", "Panaderia Sur"}});
    other_cookie_ = _encode_company_session({{"empresa_id", "E2"}, {"company_name", "Otra"}});
  }
  // An empty cookie stands for a request without a company session.
  Response send(const std::string& method, const std::string& target, std::multimap<std::string, std::string> form = {},
                const std::string& cookie = "") {
    return app_->send(method, target, std::move(form), cookie);
  }
  // Called without fields, it stores an active search of E1 with one city, which the tests below
  // count on.
  std::shared_ptr<models::CompanySearchConfig> search(SearchFields fields = {}) {
    return testing::store_company_search(*uow_, fields);
  }
  // A separate unit of work counts what the routes have committed, whatever uow_ holds at that
  // moment.
  long long job_count() {
    db::UnitOfWork other(database_.engine());
    return db::as_integer(other.scalar("SELECT COUNT(*) FROM glants_jobs").value()).value();
  }
  // The row is committed at once so that the routes, which work through the app and not through
  // uow_, can see it. A historical lead is one the job page hides by default.
  std::shared_ptr<models::Lead> lead(long long job_id, const std::string& name, bool historical = false) {
    models::Lead row;
    row.job_id = job_id;
    row.name = name;
    row.normalized_name = name;
    if (historical) row.duplicate_scope = "historical";
    auto held = uow_->add(row);
    uow_->commit();
    return held;
  }
  static nlohmann::json json(const Response& response) { return nlohmann::json::parse(response.body); }

  // The database is declared first and so destroyed last, after the unit of work and the app that
  // use its engine.
  testing::TestDatabase database_{testing::DbKind::sqlite};
  std::unique_ptr<db::UnitOfWork> uow_;
  std::unique_ptr<TestWebApp> app_;
  std::string cookie_, other_cookie_;
};

TEST_F(CompanyRoutesTest, WithoutASessionTheRoutesAnswerAsTheirTableSays) {
  auto dashboard = send("GET", "/empresa");
  EXPECT_EQ(dashboard.status, 303);
  EXPECT_EQ(TestWebApp::location(dashboard), "/empresa/login");
  auto status = send("GET", "/api/empresa/status");
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(json(status), nlohmann::json({{"ok", false}, {"error", "sin_sesion"}}));
  // No search or job with id 1 is stored, so the missing session has to be reported before the id
  // is looked up.
  for (const char* target : {"/empresa/run", "/empresa/searches/1/run", "/empresa/jobs/1/cancel"}) {
    auto refused = send("POST", target);
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_EQ(json(refused)["detail"], "Sesion no iniciada");
  }
  EXPECT_EQ(send("GET", "/empresa/jobs/1").status, 401);
  EXPECT_EQ(send("GET", "/api/empresa/jobs/1/live").status, 401);
  // This request does carry a session, so the 403 is about creating searches and not about the
  // login.
  auto create = send("POST", "/empresa/run", {}, cookie_);
  EXPECT_EQ(create.status, 403);
  EXPECT_NE(create.body.find("La app local no crea busquedas nuevas."), std::string::npos);
}

TEST_F(CompanyRoutesTest, DashboardShowsOnlyTheCompanysSearches) {
  search({.empresa_id = "E1", .nombre = "Panaderias del sur"});
  search({.empresa_id = "E2", .nombre = "Ferreterias ajenas"});
  auto page = send("GET", "/empresa", {}, cookie_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Panaderias del sur"), std::string::npos);
  EXPECT_EQ(page.body.find("Ferreterias ajenas"), std::string::npos);
  EXPECT_NE(page.body.find("Todavia no arranco esta programacion."), std::string::npos);
  auto status = json(send("GET", "/api/empresa/status", {}, cookie_));
  EXPECT_TRUE(status["ok"]);
  ASSERT_EQ(status["items"].size(), 1u);
  // The search has one city and no job yet, so one city remains and latest_job is null.
  EXPECT_EQ(status["items"][0]["city_remaining_count"], 1);
  EXPECT_TRUE(status["items"][0]["latest_job"].is_null());
  EXPECT_TRUE(status["workers"].contains("active"));
}

TEST_F(CompanyRoutesTest, StartingASearchRedirectsToItsFirstJobAndReusesQueuedOnes) {
  auto saved = search({.cities = {"Rio Cuarto", "Villa Maria"}});
  auto first = send("POST", "/empresa/searches/" + std::to_string(saved->id) + "/run", {}, cookie_);
  ASSERT_EQ(first.status, 303);
  std::string target = TestWebApp::location(first);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the job id open.
  EXPECT_EQ(target.rfind("/empresa/jobs/", 0), 0u);
  EXPECT_EQ(job_count(), 2);
  // Both jobs are still queued. The second start therefore leads back to the same first job and
  // the count stays at 2 instead of growing to 4.
  auto again = send("POST", "/empresa/searches/" + std::to_string(saved->id) + "/run", {}, cookie_);
  EXPECT_EQ(TestWebApp::location(again), target);
  EXPECT_EQ(job_count(), 2);
  // Another company gets 404 rather than 403, so the status does not tell it that the search
  // exists.
  auto foreign = send("POST", "/empresa/searches/" + std::to_string(saved->id) + "/run", {}, other_cookie_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(json(foreign)["detail"], "Programacion no encontrada para esta empresa");
  EXPECT_EQ(send("POST", "/empresa/searches/abc/run", {}, cookie_).status, 422);
}

TEST_F(CompanyRoutesTest, PausedAndFinishedSearchesAnswerWithTheirMessages) {
  auto paused = search({.activo = 0});
  auto refused = send("POST", "/empresa/searches/" + std::to_string(paused->id) + "/run", {}, cookie_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Esta programacion esta pausada desde el CRM web."), std::string::npos);
  // The refusal has to come before any job is created, not after.
  EXPECT_EQ(job_count(), 0);
  // The operator may run a paused search.
  auto operator_run = send("POST", "/scheduled/" + std::to_string(paused->id) + "/run", {{"city_limit", "0"}});
  EXPECT_EQ(operator_run.status, 303);
  EXPECT_EQ(TestWebApp::location(operator_run).rfind("/scheduled?search_id=" + std::to_string(paused->id), 0), 0u);
  // A city_limit of 0 does not mean no cities, since the search's one city still gets its job.
  EXPECT_EQ(job_count(), 1);

  // The only city already has a completed job, so nothing is left to start. That is answered with
  // 200 and a message, while a paused or invalid search gets 400.
  auto finished = search({.cities = {"A"}});
  testing::store_company_job(*uow_, *finished, "A", "completed");
  auto done = send("POST", "/empresa/searches/" + std::to_string(finished->id) + "/run", {}, cookie_);
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("La programacion no tiene ciudades pendientes para iniciar."), std::string::npos);

  // An empty keyword list falls below the minimum of two characters, and the start reports that
  // rule to the company.
  auto no_keywords = search({.keywords = {}});
  auto invalid = send("POST", "/empresa/searches/" + std::to_string(no_keywords->id) + "/run", {}, cookie_);
  EXPECT_EQ(invalid.status, 400);
  EXPECT_NE(invalid.body.find("keywords_raw debe tener al menos 2 caracteres"), std::string::npos);
}

TEST_F(CompanyRoutesTest, JobPageFiltersOnlyNewLeadsByDefaultAndChecksOwnership) {
  auto saved = search();
  auto job = testing::store_company_job(*uow_, *saved, "Rio Cuarto", "completed");
  lead(job->id, "Panaderia Nueva");
  lead(job->id, "Panaderia Conocida", true);
  std::string page = "/empresa/jobs/" + std::to_string(job->id);
  auto only_new = send("GET", page, {}, cookie_);
  EXPECT_EQ(only_new.status, 200);
  EXPECT_NE(only_new.body.find("Panaderia Nueva"), std::string::npos);
  EXPECT_EQ(only_new.body.find("Panaderia Conocida"), std::string::npos);
  // The hidden lead is still stored, and only_new=0 brings it back onto the page.
  auto all = send("GET", page + "?only_new=0", {}, cookie_);
  EXPECT_NE(all.body.find("Panaderia Conocida"), std::string::npos);
  auto foreign = send("GET", page, {}, other_cookie_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(json(foreign)["detail"], "Job no encontrado para esta empresa");
  auto live = json(send("GET", "/api/empresa/jobs/" + std::to_string(job->id) + "/live", {}, cookie_));
  EXPECT_EQ(live["job"]["status"], "completed");
  // The live JSON counts both leads, so it does not apply the page's default filter for new ones.
  EXPECT_EQ(live["leads"].size(), 2u);
  EXPECT_TRUE(live["metrics"].contains("total"));
}

TEST_F(CompanyRoutesTest, ActionsReturnOnlyIntoTheCompanyWorkspace) {
  auto saved = search();
  // The job is running, so a cancel leaves a request on the row, which is checked below through
  // cancel_requested.
  auto job = testing::store_company_job(*uow_, *saved, "Rio Cuarto", "running");
  std::string base = "/empresa/jobs/" + std::to_string(job->id);
  struct Case {
    const char* next;
    std::string expected;
  };
  // Only the target inside /empresa is kept. The other site, the operator page and the empty value
  // all fall back to the job's own page. The loop cancels the same job four times, so repeating a
  // cancel must also answer 303.
  for (const Case& c : {Case{"https://otro.example/x", base}, Case{"/jobs/3", base}, Case{"", base},
                        Case{"/empresa?x=1", "/empresa?x=1"}}) {
    auto answer = send("POST", base + "/cancel", {{"next_url", c.next}}, cookie_);
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(TestWebApp::location(answer), c.expected) << c.next;
  }
  // A new unit of work reads the row from the database, because uow_ may still hold the job as it
  // was first stored.
  db::UnitOfWork other(database_.engine());
  EXPECT_EQ(other.get<models::SearchJob>(job->id)->cancel_requested, 1);
  EXPECT_EQ(send("POST", base + "/cancel", {}, other_cookie_).status, 404);
}

TEST_F(CompanyRoutesTest, QuickReviewOfAnotherCompanysLeadChangesNothing) {
  auto mine = search();
  auto theirs = search({.empresa_id = "E2"});
  auto my_job = testing::store_company_job(*uow_, *mine, "Rio Cuarto", "completed");
  auto their_job = testing::store_company_job(*uow_, *theirs, "Rio Cuarto", "completed");
  auto my_lead = lead(my_job->id, "Mia");
  auto their_lead = lead(their_job->id, "Ajena");
  auto refused = send("POST", "/empresa/leads/" + std::to_string(their_lead->id) + "/quick-review",
                      {{"review_status", "approved"}}, cookie_);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(json(refused)["detail"], "Lead no encontrado para esta empresa");
  // The review is saved although the return address is not accepted. The answer leads to the page
  // of the lead's job instead.
  auto done = send("POST", "/empresa/leads/" + std::to_string(my_lead->id) + "/quick-review",
                   {{"review_status", "approved"}, {"next_url", "https://otro.example"}}, cookie_);
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(TestWebApp::location(done), "/empresa/jobs/" + std::to_string(my_job->id));
  // The lead belongs to the company, so the 422 comes from the missing review_status alone.
  EXPECT_EQ(send("POST", "/empresa/leads/" + std::to_string(my_lead->id) + "/quick-review", {}, cookie_).status, 422);
  db::UnitOfWork other(database_.engine());
  // The value is still "pending", so the request answered with 404 wrote nothing to the other
  // company's lead.
  EXPECT_EQ(other.get<models::Lead>(their_lead->id)->review_status, "pending");
  EXPECT_EQ(other.get<models::Lead>(my_lead->id)->review_status, "approved");
}

TEST_F(CompanyRoutesTest, ScheduledPageSelectsTheFirstDueSearchAndReportsFailures) {
  // This search is stored first but is not due, so the page has to pass over it and select the
  // daily one.
  search({.nombre = "Manual sin correr"});
  auto due = search({.nombre = "Diaria vencida", .frecuencia = "daily"});
  // An id that is not a number is treated here like no id at all, whereas a bad number in a posted
  // form gives 422.
  for (const char* target : {"/scheduled", "/scheduled?search_id=abc"}) {
    auto page = send("GET", target);
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_NE(page.body.find("id=\"selected-search\" data-search-id=\"" + std::to_string(due->id) + "\""),
              std::string::npos)
        << target;
  }
  // An unknown id leaves "selected" null but does not shorten the list. Unlike the company status,
  // this answer has no "ok" field.
  auto status = json(send("GET", "/api/scheduled/status?selected_search_id=987654"));
  EXPECT_FALSE(status.contains("ok"));
  EXPECT_TRUE(status["selected"].is_null());
  EXPECT_EQ(status["items"].size(), 2u);
  auto selected = json(send("GET", "/api/scheduled/status?selected_search_id=" + std::to_string(due->id)));
  EXPECT_EQ(selected["selected"]["id"], due->id);
  EXPECT_TRUE(selected["selected"]["last_result"].is_object());

  auto missing = send("POST", "/scheduled/987654/run", {{"city_limit", "0"}});
  EXPECT_EQ(missing.status, 303);
  // For the operator the failure travels in the redirect's query with its blanks written as plus
  // signs. Following the redirect shows the decoded text on the page.
  EXPECT_EQ(TestWebApp::location(missing), "/scheduled?search_id=987654&error=Programacion+no+encontrada");
  EXPECT_NE(send("GET", TestWebApp::location(missing)).body.find("Programacion no encontrada"), std::string::npos);
  EXPECT_EQ(send("POST", "/scheduled/run", {{"city_limit", "abc"}}).status, 422);

  // Zero in both limits does not stop the run, because the due search still starts its one city.
  auto run_due = send("POST", "/scheduled/run", {{"city_limit", "0"}, {"search_limit", "0"}});
  EXPECT_EQ(run_due.status, 303);
  EXPECT_EQ(job_count(), 1);  // only the daily search was due
}

}  // namespace
}  // namespace glants::web
