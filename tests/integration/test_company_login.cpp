// Company login against the CRM's tables on MariaDB (hashes made by Apache's
// htpasswd), the login routes, company names, the ownership of jobs and
// leads, and the login on the local SQLite file, which has no CRM tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services/jobs/service.h"
#include "app/util/text.h"
#include "app/web/company_session.h"
#include "app/web/company_session_internal.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/sqlite_statements.h"
#include "tests/support/test_db.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;
using testing::TestWebApp;

// Exercises the company login at two levels: SearchJobService called directly, and the HTTP routes
// of an in-process application built on the same database. The MariaDB fixture gives each test
// fresh tables with two companies, and the test adds the users it needs, so a refusal can be
// traced to one rank, password or company. The service tests fix what counts as a valid login and
// which jobs and leads a company may see. The route test then follows that login through the
// signed cookie, the redirects and the logout. The last test stands outside the fixture, because
// it needs a database where the CRM tables do not exist.
const testing::TestSessionKey kSessionKey;

// Must appear in the refusal page for an unknown e-mail, a wrong password and a low rank alike.
constexpr const char* kRefused = "No pude validar ese usuario o no tiene rango admin.";

class CompanyLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One hash per password for the whole suite: bcrypt at cost 10 is slow on purpose.
    hash_ = testing::htpasswd_hash("secreto 1");
    // A second password lets a test tell which of two users with the same e-mail was tried.
    other_hash_ = testing::htpasswd_hash("otra-clave");
  }
  void SetUp() override {
    database_ = std::make_unique<testing::TestDatabase>(DbKind::mysql);
    // Stands before the first use of the database, since all later steps of the setup need it.
    GLANTS_REQUIRE_DATABASE(*database_);
    database_->create_schema();
    uow_ = std::make_unique<storage::UnitOfWork>(database_->engine());
    testing::create_crm_tables(*uow_);
    // The blanks around the name are deliberate: the payload and the names map must both give back
    // "Panadería Ñandú" without them.
    testing::add_crm_company(*uow_, "E1", "  Panadería Ñandú ");
    testing::add_crm_company(*uow_, "E2", "Ferretería Sur");
    service_ = std::make_unique<SearchJobService>(*uow_);
  }
  // Members are destroyed in reverse order of declaration, so the service goes before the unit of
  // work it was built on, and that one before its database. Keep this order when adding members.
  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<storage::UnitOfWork> uow_;
  std::unique_ptr<SearchJobService> service_;
  static inline std::string hash_, other_hash_;
};

// Seven characters cover both the variant "$2y$" and the cost "10$". The parameterized cases rely
// on the four-character variant when they swap it for another.
TEST_F(CompanyLoginTest, HtpasswdHashesArePhpStyle) { EXPECT_EQ(hash_.substr(0, 7), "$2y$10$"); }

TEST_F(CompanyLoginTest, AdministratorGetsTheSessionPayloadInOrder) {
  testing::add_crm_user(*uow_, 7, "Ana@Example.com", hash_, 95, "E1", " Ana Pérez ");
  auto payload = service_->authenticate_company_admin("  ANA@example.COM ", "  secreto 1 ");
  ASSERT_TRUE(payload);
  TextPairs expected = {{"empresa_id", "E1"},        {"company_name", "Panadería Ñandú"},
                        {"user_id", "7"},            {"user_name", "Ana Pérez"},
                        {"user_mail", "Ana@Example.com"}, {"user_rango", "95"}};
  // The order of the pairs is part of the check: other tests read the company id as the first
  // pair.
  EXPECT_EQ(*payload, expected);
}

struct LoginCase {
  const char* label;
  // The limit is inclusive: 90 is accepted and 89 refused with everything else equal.
  int rango;
  std::string empresa;
  std::string password;  // typed
  bool b_prefix;         // stored as "$2b$" instead of "$2y$"
  bool accepted;
};

// The fixture already derives from Test, so only the parameter interface is added. Each case runs
// the whole SetUp again and sees a database with a single user.
class CompanyLoginCases : public CompanyLoginTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(CompanyLoginCases, ChecksRankPasswordAndCompany) {
  const LoginCase& c = GetParam();
  // Dropping four characters removes "$2y$", so "$2y$10$..." becomes "$2b$10$..." with the same
  // cost, salt and digest. Both prefixes must verify the same password.
  std::string stored = c.b_prefix ? "$2b$" + hash_.substr(4) : hash_;
  testing::add_crm_user(*uow_, 1, "ana@example.com", stored, c.rango, c.empresa);
  EXPECT_EQ(service_->authenticate_company_admin("ana@example.com", c.password).has_value(), c.accepted) << c.label;
}

