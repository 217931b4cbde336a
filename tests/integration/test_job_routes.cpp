// The operator's job routes on the real application object and a SQLite file:
// the job form and its remembered values, refused forms shown again, the job
// page, the live data, the job actions and their return targets.
#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "app/storage/database.h"
#include "app/models/models.h"
#include "app/services/jobs/service.h"
#include "app/config/config.h"
#include "app/web/app.h"
#include "app/web/forms.h"
#include "app/web/server.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/process_engine.h"
#include "tests/support/test_db.h"

namespace glants::web {
namespace {

using Form = std::multimap<std::string, std::string>;

// Sends requests straight to WebServer::handle, without a socket, and checks both the answer and
// the rows behind it. SetUp builds the schema, the application and the server on one SQLite
// database, while uow_ is the tests' own unit of work for preparing rows and running queries.
// Results written by a route are mostly read through stored_job, which opens a new unit of work,
// since objects held by uow_ may be older than the row.
class JobRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables have to exist before the application and the first unit of work use the engine.
    database_.create_schema();
    process_engine_ = std::make_unique<testing::ScopedProcessEngine>(database_.engine());
    app_ = create_web_application(database_.engine(), config::get_settings());
    ServerOptions options;
    // The same port as in the Host header that send() writes; change both together.
    options.port = 8010;
    options.static_dir = app_->static_dir;
    server_ = std::make_unique<WebServer>(app_->router, options);
    uow_ = std::make_unique<storage::UnitOfWork>(database_.engine());
  }

  // Builds the request by hand: the query is split off and parsed, while the form is passed as
  // ready fields, so form decoding is not covered here. The after_send callbacks are left in the
  // response and not run, which lets tests count the jobs handed over without starting a scan.
  Response send(const std::string& method, const std::string& target, Form form = {}) {
    Request request;
    request.method = method;
    size_t question = target.find('?');
    // Without a question mark the position is npos, and substr then takes the whole target.
    request.path = target.substr(0, question);
    if (question != std::string::npos) {
      request.query_string = target.substr(question + 1);
      request.query = parse_urlencoded(request.query_string);
    }
    request.form = std::move(form);
    request.headers = {{"host", "127.0.0.1:8010"}};
    Response response = server_->handle(request);
    // Appends to the body of the response and returns true to tell the writer that the piece was
    // taken.
    auto add = [&](std::string_view piece) {
      response.body += piece;
      return true;
    };
    if (response.stream) {  // a page written while it is sent: collect it
      response.stream(add);
      response.stream = nullptr;
    }
    if (response.parts) {  // a body made a part at a time
      // Each call may add a piece, and false ends the loop, so the work is done in the condition
      // and the loop has no body.
      while (response.parts(add)) {
      }
      response.parts = nullptr;
    }
    return response;
  }

  // Holds no zone mode, radius, maximum or source, so defaults apply to them. Form is a multimap:
  // emplace in a test adds such a field, but for a key already present it would add a second value
  // instead of replacing the first.
  static Form job_form(const std::string& name = "Bares de Rosario") {
    return {{"name", name},          {"city", "Rosario"},
            {"keywords_raw", "bar"}, {"search_emails", "1"},
            {"search_socials", "on"}};
  }

