// The running program against hostile requests, over a raw socket so every
// byte of the request line and headers is the test's own: foreign Host
// values (DNS rebinding), cross-site posts, /static traversal in every
// spelling, SQL metacharacters in form fields and in what the sources send,
// tampered company session cookies, and secrets that must never reach a log,
// a page or a JSON answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/storage/engine.h"
#include "app/storage/unit_of_work.h"
#include "app/storage/value.h"
#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/app_under_test.h"
#include "tests/support/test_db.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using testing::AppUnderTest;
using testing::DbKind;

// A status of 0 means that no HTTP status line was received, for instance after a failed
// connection or a timeout with no data. No server sends it, so it cannot be taken for a real
// answer.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends `request` as written and reads the answer until the server closes.
RawAnswer send_raw(int port, const std::string& request) {
  RawAnswer answer;
  // The connection always goes to the IPv4 loopback address, whatever the Host header in the
  // request says. That lets a test name any host and still reach the program.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each wait for data to 10 s. If the server keeps the connection open, recv then returns
  // -1 and the loop below ends with what has arrived, instead of hanging the test.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return answer;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  char buffer[8192];
  // Reads until the peer closes (0) or an error or timeout occurs (-1). Requests therefore ask for
  // "Connection: close"; on a connection kept alive each answer would cost the full timeout.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  // Without a blank line the whole text goes to head and body stays empty. Otherwise the 4 skipped
  // characters are the blank line itself, so neither part contains it.
  auto split = text.find("\r\n\r\n");
  answer.head = text.substr(0, split);
  answer.body = split == std::string::npos ? "" : text.substr(split + 4);
  // In "HTTP/1.1 200 OK" the first nine characters are the version and a space, so the number
  // starts at index 9 and atoi stops at the next space. The size check makes sure that three
  // digits can be there.
  if (text.rfind("HTTP/1.", 0) == 0 && text.size() > 12) answer.status = std::atoi(text.c_str() + 9);
  return answer;
}

// Target and host go in exactly as given, with no escaping or path clean-up, which an ordinary
// HTTP client might do. An empty host still produces a Host header, just without a value.
std::string get_request(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

class SecurityTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // program that did not start.
  void SetUp() override { ASSERT_TRUE(app_.start()) << app_.output(); }
  std::string own_host() const { return "127.0.0.1:" + std::to_string(app_.port()); }

  // The test knows the key the program signs with, so it can issue valid company cookies itself
  // and then alter them.
  static constexpr const char* kSessionSecret = "clave-de-sesion-de-la-prueba";
  testing::TempDir dir_;
  // Must stay below dir_: members are built in order of declaration and this one uses the folder's
  // path. Destruction runs the other way, so the program object goes before its folder.
  AppUnderTest app_{dir_.path() / "app", {{"LOCAL_SESSION_SECRET", kSessionSecret}}};
};

std::string base64url(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a closing NUL, hence the
  // extra 1. For 5 bytes that is 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 9 becomes 8 in the example. The
  // padding removed further down then leaves 7 characters.
  out.resize(static_cast<size_t>(length));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A session token as the program issues it: Base64url body "." HMAC-SHA256 in hex.
std::string signed_token(const std::string& payload_json, const std::string& key) {
  // The signature covers the encoded text, not the JSON, so a change to a single character of the
  // body already makes it wrong.
  const std::string body = base64url(payload_json);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), digest, &length);
  std::string hex;
  // SHA-256 gives 32 bytes and so 64 hex digits. "%02x" keeps a leading zero (10 becomes "0a") and
  // writes lower case, which matters because the program refuses the same signature in upper case.
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return body + "." + hex;
}

