// The company workspace and scheduled-search routes on a real SQLite file,
// answered in-process with the scope guard in front: sessions, ownership,
// return targets, starting searches, the status JSON and the failure table.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/services/company_scheduler.h"
#include "app/services/jobs/service.h"
#include "app/util/text.h"
#include "app/web/app.h"
#include "app/web/company_session.h"
#include "app/web/company_session_internal.h"
#include "app/queue/worker_queue.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/test_db.h"

namespace glants::web {
namespace {

using testing::SearchFields;
using testing::TestWebApp;

// Sends requests through an in-process application and checks both the answer and what reached the
// database. The fixture builds a new SQLite file per test, signs session cookies for two companies
// directly, and stores searches, jobs and leads through one long-lived unit of work. Effects of a
// request are mostly read back through a second unit of work, so they come from the file and not
// from objects already held. Starting a search creates queued jobs and hands their ids to a worker
// queue shared by the whole suite, whose callback merely records them.
const testing::TestSessionKey kSessionKey;

// Jobs handed to the worker queue (the pool runs nothing here).
std::mutex started_mutex;
// Written on the queue's thread and read by the tests, so each access must hold started_mutex.
std::vector<long long> started_jobs;

class CompanyRoutesTest : public ::testing::Test {
 protected:
  // The queue is created once and outlives the single tests, and SetUp does not empty the record.
  // A test that compares started ids must therefore clear the list first.
  static void SetUpTestSuite() {
    queue::create_worker_queue(1, [](long long job_id) {
      std::lock_guard lock(started_mutex);
      started_jobs.push_back(job_id);
    });
  }
  void SetUp() override {
    // The schema must exist before the application starts on this engine, and the application
    // before the cookies, because its key signs them.
    database_.create_schema();
    uow_ = std::make_unique<storage::UnitOfWork>(database_.engine());
    app_ = std::make_unique<TestWebApp>(database_.engine());
    // Encoding the session directly avoids a login, which this database could not serve without
    // CRM tables. The cookie of E2 below is just as valid, so its refusals come from ownership and
    // not from a bad signature.
    cookie_ = _encode_company_session(app_->application().company_session.signing_key(), {{"empresa_id", "E1"}, {"company_name", "Panaderia Sur"}});
    other_cookie_ = _encode_company_session(app_->application().company_session.signing_key(), {{"empresa_id", "E2"}, {"company_name", "Otra"}});
  }
  // Without a cookie argument the request carries no session, which is also how the tests call the
  // operator's routes.
  Response send(const std::string& method, const std::string& target, std::multimap<std::string, std::string> form = {},
                const std::string& cookie = "") {
    return app_->send(method, target, std::move(form), cookie);
  }
  // Tests that pass no fields rely on the defaults: a search of E1, active, with keywords and a
  // city, which cookie_ may use.
  std::shared_ptr<models::CompanySearchConfig> search(SearchFields fields = {}) {
    return testing::store_company_search(*uow_, fields);
  }
  // Counts through a new unit of work, so the number includes what the application wrote and does
  // not depend on the objects uow_ holds.
  long long job_count() {
    storage::UnitOfWork other(database_.engine());
    return storage::as_integer(other.scalar("SELECT COUNT(*) FROM glants_jobs").value()).value();
  }
  // Stores one lead and commits it so that the application can see it. The name is also used as
  // normalized name without any normalizing. The "historical" scope marks a lead as already known,
  // which is what the job page filters out by default.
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
  // Throws when the body is not valid JSON, which the UTF-8 test uses as its check.
  static nlohmann::json json(const Response& response) { return nlohmann::json::parse(response.body); }