  // A result that is no integer becomes -1, which cannot equal an expected count.
  long long job_count() { return storage::as_integer(*uow_->scalar("SELECT COUNT(*) FROM glants_jobs")).value_or(-1); }
  // Empty both when there is no such row and when its value is NULL, so a test can tell that
  // nothing was remembered.
  std::optional<std::string> remembered() {
    auto value = uow_->scalar("SELECT setting_value FROM app_settings WHERE setting_key = 'demo_search_preferences'");
    return value ? storage::as_text(*value) : std::nullopt;
  }
  // Reads through a new unit of work to see what a route has committed. The job is copied, so the
  // result does not depend on that unit after it ends. An unknown id gives null.
  std::shared_ptr<models::SearchJob> stored_job(long long id) {
    storage::UnitOfWork fresh(database_.engine());
    auto job = fresh.get<models::SearchJob>(id);
    return job ? std::make_shared<models::SearchJob>(*job) : nullptr;
  }
  // Takes the number after the six characters of "/jobs/", so "/jobs/12" gives 12. Without such a
  // redirect it returns 0, and the ASSERT on the looked-up job then stops the test.
  long long created_id(const Response& response) {
    for (const auto& [name, value] : response.headers) {
      if (name == "Location" && value.rfind("/jobs/", 0) == 0) return std::stoll(value.substr(6));
    }
    return 0;
  }
  std::string location(const Response& response) {
    for (const auto& [name, value] : response.headers) {
      if (name == "Location") return value;
    }
    return "";
  }
  // A higher second makes a newer lead, which decides the order wherever the newest leads are
  // picked.
  long long add_lead(long long job_id, const std::string& name, std::optional<std::string> phone, int second,
                     const std::string& status = "pending") {
    testing::LeadFields fields;
    fields.name = name;
    fields.phone = phone;
    fields.created_second = second;
    fields.review_status = status;
    return testing::store_lead(*uow_, job_id, fields);
  }

  // Declared first and so destroyed last: the unit of work, the server and the application that
  // use its engine are gone before it.
  testing::TestDatabase database_{testing::DbKind::sqlite};
  std::unique_ptr<testing::ScopedProcessEngine> process_engine_;  // for what runs beside the routes (worker entry)
  std::shared_ptr<WebApplication> app_;
  std::unique_ptr<WebServer> server_;
  std::unique_ptr<storage::UnitOfWork> uow_;
};

TEST_F(JobRoutesTest, CreatedJobIsQueuedAndHandedToTheQueueAfterTheAnswer) {
  Response response = send("POST", "/jobs", job_form());
  EXPECT_EQ(response.status, 303);
  EXPECT_TRUE(response.body.empty());
  // The hand-over waits in after_send, so the job is already stored when the queue hears of it and
  // the redirect is not held up.
  EXPECT_EQ(response.after_send.size(), 1u);
  auto job = stored_job(created_id(response));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "queued");
  EXPECT_EQ(job->radius_meters, 50000);  // no radius field at all
  EXPECT_EQ(job->source_scope, "paginas_amarillas");  // no source_scope field
  EXPECT_EQ(job->search_emails, 1);
  EXPECT_EQ(job->search_socials, 1);
}

TEST_F(JobRoutesTest, MissingCheckBoxesTurnEnrichmentOffAndAreRememberedAsFalse) {
  // Browsers send nothing for an unticked box, so an absent field has to mean off here and must
  // not fall back to a default of on.
  Form form = {{"name", "Sin extras"}, {"city", "Rosario"}, {"keywords_raw", "bar"}};
  auto job = stored_job(created_id(send("POST", "/jobs", form)));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->search_emails, 0);
  EXPECT_EQ(job->search_socials, 0);
  auto stored = nlohmann::json::parse(remembered().value());
  EXPECT_EQ(stored["search_emails"], false);
  EXPECT_EQ(stored["search_socials"], false);
}