TEST_F(SecurityTest, OnlyRequestsForThisServerAreAnswered) {
  const std::string port = std::to_string(app_.port());
  // Host names are compared without regard to case, and the port may be left out. The refused rows
  // include near misses: names that merely begin with an allowed one, a neighbouring loopback
  // address, and a port with a 1 put in front, so that 8080 becomes 18080.
  struct Case {
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LOCALHOST:" + port, true},
      {"[::1]:" + port, true},
      {"127.0.0.1", true},
      {"evil.example", false},
      {"evil.example:" + port, false},
      {"127.0.0.1.evil.example:" + port, false},
      {"localhost.evil.example:" + port, false},
      {"127.0.0.2:" + port, false},
      {"127.0.0.1:1" + port, false},
      {"127.0.0.1:" + port + "@evil.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    RawAnswer answer = send_raw(app_.port(), get_request("/empresa/login", c.host));
    if (c.allowed) {
      EXPECT_EQ(answer.status, 200) << c.host;
    } else {
      EXPECT_EQ(answer.status, 403) << c.host;
      // Comparing the whole body shows that the host check refused the request, and not some other
      // rule that also answers 403.
      EXPECT_EQ(answer.body, R"({"detail":"Host no permitido"})") << c.host;
    }
  }
  // A request without any Host header names no server.
  EXPECT_EQ(send_raw(app_.port(), "GET /empresa/login HTTP/1.0\r\n\r\n").status, 403);
}

TEST_F(SecurityTest, CrossSitePostsAreRefusedAndCreateNothing) {
  const std::string port = std::to_string(app_.port());
  // The same form is accepted at the end of the test with the program's own origin, so the
  // refusals before it can come only from the header that differs.
  const std::string form = "name=Barrido+ajeno&city=Rosario&keywords_raw=pan";
  // The extra header text must bring its own line ends, because it is inserted between two
  // complete header lines. Content-Length is taken from the form, so editing the form needs no
  // other change.
  auto post = [&](const std::string& extra_header) {
    return send_raw(app_.port(), "POST /jobs HTTP/1.1\r\nHost: " + own_host() + "\r\n" + extra_header +
                                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                     std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
  };
  // An origin is scheme, host and port together: https on the right host and port is still
  // foreign, and so is the right address with more text after the port. The Referer rows show that
  // it is checked when no Origin is sent.
  const std::string foreign[] = {
      "Origin: http://evil.example\r\n",
      "Origin: null\r\n",
      "Origin: http://127.0.0.1:1" + port + "\r\n",
      "Origin: https://127.0.0.1:" + port + "\r\n",
      "Origin: http://127.0.0.1:" + port + ".evil.example\r\n",
      "Origin: http://127.0.0.1:" + port + "@evil.example\r\n",
      "Origin: http://localhost.evil.example:" + port + "\r\n",
      "Referer: http://evil.example/formulario\r\n",
      "Referer: http://127.0.0.1.evil.example:" + port + "/\r\n",
      // A foreign Origin wins over a same-site Referer.
      "Origin: http://evil.example\r\nReferer: http://127.0.0.1:" + port + "/\r\n",
  };
  for (const auto& header : foreign) {
    RawAnswer answer = post(header);
    EXPECT_EQ(answer.status, 403) << header;
    EXPECT_EQ(answer.body, R"({"detail":"Origen no permitido"})") << header;
  }
  // The program has just started in its own folder, so the first job stored would get id 1.
  // Finding nothing there means that none of the posts above was stored.
  EXPECT_EQ(app_.get("/jobs/1").status, 404) << "a refused post created a job";

  // The control case: the program's own origin passes and the job gets id 1, so the refused posts
  // did not use up an id either.
  RawAnswer own = post("Origin: http://127.0.0.1:" + port + "\r\n");
  EXPECT_EQ(own.status, 303);
  EXPECT_NE(own.head.find("Location: /jobs/1"), std::string::npos) << own.head;
}

TEST_F(SecurityTest, StaticFilesNeverLeaveTheStaticFolder) {
  // Shows first that static files are served at all. Otherwise a program that answered every
  // /static request with an error would pass the whole list below.
  RawAnswer own = send_raw(app_.port(), get_request("/static/css/app.css", own_host()));
  ASSERT_EQ(own.status, 200);
  // Files outside app/static that a traversal could reach.
  const char* targets[] = {
      "/static/../../CMakeLists.txt",
      "/static/css/../../../CMakeLists.txt",
      "/static/%2e%2e/%2e%2e/CMakeLists.txt",
      "/static/%2E%2E/%2E%2E/CMakeLists.txt",
      "/static/..%2f..%2fCMakeLists.txt",
      "/static/..%2F..%2Ftemplates%2Fhome.html",
      "/static/..%5c..%5cCMakeLists.txt",
      "/static/css/..\\..\\..\\CMakeLists.txt",
      "/static/%2e%2e%5c%2e%2e%5cCMakeLists.txt",
      "/static/%252e%252e/%252e%252e/CMakeLists.txt",
      "/static/./../templates/home.html",
      "/static/..;/..;/CMakeLists.txt",
      "/static//etc/passwd",
      "/static/%2fetc%2fpasswd",
      "/static/css/app.css%00../../../CMakeLists.txt",
      "/static/css/%00/../../../CMakeLists.txt",
      "/static/%c0%ae%c0%ae/%c0%ae%c0%ae/CMakeLists.txt",
      "/static/vendor/../../../../../../../../etc/passwd",
  };
  // The spellings differ in when the dots and slashes appear: "%2e%2e" is ".." after one decoding,
  // while "%252e" becomes "%2e" first and "." only if it is decoded a second time. A new spelling
  // can simply be added to the list.
  for (const char* target : targets) {
    RawAnswer answer = send_raw(app_.port(), get_request(target, own_host()));
    EXPECT_NE(answer.status, 200) << target;
    // The three markers identify content that must not come out whatever the status is: the build
    // file, the system's password file, and a template sent without being rendered.
    EXPECT_EQ(answer.body.find("cmake_minimum_required"), std::string::npos) << target;
    EXPECT_EQ(answer.body.find("root:x:0:0"), std::string::npos) << target;
    EXPECT_EQ(answer.body.find("{{"), std::string::npos) << target;
  }
}

TEST_F(SecurityTest, TamperedTruncatedAndForeignSessionCookiesAreNoSession) {
  // With a company session the operator home sends the browser to the company
  // workspace; without one it is served.
  auto home_with = [&](const std::string& cookie) {
    return send_raw(app_.port(), "GET / HTTP/1.1\r\nHost: " + own_host() + "\r\nCookie: ko_glants_company=" + cookie +
                                     "\r\nConnection: close\r\n\r\n");
  };
  // Both times in the payload are the current one, so the age of a cookie cannot be the reason why
  // one of the cases below is refused. They are written as text in seconds, like the company id.
  const std::string issued = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string payload =
      R"({"empresa_id":"17","nombre":"Panaderia Sol","issued_at":")" + issued + R"(","checked_at":")" + issued + R"("})";
  const std::string valid = signed_token(payload, kSessionSecret);
  RawAnswer session = home_with(valid);
  // This has to hold before the altered cookies mean anything: if the program did not accept the
  // unaltered token, every case below would count as refused for the wrong reason.
  ASSERT_EQ(session.status, 303) << "the test's token is not the program's format";
  EXPECT_NE(session.head.find("Location: /empresa"), std::string::npos) << session.head;

  // The Base64url alphabet has no dot, so the first one is always the separator between body and
  // signature.
  const std::string body = valid.substr(0, valid.find('.'));
  std::string flipped_signature = valid;
  // Picks a digit that is certain to differ: "0" becomes "1", and anything else becomes "0". The
  // body below is changed in the same way while it keeps its old signature.
  flipped_signature.back() = flipped_signature.back() == '0' ? '1' : '0';
  std::string changed_body = valid;
  changed_body[2] = changed_body[2] == 'A' ? 'B' : 'A';
  std::string upper_signature = valid;
  // Starts one past the dot, so the body stays as it was and only the hex digits change case.
  for (size_t i = body.size() + 1; i < upper_signature.size(); ++i) {
    upper_signature[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_signature[i])));
  }
  // Most cases break the signature or the shape of the token. Three are signed correctly with the
  // right key but carry no company id, an empty one, or no JSON at all, so a good signature alone
  // must not be enough.
  const std::string cases[] = {
      flipped_signature,
      changed_body,
      valid.substr(0, valid.size() - 1),
      body,
      body + ".",
      valid.substr(valid.find('.')),
      signed_token(payload, "otra-instalacion"),
      signed_token(R"({"nombre":"Sin empresa"})", kSessionSecret),
      signed_token(R"({"empresa_id":""})", kSessionSecret),
      signed_token("no es JSON", kSessionSecret),
      upper_signature,
      valid + "." + valid.substr(valid.find('.') + 1),
      "",
  };
  for (const auto& cookie : cases) {
    RawAnswer answer = home_with(cookie);
    EXPECT_EQ(answer.status, 200) << cookie;
  }
}

