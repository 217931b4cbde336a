// The company session token, its cookie, the scope guard in both modes, the
// bridge login's session and the bcrypt verifier (no database).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/services/jobs/service.h"
#include "app/web/company_session.h"
#include "app/web/company_session_internal.h"
#include "tests/support/test_env.h"
#include "app/services/jobs/php_password.h"

namespace glants::web {
namespace {

// The one key of these tests: the settings receive it through the environment, sign() uses it
// directly, and the codec calls take it as an argument. Tokens from these three sources must
// verify against each other.
constexpr const char* kSecret = "clave-de-prueba";

// The settings are read once per process, and the test tables below already
// make tokens while the program starts: the key is set before all of them.
struct SecretEnvironment {
  // Members are initialised before the constructor body runs, so dir already exists when its path
  // is put into the environment. The last argument of setenv replaces a value inherited from the
  // shell.
  SecretEnvironment() {
    ::setenv("LOCAL_SESSION_SECRET", kSecret, 1);
    ::setenv("GLANTS_BASE_DIR", dir.path().c_str(), 1);
  }
  // Held as a member so that the folder lasts as long as kEnvironment, which is until the program
  // ends.
  testing::TempDir dir;
};
// Objects at namespace scope in one source file are initialised in the order of their definitions,
// so this one has to stay above whatever reads the settings.
const SecretEnvironment kEnvironment;

// What the application hands the session: the process settings (their key is
// kSecret), no engine (no token here is of a local login).
CompanySessionSetup setup(bool client_mode = false) {
  // Changes a local setup, so a test that asks for client mode does not alter the settings the
  // other tests see.
  CompanySessionSetup made = company_session_setup(config::get_settings(), nullptr);
  made.client_mode = client_mode;
  return made;
}

// HMAC-SHA256 of the encoded body, not of the JSON inside it, as 64 lower-case hex digits. It
// calls OpenSSL directly, so a mistake in the codec's own signing cannot cancel itself out in the
// comparison.
std::string sign(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret, static_cast<int>(std::strlen(kSecret)),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  std::string hex;
  // Two hex digits and the terminating NUL that snprintf writes.
  char buffer[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", digest[i]);
    hex += buffer;
  }
  return hex;
}

// Base64url without padding of raw bytes, written independently of the codec.
std::string body_of(const std::string& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL,
  // hence the + 1. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8, the length without the
  // NUL, and dropping the two '=' leaves 6 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 static_cast<int>(bytes.size()))));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Standard Base64 and the URL alphabet differ in these two characters.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Gives any text a matching signature, even text that is no JSON, so that tests can get past the
// signature to what is checked behind it.
std::string signed_token(const std::string& json) {
  std::string body = body_of(json);
  return body + "." + sign(body);
}

const SessionPayload kPayload = {{"empresa_id", "E-77"},  {"company_name", "Panadería Ñandú"}, {"user_id", "5"},
                                 {"user_name", "José"},   {"user_mail", "ana@x.com"},         {"user_rango", "90"}};

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compares the token with one put together by hand, then decodes it. The two stamps are 10 seconds
// apart so that mixing them up would show. They travel as text after the payload's own keys and
// come back as numbers, outside the payload.
TEST(CompanySessionCodec, TokenIsCompactUtf8JsonInPayloadOrderSignedInLowerHex) {
  const long long now = unix_now();
  std::string token = _encode_company_session(kSecret, kPayload, now, now - 10);
  std::string expected_json =
      R"({"empresa_id":"E-77","company_name":"Panadería Ñandú","user_id":"5","user_name":"José",)"
      R"("user_mail":"ana@x.com","user_rango":"90","issued_at":")" +
      std::to_string(now) + R"(","checked_at":")" + std::to_string(now - 10) + R"("})";
  EXPECT_EQ(token, signed_token(expected_json));
  EXPECT_EQ(token.find('='), std::string::npos);
  auto decoded = _decode_company_session_token(kSecret, token);
  // Stops before decoded is dereferenced when the token was refused.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->payload, kPayload);
  EXPECT_EQ(decoded->issued_at, now);
  EXPECT_EQ(decoded->checked_at, now - 10);
}