TEST_F(JobRoutesTest, TwoJobsLeaveOneRememberedFormWithTheSecondValuesInOrder) {
  send("POST", "/jobs", job_form("Primera busqueda"));
  // The outer spaces, the mixed case and the empty search_socials each show a rule in the expected
  // text below. A box counts as ticked by being present, whatever its value, so the empty
  // search_socials is remembered as true and the absent search_emails as false.
  Form second = {{"name", " Segunda busqueda "}, {"zone_mode", " City "}, {"city", " Córdoba "},
                 {"latitude", " -31.42 "},         {"longitude", ""},       {"radius_meters", "8000"},
                 {"keywords_raw", "\n cafe \nbar\n"}, {"max_results_per_keyword", "40"},
                 {"source_scope", " PAGINAS_AMARILLAS "}, {"search_socials", ""}};
  ASSERT_EQ(send("POST", "/jobs", second).status, 303);
  // Saving again overwrites the one row of this key instead of adding another.
  auto count = uow_->scalar("SELECT COUNT(*) FROM app_settings WHERE setting_key = 'demo_search_preferences'");
  EXPECT_EQ(storage::as_integer(*count), 1);
  // ordered_json keeps the stored key order, which plain json would sort. Values are trimmed, but
  // "City" keeps its capital while the source is lowercased. Coordinates stay text and the radius
  // becomes a number. The keywords are trimmed only as a whole, so the space after "cafe" remains.
  EXPECT_EQ(nlohmann::ordered_json::parse(remembered().value()).dump(),
            R"({"name":"Segunda busqueda","zone_mode":"City","city":"Córdoba","latitude":"-31.42","longitude":"",)"
            R"("radius_meters":8000,"max_results_per_keyword":40,"keywords_raw":"cafe \nbar",)"
            R"("search_emails":false,"search_socials":true,"source_scope":"paginas_amarillas"})");
  // The home page fills the form from the remembered values, here those of the second job.
  Response home = send("GET", "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("value=\"Segunda busqueda\""), std::string::npos);
  EXPECT_NE(home.body.find("value=\"8000\""), std::string::npos);
}

TEST_F(JobRoutesTest, RefusedFormsShowTheHomePageAgainAndStoreNothing) {
  struct Case {
    const char* label;
    Form form;
    const char* message;
    const char* kept_value;  // a submitted value the page shows again
    bool marks_a_field = true;  // the hidden source_scope has no field to mark
  };
  Form google = job_form("Con google");
  google.emplace("source_scope", "google");
  // An empty radius is refused, whereas a form without the field gets the default of 50000.
  Form empty_radius = job_form("Radio vacio");
  empty_radius.emplace("radius_meters", "");
  // Only plain digits count as a whole number, so "1e3" is refused and not read as 1000.
  Form exponent_radius = job_form("Radio exponente");
  exponent_radius.emplace("radius_meters", "1e3");
  Form text_max = job_form("Maximo texto");
  text_max.emplace("max_results_per_keyword", "veinte");
  // Common number parsers accept "nan", and a range check by comparison can let it through, so it
  // has to be refused as text that is no number.
  Form bad_latitude = job_form("Latitud mala");
  bad_latitude.emplace("latitude", "nan");
  // Sends no zone mode either. The message about the city shows that the zone then defaults to the
  // city mode.
  Form no_city = {{"name", "Sin ciudad"}, {"keywords_raw", "bar"}};
  const Case cases[] = {
      {"source scope", google, "La búsqueda solo puede usar la fuente Páginas Amarillas", "Con google", false},
      {"empty radius", empty_radius, "El radio debe ser un número entero de metros", "Radio vacio"},
      {"exponent radius", exponent_radius, "El radio debe ser un número entero de metros", "1e3"},
      {"text maximum", text_max, "El máximo de resultados por palabra clave debe ser un número entero", "veinte"},
      {"latitude", bad_latitude, "La latitud debe ser un número", "Latitud mala"},
      {"city", no_city, "La ciudad es obligatoria cuando la zona es «Ciudad»", "Sin ciudad"},
  };
  for (const Case& c : cases) {
    Response response = send("POST", "/jobs", c.form);
    EXPECT_EQ(response.status, 422) << c.label;
    EXPECT_NE(response.content_type.find("text/html"), std::string::npos) << c.label;
    EXPECT_NE(response.body.find(c.message), std::string::npos) << c.label;
    EXPECT_NE(response.body.find(c.kept_value), std::string::npos) << c.label;
    // Compares the presence of the mark with the expected flag, so an unexpected mark fails as
    // well as an absent one.
    EXPECT_EQ(response.body.find("aria-invalid=\"true\"") != std::string::npos, c.marks_a_field) << c.label;
    EXPECT_TRUE(response.after_send.empty()) << c.label;
  }
  // Checked once after the loop, as a single stored job from any case would show. The remembered
  // form must stay unset too, or a refused form would become the next default.
  EXPECT_EQ(job_count(), 0);
  EXPECT_FALSE(remembered().has_value());
}