// ---- SQL metacharacters ----------------------------------------------------------

class SqlTextTest : public ::testing::TestWithParam<DbKind> {};

// Sends text full of quotes, comment marks and wildcards along both ways into the database, the
// job form and the directory's listings. It then reads the rows back and expects every character
// unchanged, on both database kinds.
TEST_P(SqlTextTest, MetacharactersInFormsAndListingsAreStoredAsText) {
  testing::TestDatabase database(GetParam());
  GLANTS_REQUIRE_DATABASE(database);
  testing::TempDir dir;
  testing::FakeDirectory directory;
  testing::FakeOsm osm;
  // The map servers answer with no places, so the directory's listings are the only source of rows
  // and the list of names at the end can be compared exactly.
  for (auto* server : {&osm.nominatim, &osm.primary, &osm.mirror}) server->set_mode(testing::FakeOsmMode::empty);
  // The third name has a backslash before a quote: MySQL by default reads that pair as an escaped
  // quote and SQLite does not, so quoting by hand that suits one would go wrong on the other.
  const std::vector<testing::FakeListing> listings = {
      {"O'Brien's Bar'); DROP TABLE glants; --", "0341 555-7001"},
      {"50% _Off_ \" OR \"1\"=\"1", "0341 555-7002"},
      {"Bar \\'; DELETE FROM glants_jobs WHERE '1'='1", "0341 555-7003"},
  };
  testing::FakeDirectoryAnswer page;
  page.body = testing::FakeDirectory::results_page(listings);
  // Slugs keep letters and digits only, whatever the keyword carries.
  directory.serve("/b/bar-drop-table-glants/rosario", page);

  // The source addresses point to the local fakes, so the job runs without the internet. They must
  // be in the environment before the program is created with it.
  auto environment = database.program_environment();
  environment["GLANTS_PA_BASE_URL"] = directory.base_url();
  environment["GLANTS_NOMINATIM_URL"] = osm.nominatim.url();
  environment["GLANTS_OVERPASS_URLS"] = osm.primary.url();
  AppUnderTest app(dir.path() / "app", environment);
  ASSERT_TRUE(app.start()) << app.output();

  // The keyword below must match the path served above: without its signs "bar'; DROP TABLE
  // glants; --" becomes "bar-drop-table-glants". If one is changed without the other, the job
  // finds no listings.
  const std::string name = "Barrido'); DROP TABLE glants_jobs; --";
  const std::string keyword = "bar'; DROP TABLE glants; --";
  auto job_id = app.create_job({{"name", name},
                                {"city", "Rosario"},
                                {"keywords_raw", keyword + "\n100% _x_\n\" OR 1=1 --"},
                                {"max_results_per_keyword", "20"},
                                {"radius_meters", "10000"}});
  ASSERT_TRUE(job_id) << app.app_log();
  nlohmann::json job = app.wait_for_job(*job_id, AppUnderTest::finished, 120);
  ASSERT_EQ(job["status"], "completed") << job.dump(2);
  // The program is stopped before the test opens the database, so the rows read below can no
  // longer change.
  EXPECT_EQ(app.stop(), 0);

  // Reads the tables directly, because a page would show the names with HTML escaping and hide
  // what was really stored.
  storage::UnitOfWork uow(database.engine());
  auto job_row = uow.query("SELECT name, keywords_json FROM glants_jobs WHERE id = ?", {*job_id});
  ASSERT_EQ(job_row.size(), 1u);
  EXPECT_EQ(storage::as_text(job_row[0][0]), name);
  // The three lines of the form must come back as three keywords in the same order, so the line
  // break is the only separator and the semicolons inside a keyword split nothing.
  EXPECT_EQ(nlohmann::json::parse(*storage::as_text(job_row[0][1])),
            nlohmann::json({keyword, "100% _x_", "\" OR 1=1 --"}));
  std::vector<std::string> names;
  // Ordering by id gives the order of insertion, which must be that of the listings on the page.
  for (const auto& row : uow.query("SELECT name FROM glants WHERE job_id = ? ORDER BY id", {*job_id})) {
    names.push_back(*storage::as_text(row[0]));
  }
  std::vector<std::string> expected;
  for (const auto& listing : listings) expected.push_back(listing.name);
  EXPECT_EQ(names, expected);
  // A count of one also proves that the jobs table still exists and that the text of the third
  // listing deleted nothing from it.
  EXPECT_EQ(storage::as_integer(*uow.scalar("SELECT COUNT(*) FROM glants_jobs")), 1);
}

