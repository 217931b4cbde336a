// The running program's company login against guessing, on MariaDB with the
// CRM's tables: a refusal costs the same whether or not the e-mail belongs to
// an administrator, and repeated failures are slowed down with a growing wait
// after which the right password works.
#include <crypt.h>
#include <gtest/gtest.h>

#include <cstring>

#include <chrono>
#include <thread>

#include "app/storage/unit_of_work.h"
#include "tests/support/app_under_test.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/test_db.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using testing::AppUnderTest;
using testing::DbKind;
using testing::HttpAnswer;

class CompanyLoginGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hash_ = testing::htpasswd_hash("clave correcta"); }

  void SetUp() override {
    database_ = std::make_unique<testing::TestDatabase>(DbKind::mysql);
    GLANTS_REQUIRE_DATABASE(*database_);
    {
      db::UnitOfWork uow(database_->engine());
      testing::create_crm_tables(uow);
      testing::add_crm_company(uow, "E1", "Panadería Ñandú");
      testing::add_crm_user(uow, 1, "ana@example.com", hash_, 95, "E1", "Ana");
      testing::add_crm_user(uow, 2, "beto@example.com", hash_, 10, "E1", "Beto");  // no admin
      uow.commit();
    }
    auto environment = database_->program_environment();
    environment["LOCAL_SESSION_SECRET"] = "clave-de-sesion-de-la-prueba";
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

}  // namespace
}  // namespace glants