// The first token has 60 seconds left, enough margin for a slow run; the second is one second too
// old. Age is counted from the issue time, so a recent checked_at does not prolong a token, and an
// issue time an hour ahead is refused as well.
TEST(CompanySessionCodec, ATokenLivesAsLongAsItsCookie) {
  const long long now = unix_now();
  EXPECT_TRUE(_decode_company_session(kSecret, _encode_company_session(kSecret, kPayload, now - kCompanyCookieMaxAge + 60, now)));
  EXPECT_FALSE(_decode_company_session(kSecret, _encode_company_session(kSecret, kPayload, now - kCompanyCookieMaxAge - 1, now)));
  EXPECT_FALSE(_decode_company_session(kSecret, _encode_company_session(kSecret, kPayload, now + 3600, now)));  // stamped ahead
  EXPECT_FALSE(_decode_company_session(kSecret, signed_token(R"({"empresa_id":"E-77"})")));          // no issue time
}

// The token is a std::string and not a C string because the table computes most of its values.
struct RejectedToken {
  const char* label;
  std::string token;
};

class RejectedTokens : public ::testing::TestWithParam<RejectedToken> {};

// Decoding has to answer with no session for bad input; an exception would fail the case too.
TEST_P(RejectedTokens, AreNoSession) { EXPECT_FALSE(_decode_company_session(kSecret, GetParam().token)) << GetParam().label; }

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Joins a new body to the signature of another one. The substr starts at the last dot, so the
// separator comes along and the token keeps its usual shape.
std::string tampered() {
  std::string token = _encode_company_session(kSecret, kPayload);
  std::string forged = body_of(R"({"empresa_id":"E-99","company_name":"Otra"})");
  return forged + token.substr(token.rfind('.'));
}

// Entries made with signed_token have a matching signature and differ in their content. The others
// start from a genuine token, or from no token at all, and break its text.
INSTANTIATE_TEST_SUITE_P(
    Codec, RejectedTokens,
    ::testing::Values(
        RejectedToken{"empty", ""}, RejectedToken{"no dot", "abcdef"},
        RejectedToken{"signed without empresa_id", signed_token(R"({"company_name":"X"})")},
        RejectedToken{"signed with empty empresa_id", signed_token(R"({"empresa_id":""})")},
        RejectedToken{"signed with null empresa_id", signed_token(R"({"empresa_id":null})")},
        RejectedToken{"signed with zero empresa_id", signed_token(R"({"empresa_id":0})")},
        RejectedToken{"signed with false empresa_id", signed_token(R"({"empresa_id":false})")},
        RejectedToken{"signed list", signed_token(R"(["empresa_id"])")},
        RejectedToken{"signed non-JSON", signed_token("empresa_id=1")},
        RejectedToken{"signed invalid UTF-8", signed_token("{\"empresa_id\":\"\xff\"}")},
        RejectedToken{"upper-case signature",
                      [] {
                        std::string token = _encode_company_session(kSecret, kPayload);
                        // Raises just the hex digits after the dot and leaves the body alone. The
                        // digits still stand for the same bytes, so the case shows that the
                        // signature is compared as text.
                        size_t dot = token.rfind('.');
                        return token.substr(0, dot + 1) + upper(token.substr(dot + 1));
                      }()},
        RejectedToken{"non-ASCII body", "ñ" + _encode_company_session(kSecret, kPayload)},
        RejectedToken{"non-ASCII signature", _encode_company_session(kSecret, kPayload) + "é"},
        RejectedToken{"tampered body", tampered()},
        RejectedToken{"truncated signature", _encode_company_session(kSecret, kPayload).substr(0, 40)}));

// Payload values become text whatever their JSON type: 12 gives "12", true gives "true" and null
// gives an empty text. The current issued_at is needed for the token to be accepted, and it does
// not appear among the decoded values.
TEST(CompanySessionCodec, SplitsAtTheLastDotAndTurnsValuesIntoText) {
  auto decoded = _decode_company_session(kSecret, signed_token(R"({"empresa_id":12,"activo":true,"nota":"a.b","x":null,)"
                                                      R"("issued_at":")" + std::to_string(unix_now()) + R"("})"));
  ASSERT_TRUE(decoded);
  SessionPayload expected = {{"empresa_id", "12"}, {"activo", "true"}, {"nota", "a.b"}, {"x", ""}};
  EXPECT_EQ(*decoded, expected);
}