// Runs the test once per database kind and uses the kind's name as the suffix, so a failure shows
// at once which one it belongs to.
INSTANTIATE_TEST_SUITE_P(Dialects, SqlTextTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

// ---- Secrets ---------------------------------------------------------------------

class SecretsTest : public ::testing::TestWithParam<DbKind> {};

// Gathers pages, JSON and program output in one list while the program runs and fails in several
// ways. Logs and answers are searched only at the end, so anything added to the list on the way is
// covered.
TEST_P(SecretsTest, NoSecretReachesALogAPageOrAJsonAnswer) {
  testing::TestDatabase database(GetParam());
  GLANTS_REQUIRE_DATABASE(database);
  testing::TempDir dir;
  const std::string session_secret = "clave-de-sesion-6f1d2c9a7b";
  auto environment = database.program_environment();
  environment["LOCAL_SESSION_SECRET"] = session_secret;
  std::vector<std::string> secrets = {session_secret};
  // Only some database kinds come with a password, and the list of secrets grows only when there
  // is one.
  if (environment.count("DB_PASS")) secrets.push_back(environment["DB_PASS"]);

  AppUnderTest app(dir.path() / "app", environment);
  ASSERT_TRUE(app.start()) << app.output();
  std::vector<std::string> answers;
  // The paths include a job that does not exist, an id that is no number and an unknown address,
  // because error answers are built differently from ordinary pages.
  for (const char* path : {"/", "/empresa/login", "/jobs/1", "/jobs/abc", "/static/css/app.css", "/nowhere"}) {
    answers.push_back(app.get(path).body);
  }
  answers.push_back(app.post_form("/jobs", {{"name", "x"}}).body);  // refused by validation
  auto job_id = app.create_job({{"name", "Barrido sin fuentes"}, {"city", "Rosario"}, {"keywords_raw", "pan"}});
  ASSERT_TRUE(job_id);
  // Every source is unreachable: the job fails and its failure is logged with a trace.
  nlohmann::json job = app.wait_for_job(*job_id, AppUnderTest::finished, 60);
  EXPECT_EQ(job["status"], "failed") << job.dump(2);
  answers.push_back(job.dump());
  // The worker appends the trace after it has saved the failure: give it the moment.
  const auto worker_log = app.base_dir() / "logs" / "worker_errors.log";
  // Waits at most 100 * 100 ms = 10 s. If the log never appears the loop just ends, and the check
  // that the file exists reports it later.
  for (int i = 0; i < 100 && !std::filesystem::exists(worker_log); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(app.stop(), 0);

  // A start that cannot reach its database must not print the password either.
  if (GetParam() == DbKind::mysql) {
    // Only the port changes, so the password is still handed to the program. The second start has
    // a folder of its own, which keeps its logs apart from those of the first.
    environment["DB_PORT"] = "9";
    AppUnderTest unreachable(dir.path() / "unreachable", environment);
    EXPECT_FALSE(unreachable.start(5));
    unreachable.stop();
    answers.push_back(unreachable.output());
    answers.push_back(unreachable.app_log());
  }

  const std::filesystem::path logs[] = {app.base_dir() / "KorvandeloGlants" / "logs" / "app.log",
                                        app.base_dir() / "logs" / "worker_errors.log", app.output_file()};
  // Looking for a secret in a log that was never written would prove nothing, so the worker log
  // must exist before its content is searched.
  EXPECT_TRUE(std::filesystem::exists(logs[1]));
  for (const auto& secret : secrets) {
    for (const auto& log : logs) {
      EXPECT_EQ(testing::read_file(log).find(secret), std::string::npos) << log;
    }
    // The failure text shows only the first 400 characters of the answer, enough to recognise the
    // page without filling the test output.
    for (const auto& answer : answers) EXPECT_EQ(answer.find(secret), std::string::npos) << answer.substr(0, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, SecretsTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants
