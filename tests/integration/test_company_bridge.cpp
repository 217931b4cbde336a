// The company workspace in bridge mode (client mode, no CRM database, an
// https:// bridge URL): the login over the fake CRM bridge, answered by the
// real web application in-process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/services/remote_bridge.h"
#include "app/util/crypto.h"
#include "app/web/company_session.h"
#include "tests/fakes/fake_bridge.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/test_db.h"

namespace glants::web {
namespace {

using nlohmann::ordered_json;
using testing::FakeBridge;
using testing::FakeBridgeMode;
using testing::TestWebApp;

const testing::TestSessionKey kSessionKey;

constexpr const char* kEmail = "admin@acme.com.ar";
constexpr const char* kPassword = "  clave con blancos ";
constexpr const char* kToken = "tok-crm-5e1d9";

class CompanyBridgeTest : public ::testing::Test {
 protected:
  // The settings are read once per process, so the bridge must exist before.
  static void SetUpTestSuite() {
    bridge_ = new FakeBridge();
    ::setenv("GLANTS_REMOTE_BRIDGE_URL", bridge_->url().c_str(), 1);
    ::setenv("GLANTS_CA_FILE", bridge_->ca_file().c_str(), 1);
    ::setenv("ENTERPRISE_CLIENT_MODE", "1", 1);
    ::unsetenv("DB_HOST");
  }
  static void TearDownTestSuite() {
    delete bridge_;
    bridge_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(_bridge_mode());
    bridge_->set_mode(FakeBridgeMode::normal);
    bridge_->clear_requests();
    bridge_->add_account(kEmail, kPassword, {{"empresa_id", 12}, {"company_name", "Acme SA"}, {"user_rango", 95}},
                         kToken);
    database_ = std::make_unique<testing::TestDatabase>(testing::DbKind::sqlite);
    database_->create_schema();
    app_ = std::make_unique<TestWebApp>(database_->engine());
    app_->client_mode = true;
  }

  Response login(const std::string& email, const std::string& password) {
    Response response = app_->send("POST", "/empresa/login", {{"email", email}, {"password", password}});
    answers_.push_back(response);
    return response;
  }
  // Nothing the app answered holds the token or the password in any form.
  void expect_no_secret_in_answers() {
    for (const auto& answer : answers_) {
      std::string everything = answer.body;
      for (const auto& [name, value] : answer.headers) everything += name + ": " + value + "\n";
      std::string cookie = TestWebApp::session_cookie(answer);
      if (auto body = util::crypto::base64url_decode(cookie.substr(0, cookie.find('.')))) everything += *body;
      EXPECT_EQ(everything.find(kToken), std::string::npos);
      EXPECT_EQ(everything.find(kPassword), std::string::npos);
    }
  }

  static inline FakeBridge* bridge_ = nullptr;
  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<TestWebApp> app_;
  std::vector<Response> answers_;
};

TEST_F(CompanyBridgeTest, LoginAsksTheCrmWithWhatWasTypedAndKeepsItsTokenSealed) {
  Response response = login(kEmail, kPassword);
  ASSERT_EQ(response.status, 303);
  EXPECT_EQ(TestWebApp::location(response), "/empresa");

  auto requests = bridge_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body["action"], "authenticate");
  EXPECT_EQ(requests[0].body["email"], kEmail);
  EXPECT_EQ(requests[0].body["password"], kPassword);  // neither trimmed nor lower-cased

  auto payload = _decode_company_session(TestWebApp::session_cookie(response));
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->size(), 4u);
  EXPECT_EQ((*payload)[0], (std::pair<std::string, std::string>{"empresa_id", "12"}));
  EXPECT_EQ((*payload)[1], (std::pair<std::string, std::string>{"company_name", "Acme SA"}));
  EXPECT_EQ((*payload)[2], (std::pair<std::string, std::string>{"user_rango", "95"}));
  EXPECT_EQ((*payload)[3].first, "bridge_token");
  EXPECT_TRUE(util::crypto::looks_sealed((*payload)[3].second));
  EXPECT_EQ(_bridge_token(CompanySession{*payload}), kToken);
  expect_no_secret_in_answers();
}

TEST_F(CompanyBridgeTest, RefusedOrFailedLoginsShowTheBridgeMessageWith401) {
  bridge_->add_account("sin-empresa@acme.com.ar", "clave", {{"company_name", "Sin id"}, {"empresa_id", 0}}, "tok-x");
  struct Case {
    std::string name;
    FakeBridgeMode mode;
    std::string email;
    std::string password;
    std::string expected;
  };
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
    EXPECT_TRUE(TestWebApp::session_cookie(response).empty());
  }
  expect_no_secret_in_answers();
}

}  // namespace
}  // namespace glants::web