// Outer blanks are trimmed, so " \tsecreto 1  " matches, while "secreto1" lacks the inner blank
// and fails. A company of two blanks counts as none, and then neither rank 95 nor the right
// password helps.
INSTANTIATE_TEST_SUITE_P(
    Crm, CompanyLoginCases,
    ::testing::Values(LoginCase{"rank 90", 90, "E1", "secreto 1", false, true},
                      LoginCase{"rank 89", 89, "E1", "secreto 1", false, false},
                      LoginCase{"same hash as $2b$", 90, "E1", "secreto 1", true, true},
                      LoginCase{"blanks around the password", 90, "E1", " \tsecreto 1  ", false, true},
                      LoginCase{"inner blank is part of it", 90, "E1", "secreto1", false, false},
                      LoginCase{"wrong password", 95, "E1", "secreto 2", false, false},
                      LoginCase{"no company", 95, "  ", "secreto 1", false, false}));

TEST_F(CompanyLoginTest, OnlyTheNewestUserOfAnEmailIsTried) {
  testing::add_crm_user(*uow_, 3, "dup@example.com", hash_, 95, "E1");
  testing::add_crm_user(*uow_, 9, "DUP@example.com", other_hash_, 95, "E2");
  // This password fits user 3, but user 9 has the higher id and the same e-mail apart from case,
  // so only the hash of 9 is compared and the login fails.
  EXPECT_FALSE(service_->authenticate_company_admin("dup@example.com", "secreto 1"));
  auto payload = service_->authenticate_company_admin("dup@example.com", "otra-clave");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->front().second, "E2");
}

TEST_F(CompanyLoginTest, EmailTravelsAsAParameter) {
  testing::add_crm_user(*uow_, 1, "ana@example.com", hash_, 95, "E1");
  // Pasted into the SQL, this text would make the condition true for Ana's row, and her correct
  // password would then log in.
  EXPECT_FALSE(service_->authenticate_company_admin("x' OR '1'='1", "secreto 1"));
  EXPECT_FALSE(service_->authenticate_company_admin("   ", "secreto 1"));
}

TEST_F(CompanyLoginTest, CompanyNamesAreLookedUpOncePerDistinctId) {
  // "E1" and " E1" become one key after trimming, the empty id is dropped, and "E9" has no company
  // row, so five inputs give two entries.
  auto names = service_->company_names_map({"E1", " E1", "", "E2", "E9"});
  std::map<std::string, std::string> expected = {{"E1", "Panadería Ñandú"}, {"E2", "Ferretería Sur"}};
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(service_->company_names_map({"", "  "}).empty());
}

TEST_F(CompanyLoginTest, JobsAndLeadsBelongThroughTheCompanyOrItsSearch) {
  auto search = testing::store_company_search(*uow_, {.empresa_id = "E1"});
  auto own = testing::store_company_job(*uow_, *search, "Rio Cuarto", "completed");
  auto through_search = testing::store_company_job(*uow_, *search, "Villa Maria", "completed");
  // With its own company id gone, this job can belong to E1 only through the search it came from.
  through_search->company_id.reset();
  auto foreign = testing::store_company_job(*uow_, *search, "Alta Gracia", "completed");
  foreign->company_id = "E2";
  // Without the link to the search of E1, the company id E2 alone decides who owns this job.
  foreign->company_search_id.reset();
  uow_->commit();
  // The id asked for is trimmed before the comparison, though its case is kept.
  EXPECT_TRUE(service_->get_company_job(own->id, " E1 "));
  EXPECT_TRUE(service_->get_company_job(through_search->id, "E1"));
  EXPECT_FALSE(service_->get_company_job(own->id, "e1"));  // exact, case-sensitive
  EXPECT_FALSE(service_->get_company_job(own->id, ""));
  EXPECT_FALSE(service_->get_company_job(foreign->id, "E1"));
  EXPECT_FALSE(service_->get_company_job(987654, "E1"));

  models::Lead lead;
  // The lead is tied to a company only through its job, here the one that belongs to E2.
  lead.job_id = foreign->id;
  lead.name = "Ferreteria";
  lead.normalized_name = "ferreteria";
  auto stored = uow_->add(lead);
  uow_->commit();
  EXPECT_TRUE(service_->get_company_lead(stored->id, "E2"));
  EXPECT_FALSE(service_->get_company_lead(stored->id, "E1"));
  EXPECT_FALSE(service_->get_company_lead(987654, "E1"));
}

