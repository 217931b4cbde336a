// The running program's company login and session on MariaDB with the CRM's
// tables: a refusal costs the same whether or not the e-mail belongs to an
// administrator; repeated failures are slowed down with a growing wait after
// which the right password works; a session token carries its issue time and
// dies after seven days; and a session whose user lost the admin rank or was
// deleted ends at its next check against the CRM.
#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/storage/unit_of_work.h"
#include "app/util/crypto.h"
#include "tests/support/app_under_test.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/test_db.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using testing::AppUnderTest;
using testing::DbKind;
using testing::HttpAnswer;

constexpr const char* kSessionKey = "clave-de-sesion-de-la-prueba";

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A token signed with the program's key, as a thief who copied one would hold it.
std::string signed_token(const nlohmann::ordered_json& payload) {
  std::string body = util::crypto::base64url_encode(payload.dump());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSessionKey, static_cast<int>(std::strlen(kSessionKey)),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return body + "." + hex;
}

// Ana's session as a local login issues it, with the given times.
std::string ana_token(long long issued_at, long long checked_at) {
  nlohmann::ordered_json payload = {{"empresa_id", "E1"},    {"company_name", "Panadería Ñandú"},
                                    {"user_id", "1"},        {"user_name", "Ana"},
                                    {"user_mail", "ana@example.com"}, {"user_rango", "95"}};
  payload["issued_at"] = std::to_string(issued_at);
  payload["checked_at"] = std::to_string(checked_at);
  return signed_token(payload);
}

class CompanyLoginGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hash_ = testing::htpasswd_hash("clave correcta"); }

  void SetUp() override {
    database_ = std::make_unique<testing::TestDatabase>(DbKind::mysql);
    GLANTS_REQUIRE_DATABASE(*database_);
    {
      storage::UnitOfWork uow(database_->engine());
      testing::create_crm_tables(uow);
      testing::add_crm_company(uow, "E1", "Panadería Ñandú");
      testing::add_crm_user(uow, 1, "ana@example.com", hash_, 95, "E1", "Ana");
      testing::add_crm_user(uow, 2, "beto@example.com", hash_, 10, "E1", "Beto");  // no admin
      uow.commit();
    }
    auto environment = database_->program_environment();
    environment["LOCAL_SESSION_SECRET"] = kSessionKey;
    environment["GLANTS_LOGIN_WAIT_SECONDS"] = "2";
    app_ = std::make_unique<AppUnderTest>(dir_.path() / "app", environment);
    ASSERT_TRUE(app_->start()) << app_->output();
  }

  HttpAnswer login(const std::string& email, const std::string& password) {
    return app_->post_form("/empresa/login", {{"email", email}, {"password", password}});
  }

  // The shortest of `times` timed refusals, in milliseconds.
  double refusal_ms(const std::string& email, int times) {
    double best = 1e9;
    for (int i = 0; i < times; ++i) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(login(email, "no es la clave").status, 401);
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  }

  HttpAnswer dashboard(const std::string& token) {
    return app_->get("/empresa", {{"Cookie", "ko_glants_company=" + token}});
  }

  void sql(const std::string& statement) {
    storage::UnitOfWork uow(database_->engine());
    uow.execute(statement);
    uow.commit();
  }

  static inline std::string hash_;
  testing::TempDir dir_;
  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<AppUnderTest> app_;
};

// The shortest of three checks of a password against the CRM's hash here, in
// milliseconds: what one bcrypt at the CRM's cost takes on this machine at least.
double bcrypt_ms(const std::string& hash) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    auto start = std::chrono::steady_clock::now();
    crypt_rn("no es la clave", hash.c_str(), &data, sizeof data);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

TEST_F(CompanyLoginGuardTest, EveryRefusalCostsAsMuchAsAWrongAdminPassword) {
  // A refusal without bcrypt takes about a millisecond; one bcrypt at cost 10, tens.
  // The machine may be busy, so each refusal is held against the least bcrypt costs here.
  const double bcrypt = bcrypt_ms(hash_);
  // Five refusals in all: the throttle lets them through.
  double admin = refusal_ms("ana@example.com", 1);
  double unknown = refusal_ms("nadie@example.com", 2);
  double not_admin = refusal_ms("beto@example.com", 2);
  EXPECT_GT(admin, bcrypt * 0.5) << "admin " << admin << " ms, bcrypt " << bcrypt << " ms";
  EXPECT_GT(unknown, bcrypt * 0.5) << "unknown " << unknown << " ms, bcrypt " << bcrypt << " ms";
  EXPECT_GT(not_admin, bcrypt * 0.5) << "not admin " << not_admin << " ms, bcrypt " << bcrypt << " ms";
}