TEST_F(JobRoutesTest, ARefusedFormListsEveryProblemBesideItsFieldByLabel) {
  // Six faults in one form: a name and a keyword text of one character, no city, a radius in
  // words, a latitude below -90 and a maximum that is too high. The answer has to report them
  // together, not stop at the first.
  Form form = {{"name", "a"}, {"keywords_raw", "x"}, {"radius_meters", "cinco"}, {"latitude", "-95"},
               {"max_results_per_keyword", "500"}};
  Response response = send("POST", "/jobs", form);
  EXPECT_EQ(response.status, 422);
  const std::pair<const char*, const char*> expected[] = {
      {"job-name-error", "Nombre de la búsqueda debe tener"},
      {"job-city-error", "La ciudad es obligatoria"},
      {"job-latitude-error", "Latitud debe ser un número entre -90 y 90"},
      {"job-radius-error", "El radio debe ser un número entero de metros"},
      {"job-max-error", "Máx. de resultados por palabra clave debe"},
      {"job-keywords-error", "Palabras clave debe tener al menos 2 caracteres"},
  };
  for (const auto& [id, words] : expected) {
    // The field names its message through aria-describedby, so the same id has to appear on both
    // the field and the message.
    EXPECT_NE(response.body.find(std::string("aria-describedby=\"") + id + "\""), std::string::npos) << id;
    size_t message = response.body.find(std::string("id=\"") + id + "\">");
    ASSERT_NE(message, std::string::npos) << id;
    // The message text starts after id=", the id itself and ">, which is the length of the id plus
    // 4 + 2 = 6. For "job-name-error" that is 14 + 6 = 20 characters on. Only the opening words
    // are compared.
    EXPECT_EQ(response.body.compare(message + std::strlen(id) + 6, std::strlen(words), words), 0) << id;
  }
  // Messages must use the label the operator sees, not the internal field name.
  EXPECT_EQ(response.body.find("keywords_raw debe"), std::string::npos);
  EXPECT_EQ(job_count(), 0);
}

TEST_F(JobRoutesTest, ADecimalCommaInTheCoordinatesIsAccepted) {
  Form form = job_form("Con coma");
  // The comma is read as a decimal point, so "-32,95" becomes -32.95. The longitude also has outer
  // spaces, which are dropped first.
  form.emplace("latitude", "-32,95");
  form.emplace("longitude", " -60,6393 ");
  Response response = send("POST", "/jobs", form);
  ASSERT_EQ(response.status, 303);
  auto job = stored_job(std::stoll(location(response).substr(6)));
  ASSERT_TRUE(job);
  // With value_or an unset coordinate fails the comparison as 0 instead of throwing.
  EXPECT_DOUBLE_EQ(job->latitude.value_or(0), -32.95);
  EXPECT_DOUBLE_EQ(job->longitude.value_or(0), -60.6393);
  // The remembered form keeps the text as typed.
  EXPECT_NE(remembered().value_or("").find("\"latitude\": \"-32,95\""), std::string::npos) << remembered().value_or("");
}

TEST_F(JobRoutesTest, FullQueueRefusesANewJobWith429) {
  // Fills the queue directly in the database, without 500 requests. The rows keep the default
  // status, which counts as queued, and one commit stores them all.
  for (int i = 0; i < 500; ++i) {
    models::SearchJob job;
    job.name = "Cola";
    uow_->add(job);
  }
  uow_->commit();
  Response response = send("POST", "/jobs", job_form("Una mas"));
  EXPECT_EQ(response.status, 429);
  EXPECT_NE(response.body.find("500 búsquedas en cola"), std::string::npos);
  // The refused form comes back with its values, so the operator can send it again later.
  EXPECT_NE(response.body.find("Una mas"), std::string::npos);
  EXPECT_EQ(job_count(), 500);
  EXPECT_FALSE(remembered().has_value());
}