TEST_F(CompanyLoginTest, LoginRoutesSetTheCookieAndNeverSayWhichCheckFailed) {
  testing::add_crm_user(*uow_, 1, "ana@example.com", hash_, 95, "E1");
  testing::add_crm_user(*uow_, 2, "luis@example.com", hash_, 50, "E1");
  TestWebApp app(database_->engine());

  auto page = app.send("GET", "/empresa/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
  EXPECT_EQ(page.body.find("alert-error"), std::string::npos);

  // One failure per check: an e-mail without a user, a wrong password for an administrator, and
  // the right password of a user with rank 50.
  std::vector<std::pair<std::string, std::string>> failures = {
      {"nadie@example.com", "secreto 1"}, {"ana@example.com", "mal"}, {"luis@example.com", "secreto 1"}};
  std::string first_body;
  for (const auto& [email, password] : failures) {
    auto refused = app.send("POST", "/empresa/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(refused.status, 401) << email;
    EXPECT_NE(refused.body.find(kRefused), std::string::npos);
    EXPECT_TRUE(TestWebApp::session_cookie(refused).empty());
    std::string body = refused.body;
    // The pages differ only in the e-mail typed back into the form.
    size_t at = body.find(email);
    ASSERT_NE(at, std::string::npos);
    body.erase(at, email.size());
    // The first pass stores the reference page and compares it with itself; the second and third
    // are held against it.
    if (first_body.empty()) first_body = body;
    EXPECT_EQ(body, first_body);
  }

  // An absent field is a malformed request (422), unlike wrong credentials (401).
  auto missing = app.send("POST", "/empresa/login", {{"email", "ana@example.com"}});
  EXPECT_EQ(missing.status, 422);

  auto login = app.send("POST", "/empresa/login", {{"email", "ana@example.com"}, {"password", "secreto 1"}});
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(TestWebApp::location(login), "/empresa");
  std::string cookie = TestWebApp::session_cookie(login);
  // Decoding with the application's own key shows that the cookie is a properly signed session,
  // not just a non-empty value.
  auto session = web::_decode_company_session(app.application().company_session.signing_key(), cookie);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->front(), (std::pair<std::string, std::string>{"empresa_id", "E1"}));

  auto again = app.send("GET", "/empresa/login", {}, cookie);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(TestWebApp::location(again), "/empresa");
  // A company session does not open the operator's pages: the request is sent back to the
  // workspace.
  auto operator_page = app.send("GET", "/jobs/3", {}, cookie);
  EXPECT_EQ(operator_page.status, 303);
  EXPECT_EQ(TestWebApp::location(operator_page), "/empresa");

  auto logout = app.send("POST", "/empresa/logout", {}, cookie);
  EXPECT_EQ(logout.status, 303);
  EXPECT_EQ(TestWebApp::location(logout), "/empresa/login");
  bool deleted = false;
  for (const auto& [name, value] : logout.headers) {
    // Both marks must be in the same header: an empty value at its very start and Max-Age=0, which
    // makes the browser drop the cookie.
    deleted = deleted || (name == "Set-Cookie" && value.find("ko_glants_company=;") == 0 &&
                          value.find("Max-Age=0") != std::string::npos);
  }
  EXPECT_TRUE(deleted);
}

TEST(CompanyLoginSqlite, LocalFileAnswers401WithTheCrmMessage) {
  testing::TestDatabase database(DbKind::sqlite);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  SearchJobService service(uow);
  // A blank password is refused before any query (which would find no CRM table).
  EXPECT_FALSE(service.authenticate_company_admin("ana@example.com", "   "));
  // A password that is not blank gets as far as the query, so the missing tables surface as their
  // own exception. The route below turns it into a 401 with its own message.
  EXPECT_THROW(service.authenticate_company_admin("ana@example.com", "x"), CrmTablesMissing);
  // Looking up names tolerates the missing tables and returns an empty map instead of throwing.
  EXPECT_TRUE(service.company_names_map({"E1"}).empty());

  TestWebApp app(database.engine());
  auto refused = app.send("POST", "/empresa/login", {{"email", "ana@example.com"}, {"password", "x"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("El acceso de empresas necesita la base de datos del CRM o el puente seguro."),
            std::string::npos);
}

}  // namespace
}  // namespace glants::services::jobs