  // Declared first so that it is destroyed last, after the application and the unit of work that
  // use its engine.
  testing::TestDatabase database_{testing::DbKind::sqlite};
  std::unique_ptr<storage::UnitOfWork> uow_;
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
  // None of these ids exists, yet the answer is 401 and not 404: the session is checked before the
  // search or job is looked up.
  for (const char* target : {"/empresa/run", "/empresa/searches/1/run", "/empresa/jobs/1/cancel"}) {
    auto refused = send("POST", target);
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_EQ(json(refused)["detail"], "Sesion no iniciada");
  }
  EXPECT_EQ(send("GET", "/empresa/jobs/1").status, 401);
  EXPECT_EQ(send("GET", "/api/empresa/jobs/1/live").status, 401);
  // With a session the same route answers 403 instead of 401: a company may run its saved searches
  // here but not create new ones.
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
  // The search has one city and no job yet, so one city remains and the latest job is null.
  EXPECT_EQ(status["items"][0]["city_remaining_count"], 1);
  EXPECT_TRUE(status["items"][0]["latest_job"].is_null());
  EXPECT_TRUE(status["workers"].contains("active"));
}

TEST_F(CompanyRoutesTest, StartingASearchRedirectsToItsFirstJobAndReusesQueuedOnes) {
  auto saved = search({.cities = {"Rio Cuarto", "Villa Maria"}});
  auto first = send("POST", "/empresa/searches/" + std::to_string(saved->id) + "/run", {}, cookie_);
  ASSERT_EQ(first.status, 303);
  std::string target = TestWebApp::location(first);
  EXPECT_EQ(target.rfind("/empresa/jobs/", 0), 0u);
  // One job is created per city, so two cities give two jobs, and the redirect leads to the first.
  EXPECT_EQ(job_count(), 2);
  auto again = send("POST", "/empresa/searches/" + std::to_string(saved->id) + "/run", {}, cookie_);
  // The jobs of the first start are still queued. The second start finds them, redirects to the
  // same page and leaves the count at two.
  EXPECT_EQ(TestWebApp::location(again), target);
  EXPECT_EQ(job_count(), 2);
  auto foreign = send("POST", "/empresa/searches/" + std::to_string(saved->id) + "/run", {}, other_cookie_);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(json(foreign)["detail"], "Programacion no encontrada para esta empresa");
  // An id that is not a number fails as invalid input (422), not as an unknown search (404).
  EXPECT_EQ(send("POST", "/empresa/searches/abc/run", {}, cookie_).status, 422);
}

TEST_F(CompanyRoutesTest, PausedAndFinishedSearchesAnswerWithTheirMessages) {
  auto paused = search({.activo = 0});
  auto refused = send("POST", "/empresa/searches/" + std::to_string(paused->id) + "/run", {}, cookie_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Esta programacion esta pausada desde el CRM web."), std::string::npos);
  // The refusal comes before any job is created.
  EXPECT_EQ(job_count(), 0);
  // The operator may run a paused search.
  auto operator_run = send("POST", "/scheduled/" + std::to_string(paused->id) + "/run", {{"city_limit", "0"}});
  EXPECT_EQ(operator_run.status, 303);
  // rfind with position 0 tests for a prefix, since the target may go on with further parameters
  // after the search id.
  EXPECT_EQ(TestWebApp::location(operator_run).rfind("/scheduled?search_id=" + std::to_string(paused->id), 0), 0u);
  EXPECT_EQ(job_count(), 1);

  auto finished = search({.cities = {"A"}});
  // The only city already has a completed job, so nothing is pending. That is answered as a normal
  // page (200) with a message, not as an error.
  testing::store_company_job(*uow_, *finished, "A", "completed");
  auto done = send("POST", "/empresa/searches/" + std::to_string(finished->id) + "/run", {}, cookie_);
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("La programacion no tiene ciudades pendientes para iniciar."), std::string::npos);

  // An empty keyword list is found only when the search is started, and the validation text is
  // shown on the page with status 400.
  auto no_keywords = search({.keywords = {}});
  auto invalid = send("POST", "/empresa/searches/" + std::to_string(no_keywords->id) + "/run", {}, cookie_);
  EXPECT_EQ(invalid.status, 400);
  EXPECT_NE(invalid.body.find("keywords_raw debe tener al menos 2 caracteres"), std::string::npos);
}

TEST_F(CompanyRoutesTest, JobPageFiltersOnlyNewLeadsByDefaultAndChecksOwnership) {
  auto saved = search();
  auto job = testing::store_company_job(*uow_, *saved, "Rio Cuarto", "completed");
  lead(job->id, "Panaderia Nueva");
  // Marked historical, so it is missing from the default page and appears only with only_new=0.
  lead(job->id, "Panaderia Conocida", true);
  std::string page = "/empresa/jobs/" + std::to_string(job->id);
  auto only_new = send("GET", page, {}, cookie_);
  EXPECT_EQ(only_new.status, 200);
  EXPECT_NE(only_new.body.find("Panaderia Nueva"), std::string::npos);
  EXPECT_EQ(only_new.body.find("Panaderia Conocida"), std::string::npos);
  auto all = send("GET", page + "?only_new=0", {}, cookie_);
  EXPECT_NE(all.body.find("Panaderia Conocida"), std::string::npos);
  auto foreign = send("GET", page, {}, other_cookie_);
  // To another company, an existing job looks the same as one that does not exist.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(json(foreign)["detail"], "Job no encontrado para esta empresa");
  auto live = json(send("GET", "/api/empresa/jobs/" + std::to_string(job->id) + "/live", {}, cookie_));
  EXPECT_EQ(live["job"]["status"], "completed");
  // The live JSON lists both leads: the page's default filter for new ones does not apply to it.
  EXPECT_EQ(live["leads"].size(), 2u);
  EXPECT_TRUE(live["metrics"].contains("total"));
}

TEST_F(CompanyRoutesTest, ActionsReturnOnlyIntoTheCompanyWorkspace) {
  auto saved = search();
  auto job = testing::store_company_job(*uow_, *saved, "Rio Cuarto", "running");
  std::string base = "/empresa/jobs/" + std::to_string(job->id);
  struct Case {
    const char* next;
    std::string expected;
  };
  // An address on another host, an operator page and an empty value all fall back to the job's own
  // page. Only the target inside /empresa is kept, with its query string. The loop cancels the
  // same job four times, and each repeat must still redirect.
  for (const Case& c : {Case{"https://otro.example/x", base}, Case{"/jobs/3", base}, Case{"", base},
                        Case{"/empresa?x=1", "/empresa?x=1"}}) {
    auto answer = send("POST", base + "/cancel", {{"next_url", c.next}}, cookie_);
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(TestWebApp::location(answer), c.expected) << c.next;
  }
  // A new unit of work reads the row from the file, while uow_ may still hold the job as it was
  // before the request.
  storage::UnitOfWork other(database_.engine());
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
  // The review itself succeeds although its return target is on another host; the redirect then
  // goes to the lead's job.
  auto done = send("POST", "/empresa/leads/" + std::to_string(my_lead->id) + "/quick-review",
                   {{"review_status", "approved"}, {"next_url", "https://otro.example"}}, cookie_);
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(TestWebApp::location(done), "/empresa/jobs/" + std::to_string(my_job->id));
  // The review status is required, and leaving it out must not reset the approval stored just
  // before.
  EXPECT_EQ(send("POST", "/empresa/leads/" + std::to_string(my_lead->id) + "/quick-review", {}, cookie_).status, 422);
  storage::UnitOfWork other(database_.engine());
  // The refused request must leave the lead at its initial "pending", so ownership is checked
  // before anything is written.
  EXPECT_EQ(other.get<models::Lead>(their_lead->id)->review_status, "pending");
  EXPECT_EQ(other.get<models::Lead>(my_lead->id)->review_status, "approved");
}

TEST_F(CompanyRoutesTest, ScheduledPageSelectsTheFirstDueSearchAndReportsFailures) {
  // Stored first but not due, so the page cannot pass by simply selecting the first search in the
  // table.
  search({.nombre = "Manual sin correr"});
  auto due = search({.nombre = "Diaria vencida", .frecuencia = "daily"});
  // A search id that is not a number is ignored by the page, which then selects as if none had
  // been given.
  for (const char* target : {"/scheduled", "/scheduled?search_id=abc"}) {
    auto page = send("GET", target);
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_NE(page.body.find("id=\"selected-search\" data-search-id=\"" + std::to_string(due->id) + "\""),
              std::string::npos)
        << target;
  }
  // An unknown id leaves only the selection null; the list still holds both searches. Unlike the
  // company's status, this JSON has no "ok" field.
  auto status = json(send("GET", "/api/scheduled/status?selected_search_id=987654"));
  EXPECT_FALSE(status.contains("ok"));
  EXPECT_TRUE(status["selected"].is_null());
  EXPECT_EQ(status["items"].size(), 2u);
  auto selected = json(send("GET", "/api/scheduled/status?selected_search_id=" + std::to_string(due->id)));
  EXPECT_EQ(selected["selected"]["id"], due->id);
  // The search has never run, yet last_result is an object, so readers of the JSON need no null
  // check there.
  EXPECT_TRUE(selected["selected"]["last_result"].is_object());

  auto missing = send("POST", "/scheduled/987654/run", {{"city_limit", "0"}});
  EXPECT_EQ(missing.status, 303);
  // A failed run returns to the scheduled page with its message in the query, spaces encoded as
  // "+". Following the redirect shows that the page decodes and displays it.
  EXPECT_EQ(TestWebApp::location(missing), "/scheduled?search_id=987654&error=Programacion+no+encontrada");
  EXPECT_NE(send("GET", TestWebApp::location(missing)).body.find("Programacion no encontrada"), std::string::npos);
  EXPECT_EQ(send("POST", "/scheduled/run", {{"city_limit", "abc"}}).status, 422);

  auto run_due = send("POST", "/scheduled/run", {{"city_limit", "0"}, {"search_limit", "0"}});
  EXPECT_EQ(run_due.status, 303);
  EXPECT_EQ(job_count(), 1);  // only the daily search was due
}

// A run of the due searches goes past a search that fails, says which failed, and
// hands every job it created or reuses to the workers; so does the scheduler.
TEST_F(CompanyRoutesTest, RunOfDueSearchesGoesOnPastAFailureAndStartsEveryJob) {
  // A city name of 150 characters, which job creation refuses.
  std::string long_city(150, 'x');
  auto good = search({.nombre = "Buena", .cities = {"Rio Cuarto", "Villa Maria"}, .frecuencia = "daily"});
  // The order of the cities matters: Oliva gets its job before the long name fails, so this search
  // both starts a job and reports an error.
  auto partly = search({.nombre = "Ciudad larga", .cities = {"Oliva", long_city}, .frecuencia = "daily"});
  auto empty = search({.nombre = "Sin palabras", .keywords = {}, .frecuencia = "daily"});  // first in the due list
  {
    std::lock_guard lock(started_mutex);
    // Drops the ids that earlier tests left in the shared record.
    started_jobs.clear();
  }
  auto run = send("POST", "/scheduled/run", {{"city_limit", "0"}, {"search_limit", "0"}});
  ASSERT_EQ(run.status, 303);
  std::string target = TestWebApp::location(run);
  std::string page = send("GET", target).body;
  // Two jobs from "Buena", one from "Ciudad larga" and none from "Sin palabras" make three.
  EXPECT_NE(page.find("Se iniciaron 3 jobs."), std::string::npos) << target;
  EXPECT_NE(page.find("«Sin palabras» (#" + std::to_string(empty->id) + ")"), std::string::npos) << target;
  EXPECT_NE(page.find("«Ciudad larga» (#" + std::to_string(partly->id) + ")"), std::string::npos) << target;
  storage::UnitOfWork other(database_.engine());
  // Ordered by id because the started ids are sorted before the two lists are compared.
  auto queued = other.select<models::SearchJob>("WHERE status = 'queued' ORDER BY id");
  ASSERT_EQ(queued.size(), 3u) << "Rio Cuarto, Villa Maria and Oliva";
  std::vector<long long> queued_ids;
  for (const auto& job : queued) queued_ids.push_back(job->id);
  // The queue runs its tasks on its own thread: wait for `count` of them.
  auto started = [](size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<long long> ids;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(started_mutex);
        ids = started_jobs;
      }
      if (ids.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more comes
    std::lock_guard lock(started_mutex);
    // Read again after the pause, so that a job started twice or one too many shows up in the
    // result.
    ids = started_jobs;
    started_jobs.clear();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(started(3), queued_ids);

  // The scheduler's run reuses the same queued jobs and starts them too (a job left
  // queued by an earlier run would otherwise never start).
  EXPECT_EQ(services::Scheduler::run_once(*app_->application().service_options), 3);
  EXPECT_EQ(started(3), queued_ids);
  EXPECT_EQ(job_count(), 3);

  // One search alone: the city before the refused one starts, the failure is shown.
  other.execute("DELETE FROM glants_jobs");
  auto one = send("POST", "/scheduled/" + std::to_string(partly->id) + "/run", {{"city_limit", "0"}});
  std::string one_target = TestWebApp::location(one);
  // Success and failure travel together in one redirect: a notice for the started job and an error
  // for the refused city.
  EXPECT_NE(one_target.find("notice=Se+inicio+1+job."), std::string::npos) << one_target;
  EXPECT_NE(one_target.find("error="), std::string::npos) << one_target;
  EXPECT_EQ(started(1).size(), 1u);
  (void)good;
}

TEST_F(CompanyRoutesTest, IntegersAreWholeNumbersOrRefused) {
  search({.cities = {"Rio Cuarto", "Villa Maria", "Oliva"}, .frecuencia = "daily"});
  // A parser that stops at the first odd character would read "2abc" as 2 and "1.5" as 1.
  // Exponents, hexadecimal, a leading blank and a double sign are refused as well, in both form
  // fields and in the query.
  for (const char* bad : {"2abc", "1e3", "0x10", "1.5", " 2", "++1"}) {
    EXPECT_EQ(send("POST", "/scheduled/run", {{"city_limit", bad}}).status, 422) << bad;
    EXPECT_EQ(send("POST", "/scheduled/run", {{"search_limit", bad}}).status, 422) << bad;
    EXPECT_EQ(send("GET", std::string("/api/scheduled/status?selected_search_id=") + bad).status, 422) << bad;
  }
  EXPECT_EQ(send("GET", "/api/scheduled/status?selected_search_id=abc").status, 422);
  // An empty value counts as no selection, while "abc" on the same route is an error.
  EXPECT_EQ(send("GET", "/api/scheduled/status?selected_search_id=").status, 200);
  EXPECT_EQ(send("GET", "/scheduled?search_id=2abc").status, 200) << "the page reads it as without it";
  // The search is due, so a refused limit that was treated as absent would have created jobs here.
  EXPECT_EQ(job_count(), 0);
  // A single plus sign is a valid whole number, and the limit of 2 takes two of the three cities.
  EXPECT_EQ(send("POST", "/scheduled/run", {{"city_limit", "+2"}}).status, 303);
  EXPECT_EQ(job_count(), 2);
}

// A stored byte that is not UTF-8 (a name from an old import) reaches the company
// pages and their JSON as U+FFFD instead of failing them.
TEST_F(CompanyRoutesTest, CompanyPagesAndJsonReplaceBytesThatAreNotUtf8) {
  auto saved = search();
  auto job = testing::store_company_job(*uow_, *saved, "Rio Cuarto", "running");
  // Byte E9 opens a three-byte sequence in UTF-8 and nothing follows it here, so the text is
  // invalid. The job is changed through the object the unit of work returns, and the commit writes
  // it.
  uow_->get<models::SearchJob>(job->id)->progress_message = "Buscando caf\xE9";
  uow_->commit();
  // FF never occurs in UTF-8. The space after each escape also ends it, because a hexadecimal
  // escape takes in every hex digit that follows.
  auto stored = lead(job->id, "Caf\xE9 \xFF Sur");
  auto page = send("GET", "/empresa/jobs/" + std::to_string(job->id) + "?only_new=0", {}, cookie_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Caf"), std::string::npos);
  for (const std::string& target : {"/api/empresa/jobs/" + std::to_string(job->id) + "/live", std::string("/api/empresa/status")}) {
    auto answer = send("GET", target, {}, cookie_);
    ASSERT_EQ(answer.status, 200) << target << answer.body;
    // Sanitizing leaves valid text as it is, so a body equal to its sanitized form contains no bad
    // byte.
    EXPECT_EQ(util::text::sanitize_utf8(answer.body), answer.body) << target;
    EXPECT_NO_THROW(json(answer)) << target;
  }
  auto live = json(send("GET", "/api/empresa/jobs/" + std::to_string(job->id) + "/live", {}, cookie_));
  // Each bad byte becomes one replacement character and the text around it stays, so a name with
  // two bad bytes shows two of them.
  EXPECT_EQ(live["leads"][0]["name"], "Caf\uFFFD \uFFFD Sur");
  EXPECT_EQ(live["job"]["progress_message"], "Buscando caf\uFFFD");
  auto scheduled = send("GET", "/api/scheduled/status?selected_search_id=" + std::to_string(saved->id));
  ASSERT_EQ(scheduled.status, 200);
  EXPECT_EQ(util::text::sanitize_utf8(scheduled.body), scheduled.body);
  (void)stored;
}

// The card says what a start will run: the cities it takes now, the radius and
// cap the jobs get, the time the schedule understands; and why it cannot start.
TEST_F(CompanyRoutesTest, CardsShowWhatWillRunAndListTheSearchsJobs) {
  auto saved = search({.nombre = "Cuatro ciudades", .cities = {"Rio Cuarto", "Villa Maria", "Oliva", "Cosquin"},
                       .frecuencia = "weekly", .max_resultados_keyword = 100});
  {
    auto held = uow_->get<models::CompanySearchConfig>(saved->id);
    // The stored time is 14:30, but the card must show the 09:00 the schedule works with, and the
    // stored text must not appear.
    held->hora_programada = "14:30:00";
    held->dia_semana = "monday";
    uow_->commit();
  }
  // The last three numbers are the counts that the card shows as found, new and repeated: 7, 5 and
  // 2.
  auto done_one = testing::store_company_job(*uow_, *saved, "Rio Cuarto", "completed", 7, 5, 2);
  auto done_two = testing::store_company_job(*uow_, *saved, "Villa Maria", "completed", 3, 1, 0);
  // A radius of 0 and a cap of 500 are outside what a job gets. The card must show the values that
  // will be used, 10 km and 120 results.
  auto no_keywords = search({.nombre = "Sin palabras", .keywords = {}, .radio_metros = 0, .max_resultados_keyword = 500});
  std::string page = send("GET", "/empresa", {}, cookie_).body;
  auto card = page.find("data-search-id=\"" + std::to_string(saved->id) + "\"");
  auto other_card = page.find("data-search-id=\"" + std::to_string(no_keywords->id) + "\"");
  // Must stop the test here: without a position the slices below would be cut in the wrong place
  // or throw.
  ASSERT_NE(card, std::string::npos);
  ASSERT_NE(other_card, std::string::npos);
  // Cuts the page into one piece per card whichever comes first: the earlier card ends where the
  // other begins, and the later one runs to the end of the page. Without this, a text from one
  // card could satisfy a check meant for the other.
  std::string first = page.substr(card, other_card > card ? other_card - card : std::string::npos);
  std::string second = page.substr(other_card, other_card > card ? std::string::npos : card - other_card);
  // 100 results per keyword: an automatic limit of 3, over the 2 cities still pending.
  EXPECT_NE(first.find("Iniciar siguiente tanda (2 ciudades)"), std::string::npos) << first;
  EXPECT_NE(second.find("radio 10 km · hasta 120 resultados por palabra"), std::string::npos) << second;
  EXPECT_NE(first.find("Semanal, los lunes a las 09:00"), std::string::npos) << first;
  EXPECT_EQ(first.find("14:30:00"), std::string::npos);
  // Its earlier cities are linked with their status and counts.
  for (long long id : {done_one->id, done_two->id}) {
    EXPECT_NE(first.find("href=\"/empresa/jobs/" + std::to_string(id) + "\""), std::string::npos) << id;
  }
  EXPECT_NE(first.find("7 encontrados · 5 nuevos · 2 repetidos"), std::string::npos);
  // A search without keywords must not offer a start at all: its run address is missing and the
  // reason stands in its place.
  EXPECT_EQ(second.find("/empresa/searches/" + std::to_string(no_keywords->id) + "/run"), std::string::npos);
  EXPECT_NE(second.find("No tiene palabras clave"), std::string::npos) << second;
  auto status = json(send("GET", "/api/empresa/status", {}, cookie_));
  for (const auto& item : status["items"]) {
    // The order of the items is not assumed, so the search is picked out by its id.
    if (item["id"] == no_keywords->id) {
      EXPECT_FALSE(item["can_start"].get<bool>());
    }
  }

  // The scheduled page: "Manual" for a search without a next run, the time as the schedule reads it.
  std::string scheduled = send("GET", "/scheduled?search_id=" + std::to_string(saved->id)).body;
  // The empty class belongs to a row that is not selected; the page was opened with the other
  // search chosen.
  auto row = scheduled.find("<tr class=\"\" data-search-id=\"" + std::to_string(no_keywords->id) + "\"");
  ASSERT_NE(row, std::string::npos);
  // Limits the check to this one row, from its start to its closing tag, so that "Manual"
  // elsewhere on the page does not count.
  EXPECT_NE(scheduled.substr(row, scheduled.find("</tr>", row) - row).find("Manual"), std::string::npos);
  EXPECT_NE(scheduled.find("Semanal, los lunes a las 09:00"), std::string::npos);
}

}  // namespace
}  // namespace glants::web