// Checks the fixed start and end of the header, then decodes what stands between them, since the
// token itself changes with the time of the run.
TEST(CompanySessionCookie, SetAndClearCarryTheAttributes) {
  Response login;
  set_company_session(login, kPayload, setup());
  ASSERT_EQ(login.headers.size(), 1u);
  EXPECT_EQ(login.headers[0].first, "Set-Cookie");
  const std::string& cookie = login.headers[0].second;
  const std::string attributes = "; HttpOnly; Max-Age=604800; Path=/; SameSite=Lax";
  ASSERT_EQ(cookie.rfind("ko_glants_company=", 0), 0u);
  // Without this the subtractions below could wrap around, because sizes are unsigned.
  ASSERT_GT(cookie.size(), attributes.size());
  EXPECT_EQ(cookie.substr(cookie.size() - attributes.size()), attributes);
  // 18 is the length of "ko_glants_company=".
  std::string token = cookie.substr(18, cookie.size() - 18 - attributes.size());
  EXPECT_EQ(_decode_company_session(kSecret, token), std::optional<SessionPayload>(kPayload));
  Response logout;
  clear_company_session(logout);
  // A browser deletes a cookie when it receives one of the same name and path with Max-Age=0, so
  // the path has to match the one used at login.
  EXPECT_EQ(logout.headers[0].second, "ko_glants_company=; HttpOnly; Max-Age=0; Path=/; SameSite=Lax");
}

// One request goes through three states: no cookie, an unreadable cookie and a genuine one. The
// first two give no session, and require_company_session turns the lack of a session into an
// HttpException.
TEST(CompanySessionCookie, RequestSessionComesFromTheCookie) {
  Request request;
  EXPECT_FALSE(company_session(request, setup()));
  EXPECT_THROW(require_company_session(request, setup()), HttpException);
  request.cookies[kCompanyCookie] = "garbage\xc3\xb1";
  EXPECT_FALSE(company_session(request, setup()));
  request.cookies[kCompanyCookie] = _encode_company_session(kSecret, kPayload);
  auto session = require_company_session(request, setup());
  EXPECT_EQ(session->empresa_id(), "E-77");
  EXPECT_EQ(session->value("company_name"), "Panadería Ñandú");
}

// The location is compared just for redirects; the cases that pass or answer 403 leave it empty.
struct GuardCase {
  bool client_mode;
  bool session;
  const char* path;
  int status;  // 0: passes
  const char* location;
};

class ScopeGuard : public ::testing::TestWithParam<GuardCase> {};

// An answer from the guard ends the request, and no answer lets it go on. A refused API path gets
// status 403 with a JSON error, a refused page gets a 303 with a Location and no body.
TEST_P(ScopeGuard, DecidesAsItsTableSays) {
  const GuardCase& c = GetParam();
  Request request;
  request.method = "GET";
  request.path = c.path;
  if (c.session) request.cookies[kCompanyCookie] = _encode_company_session(kSecret, kPayload);
  else request.cookies[kCompanyCookie] = "sin.firma";  // an invalid cookie counts as none
  auto answer = company_session_scope_guard(request, setup(c.client_mode));
  if (c.status == 0) {
    EXPECT_FALSE(answer) << c.path;
    // The guard also stores the session in the request it lets through, so that is checked along
    // with the decision.
    EXPECT_EQ(static_cast<bool>(request.company_session), c.session);
    return;
  }
  ASSERT_TRUE(answer) << c.path;
  EXPECT_EQ(answer->status, c.status);
  if (c.status == 403) {
    EXPECT_EQ(nlohmann::json::parse(answer->body), nlohmann::json({{"ok", false}, {"error", "empresa_scope_forbidden"}}));
  } else {
    // The next line reads the first header, so the case has to stop if there is none.
    ASSERT_EQ(answer->headers.size(), 1u);
    EXPECT_EQ(answer->headers[0].second, c.location);
    EXPECT_TRUE(answer->body.empty());
  }
}

// Without client mode, it is the session that narrows access: a visitor without one passes, a
// company user stays within the company paths. With client mode on, a visitor without a session is
// held back too. The target of a redirect depends on the session: "/" leads to /empresa with one
// and to /empresa/login without.
INSTANTIATE_TEST_SUITE_P(
    BothModes, ScopeGuard,
    ::testing::Values(
        // client mode off, no session: everything passes
        GuardCase{false, false, "/", 0, ""}, GuardCase{false, false, "/jobs/3", 0, ""},
        GuardCase{false, false, "/api/jobs/1/live", 0, ""}, GuardCase{false, false, "/empresa", 0, ""},
        // client mode off, session: only the company scope
        GuardCase{false, true, "/empresa/jobs/4", 0, ""}, GuardCase{false, true, "/api/empresa/status", 0, ""},
        GuardCase{false, true, "/static/css/app.css", 0, ""}, GuardCase{false, true, "/favicon.ico", 0, ""},
        GuardCase{false, true, "/jobs/3", 303, "/empresa"}, GuardCase{false, true, "/scheduled", 303, "/empresa"},
        GuardCase{false, true, "/api/jobs/1/live", 403, ""},
        // client mode on, no session
        GuardCase{true, false, "/empresa/login", 0, ""}, GuardCase{true, false, "/api/empresa/status", 0, ""},
        GuardCase{true, false, "/empresas", 0, ""}, GuardCase{true, false, "/static2", 0, ""},
        GuardCase{true, false, "/", 303, "/empresa/login"}, GuardCase{true, false, "/leads", 303, "/empresa/login"},
        GuardCase{true, false, "/api/jobs/1/live", 403, ""}, GuardCase{true, false, "/api/scheduled/status", 403, ""},
        // client mode on, session
        GuardCase{true, true, "/empresa", 0, ""}, GuardCase{true, true, "/", 303, "/empresa"},
        GuardCase{true, true, "/api/leads/3/review", 403, ""}));