TEST_F(CompanyLoginGuardTest, RepeatedFailuresWaitLongerEachTimeAndTheRightPasswordWorksAfterTheWait) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("ana@example.com", "intento " + std::to_string(i)).status, 401) << i;
  // Even the right password is refused while the wait lasts, in Spanish.
  HttpAnswer refused = login("ana@example.com", "clave correcta");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("Demasiados intentos fallidos. Espere 2 segundos"), std::string::npos)
      << refused.body.substr(0, 400);
  EXPECT_EQ(refused.header("Retry-After"), "2");
  // The same client may not try another e-mail meanwhile either.
  EXPECT_EQ(login("otro@example.com", "x").status, 429);

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // One more failure after the wait doubles it.
  EXPECT_EQ(login("ana@example.com", "otro intento").status, 401);
  HttpAnswer longer = login("ana@example.com", "clave correcta");
  EXPECT_EQ(longer.status, 429);
  EXPECT_EQ(longer.header("Retry-After"), "4");

  std::this_thread::sleep_for(std::chrono::milliseconds(4100));
  HttpAnswer accepted = login("ana@example.com", "clave correcta");
  EXPECT_EQ(accepted.status, 303);
  EXPECT_EQ(accepted.location, "/empresa");
  // A success clears the record: the next mistake is an ordinary refusal.
  EXPECT_EQ(login("ana@example.com", "mal").status, 401);
}

TEST_F(CompanyLoginGuardTest, TheTokenCarriesItsIssueTimeAndDiesAfterSevenDays) {
  HttpAnswer accepted = login("ana@example.com", "clave correcta");
  ASSERT_EQ(accepted.status, 303);
  std::string cookie = accepted.header("Set-Cookie");
  std::string token = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  auto body = util::crypto::base64url_decode(token.substr(0, token.rfind('.')));
  ASSERT_TRUE(body);
  auto payload = nlohmann::ordered_json::parse(*body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  const std::vector<std::string> expected = {"empresa_id", "company_name", "user_id",   "user_name",
                                             "user_mail",  "user_rango",   "issued_at", "checked_at"};
  EXPECT_EQ(keys, expected);
  EXPECT_LE(std::abs(std::stoll(payload["issued_at"].get<std::string>()) - unix_now()), 5);
  EXPECT_EQ(dashboard(token).status, 200);

  long long now = unix_now();
  EXPECT_EQ(dashboard(ana_token(now - 6 * 86400, now)).status, 200);
  HttpAnswer stale = dashboard(ana_token(now - 7 * 86400 - 60, now));
  EXPECT_EQ(stale.status, 303);
  EXPECT_EQ(stale.location, "/empresa/login");
  // A token without its issue time, as every token was before, is no session either.
  nlohmann::ordered_json timeless = {{"empresa_id", "E1"}, {"user_id", "1"}, {"user_rango", "95"}};
  EXPECT_EQ(dashboard(signed_token(timeless)).location, "/empresa/login");
}

TEST_F(CompanyLoginGuardTest, ASessionWhoseUserLostTheRankOrWasDeletedEndsAtItsNextCheck) {
  long long now = unix_now();
  // Checked six minutes ago and still an administrator: the session goes on, its cookie renewed.
  HttpAnswer renewed = dashboard(ana_token(now - 3600, now - 360));
  EXPECT_EQ(renewed.status, 200);
  std::string cookie = renewed.header("Set-Cookie");
  EXPECT_EQ(cookie.rfind("ko_glants_company=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("Max-Age=604800"), std::string::npos) << cookie;

  sql("UPDATE usuarios SET rango = 50 WHERE id = 1");
  // Checked a minute ago: the CRM is not asked again yet.
  EXPECT_EQ(dashboard(ana_token(now - 3600, now - 60)).status, 200);
  // Due for its check: the session ends and its cookie is deleted.
  HttpAnswer demoted = dashboard(ana_token(now - 3600, now - 360));
  EXPECT_EQ(demoted.status, 303);
  EXPECT_EQ(demoted.location, "/empresa/login");
  EXPECT_NE(demoted.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  auto api = app_->get("/api/empresa/status", {{"Cookie", "ko_glants_company=" + ana_token(now - 3600, now - 360)}});
  EXPECT_EQ(api.status, 401);

  sql("UPDATE usuarios SET rango = 95 WHERE id = 1");
  EXPECT_EQ(dashboard(ana_token(now - 3600, now - 360)).status, 200);
  sql("DELETE FROM usuarios WHERE id = 1");
  EXPECT_EQ(dashboard(ana_token(now - 3600, now - 360)).location, "/empresa/login");
}

}  // namespace
}  // namespace glants