TEST_F(JobRoutesTest, MissingJobAnswers404OnEveryRoute) {
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/jobs/999"},
      {"GET", "/api/jobs/999/live"},
      {"POST", "/api/jobs/999/approve-visible-phone"},
      {"POST", "/jobs/999/approve-phone"},
      {"POST", "/jobs/999/cancel"},
      {"POST", "/jobs/999/resume"},
  };
  // Page routes and data routes answer alike here: the body is JSON with a detail even for the
  // addresses a browser opens.
  for (const auto& [method, path] : routes) {
    Response response = send(method, path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(nlohmann::json::parse(response.body)["detail"], "Job no encontrado") << path;
  }
  // An id that is no number fails as invalid input before any look-up, hence 422 and not 404.
  EXPECT_EQ(send("GET", "/jobs/abc").status, 422);
}

// The routes work on the engine the application was handed: with another
// database as the process engine they still read and write this one.
TEST_F(JobRoutesTest, RoutesWorkOnTheEngineTheApplicationWasHanded) {
  auto job = testing::store_job(*uow_, "Bares del puerto");
  const std::string id = std::to_string(job->id);
  const std::string lead = std::to_string(add_lead(job->id, "Bar La Estiba", "0341 155 550101", 1));
  testing::TestDatabase elsewhere{testing::DbKind::sqlite};
  elsewhere.create_schema();
  // Takes over from the process engine set in SetUp until the test ends. Its database has tables
  // but no rows, so a route that used it would find neither the job nor the lead.
  testing::ScopedProcessEngine other_process_engine(elsewhere.engine());
  const std::pair<std::string, const char*> pages[] = {
      {"/", "Bares del puerto"},
      {"/jobs/" + id, "Bar La Estiba"},
      {"/api/jobs/" + id + "/live", "Bar La Estiba"},
      {"/leads?only_new=0", "Bar La Estiba"},
      {"/leads/" + lead, "Bar La Estiba"},
      {"/api/leads/page?job_id=" + id, "Bar La Estiba"},
  };
  for (const auto& [target, shows] : pages) {
    Response response = send("GET", target);
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_NE(response.body.find(shows), std::string::npos) << target;
  }
  EXPECT_EQ(send("POST", "/leads/" + lead + "/quick-review", {{"review_status", "approved"}}).status, 303);
  // Queries the column directly, so the answer comes from the row and not from a lead object uow_
  // may still hold.
  EXPECT_EQ(storage::as_text(*uow_->scalar("SELECT review_status FROM glants WHERE id = " + lead)), "approved");
  EXPECT_EQ(send("POST", "/jobs/" + id + "/cancel").status, 303);
  EXPECT_EQ(stored_job(job->id)->cancel_requested, 1);
}

TEST_F(JobRoutesTest, LiveDataWithoutCoordinatesHasNoPlan) {
  auto job = testing::store_job(*uow_);
  job->status = "running";
  job->current_scan_label = "ciudad";
  job->progress_message = "Barrido en norte";
  uow_->commit();
  add_lead(job->id, "Bar Uno", "3415550001", 1);
  Response response = send("GET", "/api/jobs/" + std::to_string(job->id) + "/live");
  ASSERT_EQ(response.status, 200);
  // Keeps the keys in the order they were sent, which the two comparisons below check along with
  // the names.
  auto live = nlohmann::ordered_json::parse(response.body);
  std::vector<std::string> keys;
  for (auto it = live.begin(); it != live.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "metrics", "timeline", "leads", "map_points", "scan_centers"}));
  std::vector<std::string> job_keys;
  for (auto it = live["job"].begin(); it != live["job"].end(); ++it) job_keys.push_back(it.key());
  EXPECT_EQ(job_keys, (std::vector<std::string>{"id", "status", "progress_percent", "progress_message",
                                                "current_keyword", "current_scan_label", "processed_keywords",
                                                "total_keywords", "total_raw", "total_processed",
                                                "total_duplicates", "total_review_pending", "latitude",
                                                "longitude", "error_message"}));
  // A scan plan needs coordinates. Without them the list is empty and the subzone total is 0, even
  // though the job has a scan label.
  EXPECT_TRUE(live["scan_centers"].empty());
  EXPECT_EQ(live["metrics"]["subzones_total"], 0);
  EXPECT_EQ(live["metrics"]["total"], 1);
  EXPECT_EQ(live["job"]["current_scan_label"], "ciudad");
  EXPECT_EQ(live["leads"][0]["name"], "Bar Uno");
  // The lead has no coordinates, so it counts in the total and the list but gives no point on the
  // map.
  EXPECT_TRUE(live["map_points"].empty());

  // The progress message still names "norte", so only the absence of a plan keeps the label null.
  job->current_scan_label.reset();
  uow_->commit();
  auto unlabelled = nlohmann::json::parse(send("GET", "/api/jobs/" + std::to_string(job->id) + "/live").body);
  EXPECT_TRUE(unlabelled["job"]["current_scan_label"].is_null());  // no plan to infer it from
}

TEST_F(JobRoutesTest, LiveDataWithCoordinatesCarriesThePlanAndTheLabel) {
  auto job = testing::store_job(*uow_);
  job->status = "running";
  job->latitude = -32.95;
  job->longitude = -60.65;
  job->radius_meters = 15000;
  job->max_results_per_keyword = 130;
  job->current_scan_label = "ciudad";
  job->progress_message = "Buscando 'bar' en norte exterior";
  uow_->commit();
  std::string path = "/api/jobs/" + std::to_string(job->id) + "/live";
  auto live = nlohmann::json::parse(send("GET", path).body);
  // These coordinates, radius and maximum give a plan of 13 centres, so index 12 is the last. Its
  // radius of 4500 is 0.3 of the job's 15000.
  ASSERT_EQ(live["scan_centers"].size(), 13u);
  EXPECT_EQ(live["scan_centers"][0]["label"], "centro");
  EXPECT_EQ(live["scan_centers"][12]["radius_meters"], 4500);
  EXPECT_EQ(live["metrics"]["subzones_total"], 13);
  EXPECT_EQ(live["job"]["current_scan_label"], "ciudad");  // the stored label wins

  // An empty label counts as none. It is then inferred from the progress message and the plan:
  // "Buscando 'bar' en norte exterior" gives "norte".
  job->current_scan_label = "";
  uow_->commit();
  live = nlohmann::json::parse(send("GET", path).body);
  EXPECT_EQ(live["job"]["current_scan_label"], "norte");
}

TEST_F(JobRoutesTest, ApprovingTheVisibleLeadsTouchesOnlyTheSixteenNewest) {
  auto job = testing::store_job(*uow_);
  // With second 0 this is the oldest of 17 leads, just outside the sixteen newest. It has a phone
  // and is pending, so only its age keeps it from being approved.
  long long old_with_phone = add_lead(job->id, "Viejo", "3415550000", 0);
  for (int i = 1; i <= 16; ++i) {
    bool with_phone = i <= 4;
    // Leads 1 to 4 get phones, "3415550011" to "3415550014", and lead 4 is already discarded. Of
    // the sixteen visible leads that leaves 1, 2 and 3 to approve, hence the count of 3.
    add_lead(job->id, "Lead " + std::to_string(i), with_phone ? std::optional<std::string>("34155500" + std::to_string(10 + i)) : std::nullopt,
             i, i == 4 ? "discarded" : "pending");
  }
  Response response = send("POST", "/api/jobs/" + std::to_string(job->id) + "/approve-visible-phone");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(nlohmann::json::parse(response.body), nlohmann::json({{"approved", 3}}));
  // A new unit of work reads the row as the route left it, not the copy uow_ may hold.
  storage::UnitOfWork fresh(database_.engine());
  EXPECT_EQ(fresh.get<models::Lead>(old_with_phone)->review_status, "pending");
}

TEST_F(JobRoutesTest, ResumeHandsOverOnlyJobsThatAreQueuedAfterwards) {
  struct Case {
    const char* status;
    size_t handed_over;
    const char* status_after;
  };
  // What counts is the status after the call. A job that was already queued is handed over again
  // although nothing changed, while completed and running jobs still get the redirect but are not
  // handed over.
  const Case cases[] = {{"completed", 0, "completed"}, {"running", 0, "running"}, {"queued", 1, "queued"},
                        {"failed", 1, "queued"},       {"canceled", 1, "queued"}};
  for (const Case& c : cases) {
    auto job = testing::store_job(*uow_);
    job->status = c.status;
    uow_->commit();
    Response response = send("POST", "/jobs/" + std::to_string(job->id) + "/resume");
    EXPECT_EQ(response.status, 303) << c.status;
    EXPECT_EQ(location(response), "/jobs/" + std::to_string(job->id)) << c.status;
    EXPECT_EQ(response.after_send.size(), c.handed_over) << c.status;
    EXPECT_EQ(stored_job(job->id)->status, c.status_after) << c.status;
  }
}

TEST_F(JobRoutesTest, ActionsReturnOnlyToPathsOfThisServer) {
  auto job = testing::store_job(*uow_);
  std::string page = "/jobs/" + std::to_string(job->id);
  // An empty target falls back to the job page. "//otro.example" begins with a slash, yet browsers
  // read it as another host, so a check for a leading slash alone would not do. A local path keeps
  // its whole query.
  const std::pair<const char*, std::string> cases[] = {
      {"", page},
      {"https://otro.example/jobs", page},
      {"//otro.example", page},
      {"/leads?city=Rosario&only_new=0", "/leads?city=Rosario&only_new=0"},
  };
  // The same job is canceled in every round. Only the first round finds it queued; the later ones
  // still redirect and leave it canceled.
  for (const auto& [next_url, target] : cases) {
    Response cancel = send("POST", page + "/cancel", {{"next_url", next_url}});
    EXPECT_EQ(cancel.status, 303);
    EXPECT_EQ(location(cancel), target) << next_url;
    Response approve = send("POST", page + "/approve-phone", {{"next_url", next_url}});
    EXPECT_EQ(location(approve), target) << next_url;
  }
  EXPECT_EQ(stored_job(job->id)->status, "canceled");
}

TEST_F(JobRoutesTest, JobPageEscapesWhatItShowsAndFiltersTheLeads) {
  auto job = testing::store_job(*uow_);
  long long hostile = add_lead(job->id, "<script>alert(1)</script> Bar", "3415550001", 1);
  {
    auto lead = uow_->get<models::Lead>(hostile);
    // Escaping alone does not disarm a script address, so such a website must not become a link at
    // all.
    lead->website = "javascript:alert(2)";
    // With coordinates the lead also goes into the map points of the live data, another place
    // where its name is written.
    lead->latitude = -32.9;
    lead->longitude = -60.6;
    uow_->commit();
  }
  add_lead(job->id, "Cafe Aprobado", std::nullopt, 2, "approved");
  Response page = send("GET", "/jobs/" + std::to_string(job->id));
  ASSERT_EQ(page.status, 200);
  // Searches the whole page, so one unescaped copy in the table, the map data or elsewhere fails
  // the test.
  EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt; Bar"), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"javascript:"), std::string::npos);
  // Inside a script element HTML entities are not decoded, so the angle brackets are written as
  // JSON escapes instead. They parse back to the same name and cannot close the element.
  EXPECT_NE(page.body.find("\\u003cscript\\u003ealert(1)"), std::string::npos);  // embedded live data
  EXPECT_NE(page.body.find("Cafe Aprobado"), std::string::npos);

  Response filtered = send("GET", "/jobs/" + std::to_string(job->id) + "?review_status=approved&only_new=0");
  ASSERT_EQ(filtered.status, 200);
  // One of the two leads is approved, so the filtered count is 1.
  EXPECT_NE(filtered.body.find("1 con estos filtros"), std::string::npos);
  // The filter form has to show the choice that is in force, or sending it again would drop the
  // filter.
  EXPECT_NE(filtered.body.find("<option value=\"approved\" selected>"), std::string::npos);
}

}  // namespace
}  // namespace glants::web