// The company's keys keep their order and become text, 12 as "12" and 90.5 as "90.5", and
// bridge_token is added at the end. A reply without a token still yields a session, with an empty
// bridge_token.
TEST(BridgeLoginSession, CompanyKeysInOrderAsTextThenTheToken) {
  auto reply = nlohmann::ordered_json::parse(
      R"({"ok":true,"company":{"nombre":"Acme","empresa_id":12,"rango":90.5},"token":"tok-1"})");
  auto session = bridge_login_session(reply);
  ASSERT_TRUE(session);
  SessionPayload expected = {{"nombre", "Acme"}, {"empresa_id", "12"}, {"rango", "90.5"}, {"bridge_token", "tok-1"}};
  EXPECT_EQ(*session, expected);
  auto without_token = bridge_login_session(nlohmann::ordered_json::parse(R"({"company":{"empresa_id":"A"}})"));
  // back() on an absent session would be undefined behaviour, so the test stops here first.
  ASSERT_TRUE(without_token);
  EXPECT_EQ(without_token->back(), (std::pair<std::string, std::string>{"bridge_token", ""}));
  // Covers a reply without a company, a company that is not an object, and an empresa_id that is
  // 0, empty or absent.
  for (const char* bad : {R"({"ok":true})", R"({"company":"A"})", R"({"company":{"empresa_id":0}})",
                          R"({"company":{"empresa_id":""}})", R"({"company":{"nombre":"x"}})"}) {
    EXPECT_FALSE(bridge_login_session(nlohmann::ordered_json::parse(bad))) << bad;
  }
}

// Here valid is the expected answer: a malformed hash has to give false in the same way as a wrong
// password.
struct PasswordCase {
  const char* label;
  std::string password;
  std::string hash;
  bool valid;
};

class PhpPassword : public ::testing::TestWithParam<PasswordCase> {};

// The prefixes $2a$, $2b$ and $2y$ are accepted, and blanks or a line break around the stored hash
// are ignored. The wrong-password case checks "U*U*" against the hash of "U*U", so its hash is
// well formed and the password alone decides.
TEST_P(PhpPassword, VerifiesStandardVectors) {
  EXPECT_EQ(services::jobs::verify_php_password(GetParam().password, GetParam().hash), GetParam().valid)
      << GetParam().label;
}

// Exactly 72 characters (10 + 26 + 26 + 10), the most that bcrypt reads of a password. Text added
// after them leaves the hash the same, while taking the last one away changes it, so the length of
// this constant must not change.
const std::string kLong72 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The published bcrypt vectors (crypt_blowfish / OpenBSD).
INSTANTIATE_TEST_SUITE_P(
    Bcrypt, PhpPassword,
    ::testing::Values(
        PasswordCase{"U*U", "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", true},
        PasswordCase{"U*U*", "U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", true},
        PasswordCase{"U*U*U", "U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", true},
        PasswordCase{"wrong password", "U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", false},
        PasswordCase{"$2y$ as PHP writes it", "\xa3", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", true},
        PasswordCase{"$2b$ same hash", "\xa3", "$2b$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", true},
        PasswordCase{"blanks around the stored hash", "U*U",
                     "  $2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW\n", true},
        PasswordCase{"longer than 72 bytes: the rest is ignored", kLong72 + "chars after 72 are ignored",
                     "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", true},
        PasswordCase{"exactly the first 72 bytes", kLong72,
                     "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", true},
        PasswordCase{"71 bytes differ", kLong72.substr(0, 71),
                     "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", false},
        PasswordCase{"empty password", "", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", false},
        PasswordCase{"empty hash", "U*U", "", false},
        PasswordCase{"truncated hash", "U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9km", false},
        PasswordCase{"bad cost", "U*U", "$2a$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", false},
        PasswordCase{"DES hash is no CRM password", "test", "aaqPiZY5xR5l.", false},
        PasswordCase{"plain text is no hash", "U*U", "U*U", false}));

}  // namespace
}  // namespace glants::web
