// The real program's web server under hostile and slow peers, over plain
// sockets: Range amplification, slow and idle connections, kept-alive
// answers, oversized bodies, headers and job requests, and loose framing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using Clock = std::chrono::steady_clock;
using testing::RawConnection;

// Fractional seconds on the steady clock, so a change of the system time during a test cannot bend
// limits such as 1.0 or 15.0.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::free_port();
    app_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{std::getenv("GLANTS_TEST_BINARY") ? std::getenv("GLANTS_TEST_BINARY") : GLANTS_BINARY},
        std::map<std::string, std::string>{{"GLANTS_BASE_DIR", dir_.path().string()},
                                           {"LOCALAPPDATA", dir_.path().string()},
                                           {"GLANTS_NO_BROWSER", "1"},
                                           {"APP_PORT", std::to_string(port_)},
                                           {"DB_HOST", ""},
                                           {"DATABASE_URL", ""}},
        dir_.path(), dir_.path() / "output.txt");
    ASSERT_TRUE(testing::wait_for_status(port_, "/empresa/login", 200, 20))
        << testing::read_file(dir_.path() / "output.txt");
  }
  void TearDown() override {
    app_->send_signal(SIGTERM);
    EXPECT_EQ(app_->wait_for_exit(15), 0);
  }

  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  // Names the same host and port as host_line, so a post built with both is same-origin and gets
  // as far as the check under test.
  std::string origin_line() const { return "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // One request on a new connection and its answer.
  std::optional<testing::RawAnswer> exchange(const std::string& request, double seconds = 10) {
    RawConnection connection(port_);
    // An absent value means either that the send failed or that no answer was read within the
    // given seconds.
    if (!connection.send(request)) return std::nullopt;
    return connection.read_answer(seconds);
  }

  // Content-Length is taken from the body, so the framing is correct unless `extra` changes it:
  // the body "a=b" gives 3. Each line in `extra` must carry its own CRLF, because the blank line
  // that ends the headers follows it directly.
  std::string post(const std::string& target, const std::string& type, const std::string& body,
                   const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\n" + host_line() + origin_line() + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  }

  // Counts the rows straight from the SQLite file while the server runs, so the result does not
  // depend on what the server answers. The count stays -1 when the file or table cannot be read,
  // so a check for 0 fails then instead of passing by accident.
  long long stored_jobs() {
    sqlite3* db = nullptr;
    long long count = -1;
    std::string path = (dir_.path() / "data" / "glants.db").string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM glants_jobs", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int64(statement, 0);
      }
      // Finalizing a null statement does nothing, so this also suits a failed prepare. The close
      // below is needed after a failed open as well, since SQLite usually hands out a handle even
      // then.
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
  }

  // The expected bytes come from the source tree, not from the server. A missing file reads as "",
  // so a test that relies on the content should first check that it is not empty.
  std::string static_file() const {
    return testing::read_file(std::filesystem::path(GLANTS_SOURCE_DIR) / "app" / "static" / "css" / "app.css");
  }

  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> app_;
};

// Fetches each target with and without a Range header and expects the same size, status 200 and no
// Content-Range, for static files and for pages alike.
TEST_F(HostilePeerTest, RangeHeadersAreIgnoredAndTheWholeBodyAnswers) {
  std::string css = static_file();
  ASSERT_FALSE(css.empty());
  // One range plus 2 699 more, each reaching from the first byte to the last. Honouring them would
  // mean sending the file 2 700 times for a header of 8 112 bytes, which is well under the 64 KiB
  // header limit and so is not refused for its size.
  std::string many = "Range: bytes=0-";
  for (int i = 1; i < 2700; ++i) many += ",0-";
  struct Case {
    const char* label;
    std::string target;
    std::string range;
  } cases[] = {{"one range of a static file", "/static/css/app.css", "Range: bytes=0-9\r\n"},
               {"2 700 ranges of a static file", "/static/css/app.css", many + "\r\n"},
               {"ranges of a page", "/empresa/login", "Range: bytes=0-0,5-5,10-10\r\n"}};
  for (const Case& c : cases) {
    auto plain = exchange(testing::get_request(port_, c.target, "", false));
    auto ranged = exchange(testing::get_request(port_, c.target, c.range, false));
    ASSERT_TRUE(plain && ranged) << c.label;
    EXPECT_EQ(ranged->status, 200) << c.label;
    EXPECT_EQ(ranged->header("content-range"), "") << c.label;
    EXPECT_EQ(ranged->body.size(), plain->body.size()) << c.label;
  }
  // The loop compares only sizes; this compares the bytes for the largest range list.
  EXPECT_EQ(exchange(testing::get_request(port_, "/static/css/app.css", many + "\r\n", false))->body, css);
}

// Holds 500 unfinished connections open and measures ordinary requests beside them, then waits for
// the server to drop the slow ones. A server that tied up a worker for each open connection would
// fail the first part.
TEST_F(HostilePeerTest, FiveHundredSlowSocketsDelayNobodyAndAreClosedAtTheDeadline) {
  testing::SlowClients slow(port_, 250, 250, std::chrono::milliseconds(200));
  ASSERT_EQ(slow.opened(), 500);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int i = 0; i < 10; ++i) {
    auto started = Clock::now();
    // The 5 s read limit is wider than the 1 s bound below, so an answer that is merely late is
    // reported with its time and not as missing.
    auto home = exchange(testing::get_request(port_, "/", "", false), 5);
    ASSERT_TRUE(home) << "request " << i;
    EXPECT_EQ(home->status, 200);
    EXPECT_LT(seconds_since(started), 1.0) << "request " << i;
  }
  // The trickling ones keep sending, yet the whole request has a deadline (10 s).
  auto started = Clock::now();
  // The clock starts after the ten requests, when part of the 10 s deadline has already run. The
  // loop gives up at 20 s so that the test ends even if sockets stay open, and the stricter 15 s
  // check then leaves room for a loaded machine.
  while (slow.still_open() > 0 && seconds_since(started) < 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(slow.still_open(), 0);
  EXPECT_LT(seconds_since(started), 15.0);
  // Dropping 500 connections must leave the server able to accept new ones.
  auto after = exchange(testing::get_request(port_, "/", "", false));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Sockets that ask for `target` with a receive buffer of a few KiB and never read.
class StalledReaders {
 public:
  StalledReaders(int port, const std::string& target, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = testing::get_request(port, target);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  ~StalledReaders() {
    for (int fd : fds_) ::close(fd);
  }
  size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

// The export of a 100 000-lead job is far larger than what the sockets buffer:
// fifty clients that ask for it and never read must leave the handler threads
// free (and the database connections: the home page reads the database).
TEST_F(HostilePeerTest, FiftyStalledExportReadersDelayNobody) {
  std::string db = (dir_.path() / "data" / "glants.db").string();
  std::string command = "bash " GLANTS_SOURCE_DIR "/tests/support/seed-leads '" + db + "' 100000 Exportable";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ASSERT_EQ(::pclose(pipe), 0);
  }
  const std::string target = "/jobs/" + std::to_string(std::stoll(output)) + "/export.csv";
  StalledReaders stalled(port_, target, 50);
  ASSERT_EQ(stalled.count(), 50u);
  // Every stream makes its first pieces before its socket fills: let them settle.
  std::this_thread::sleep_for(std::chrono::duration<double>(2.0 * testing::kTimingSlack));
  for (int i = 0; i < 5; ++i) {
    auto started = Clock::now();
    auto home = exchange(testing::get_request(port_, "/", "", false), 5);
    ASSERT_TRUE(home) << "request " << i;
    EXPECT_EQ(home->status, 200);
    EXPECT_LT(seconds_since(started), 1.0 * testing::kTimingSlack) << "request " << i;
  }
  // A client that reads gets the whole file meanwhile.
  auto whole = exchange(testing::get_request(port_, target, "", false), 60);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(std::count(whole->body.begin(), whole->body.end(), '\n'), 100001);
}

// The first part sends a request only after reading the previous answer, the pattern in which
// small writes can stall on a delayed acknowledgement, typically about 40 ms each. The second part
// sends several requests at once on the same connection.
TEST_F(HostilePeerTest, KeptAliveAnswersAreNotDelayedAndPipelinedOnesComeInOrder) {
  RawConnection connection(port_);
  auto started = Clock::now();
  for (int i = 0; i < 100; ++i) {
    // Asks for jobs 100 to 199, which a new database does not hold, so each answer is a small 404
    // with a body.
    ASSERT_TRUE(connection.send(testing::get_request(port_, "/jobs/" + std::to_string(100 + i))));
    auto answer = connection.read_answer(5);
    ASSERT_TRUE(answer) << i;
    ASSERT_EQ(answer->status, 404);
    ASSERT_FALSE(answer->body.empty());
  }
  // A delayed acknowledgement per answer would take 4 s and more.
  EXPECT_LT(seconds_since(started), 1.0);

  // All three requests leave in one send. Their answers differ in kind (CSS, a JSON error, an HTML
  // page), so a swapped order fails the checks below. Only the last passes false, and the peer is
  // expected to close after answering it.
  ASSERT_TRUE(connection.send(testing::get_request(port_, "/static/css/app.css") +
                              testing::get_request(port_, "/jobs/7") +
                              testing::get_request(port_, "/empresa/login", "", false)));
  auto css = connection.read_answer();
  auto job = connection.read_answer();
  auto login = connection.read_answer();
  ASSERT_TRUE(css && job && login);
  EXPECT_EQ(css->body, static_file());
  EXPECT_EQ(job->status, 404);
  EXPECT_EQ(nlohmann::json::parse(job->body)["detail"], "Job no encontrado");
  EXPECT_EQ(login->status, 200);
  EXPECT_NE(login->header("content-type").find("text/html"), std::string::npos);
  EXPECT_TRUE(connection.closed_by_peer(5));
}

TEST_F(HostilePeerTest, OversizedBodiesAndHeadersAreRefusedInSpanish) {
  const std::string form = "application/x-www-form-urlencoded";
  // The value alone is exactly 1 MiB, so the field name in front of it takes the body over the
  // limit: 13 bytes more for "keywords_raw=", 1 048 589 in all.
  std::string keyword(1024 * 1024, 'k');
  std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"keywords_raw\"\r\n\r\n" + keyword +
                          "\r\n--b--\r\n";
  std::string chunked = "POST /jobs HTTP/1.1\r\n" + host_line() + origin_line() + "Content-Type: " + form +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 10000 is 65 536 bytes, and 20 chunks make 1.25 MiB. No total is
  // announced, so the server has to count while it reads.
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, 'k') + "\r\n";
  chunked += "0\r\n\r\n";
  std::string big_header = testing::get_request(port_, "/", "X-Big: " + std::string(70 * 1024, 'h') + "\r\n");
  std::string many_headers = "GET / HTTP/1.1\r\n" + host_line();
  // Each field takes 8 bytes, 160 000 in all, so the limit must hold for the sum of the headers
  // and not just for each field.
  for (int i = 0; i < 20000; ++i) many_headers += "X-A: b\r\n";
  many_headers += "\r\n";
  struct Case {
    const char* label;
    std::string request;
    int status;
    const char* detail;
  } cases[] = {
      {"URL-encoded body over 1 MiB", post("/jobs", form, "keywords_raw=" + keyword), 413,
       "El cuerpo de la solicitud supera el limite de 1 MiB"},
      {"form-data body over 1 MiB", post("/jobs", "multipart/form-data; boundary=b", multipart), 413,
       "El cuerpo de la solicitud supera el limite de 1 MiB"},
      {"chunked body over 1 MiB", chunked, 413, "El cuerpo de la solicitud supera el limite de 1 MiB"},
      {"one header field of 70 KiB", big_header, 431, "Los encabezados de la solicitud superan el limite de 64 KiB"},
      {"20 000 small header fields", many_headers, 431, "Los encabezados de la solicitud superan el limite de 64 KiB"},
  };
  for (const Case& c : cases) {
    RawConnection connection(port_);
    // The result of the send is ignored on purpose: the server may refuse and stop reading before
    // the whole request is out. The answer decides.
    connection.send(c.request);
    auto answer = connection.read_answer();
    ASSERT_TRUE(answer) << c.label;
    EXPECT_EQ(answer->status, c.status) << c.label;
    EXPECT_EQ(nlohmann::json::parse(answer->body)["detail"], c.detail) << c.label;
    // The connection cannot be reused, since the unread rest of the body would be taken for the
    // next request.
    EXPECT_TRUE(connection.closed_by_peer(5)) << c.label;
  }
  // Just under the limits: read and handed to the route.
  auto near_header = exchange(testing::get_request(port_, "/", "X-Big: " + std::string(60 * 1024, 'h') + "\r\n"));
  ASSERT_TRUE(near_header);
  EXPECT_EQ(near_header->status, 200);
  const std::string prefix = "name=Grande&city=Rosario&keywords_raw=";
  // The prefix is subtracted so that the body is exactly 1 048 576 bytes, which shows that the
  // limit itself is still accepted. The route may turn the form down for other reasons, so only
  // 413 is ruled out, and no job may result.
  auto near_body = exchange(post("/jobs", form, prefix + std::string(1024 * 1024 - prefix.size(), 'k')));
  ASSERT_TRUE(near_body);
  EXPECT_NE(near_body->status, 413);
  EXPECT_EQ(stored_jobs(), 0);
}

// Each set of fields breaks one bound and is otherwise a plausible form, so a refusal can be
// traced to that field.
TEST_F(HostilePeerTest, UnboundedJobRequestsAreNotStored) {
  const std::string form = "application/x-www-form-urlencoded";
  std::string lines;
  // %0A is an encoded line feed, so this makes 201 short keyword lines.
  for (int i = 0; i < 201; ++i) lines += "k" + std::to_string(i) + "%0A";
  const std::string base = "name=Cotas&city=Rosario&";
  // Covers total length, number of lines, length of one line and coordinates. The numbers 91 and
  // -180.5 lie just outside the valid degrees. The nan case matters because every ordered
  // comparison with it is false, so a test like "below -90 or above 90" would let it through.
  for (const std::string& fields :
       {base + "keywords_raw=" + std::string(20001, 'k'), base + "keywords_raw=" + lines,
        base + "keywords_raw=bar%0A" + std::string(201, 'k'), base + "keywords_raw=bar&latitude=nan",
        base + "keywords_raw=bar&longitude=inf", base + "keywords_raw=bar&latitude=91",
        base + "keywords_raw=bar&longitude=-180.5"}) {
    auto answer = exchange(post("/jobs", form, fields));
    ASSERT_TRUE(answer) << fields.substr(0, 80);
    // 303 is the redirect to a newly created job. Any other status will do here, as the row count
    // below settles that nothing was saved.
    EXPECT_NE(answer->status, 303) << fields.substr(0, 80);
  }
  EXPECT_EQ(stored_jobs(), 0);
}

TEST_F(HostilePeerTest, LooseFramingIsRefusedAndTheConnectionClosed) {
  // A complete and valid request, so it would get an answer of its own if the server went on
  // reading after the bad one.
  const std::string next = testing::get_request(port_, "/empresa/login");
  // Each request leaves its own end or its target in doubt, or is malformed. With lengths 3 and 4
  // and the body "abcd", one reading leaves a "d" in front of the next request. In the two cases
  // that mix Content-Length with chunked, both readings end at the same byte, since "0\r\n\r\n" is
  // 5 bytes long, and the pair must be refused all the same, in either order.
  struct Case {
    const char* label;
    std::string request;
    int status;
  } cases[] = {
      {"two Host headers", "GET / HTTP/1.1\r\n" + host_line() + "Host: evil.example\r\n\r\n", 400},
      {"two Origin headers", "POST /jobs HTTP/1.1\r\n" + host_line() + origin_line() + origin_line() +
                                 "Content-Length: 0\r\n\r\n", 400},
      {"two differing Content-Length headers", "POST /jobs HTTP/1.1\r\n" + host_line() + origin_line() +
                                                   "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"Content-Length and chunked", "POST /jobs HTTP/1.1\r\n" + host_line() + origin_line() +
                                         "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked and Content-Length", "POST /jobs HTTP/1.1\r\n" + host_line() + origin_line() +
                                         "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"a transfer coding without chunked", "POST /jobs HTTP/1.1\r\n" + host_line() + origin_line() +
                                                "Transfer-Encoding: gzip\r\n\r\nabc", 400},
      {"a broken request line", "GARBAGE\r\n\r\n", 400},
      {"a target over 8 KiB", testing::get_request(port_, "/" + std::string(9000, 'a')), 414},
  };
  for (const Case& c : cases) {
    RawConnection connection(port_);
    // A second request follows in the same bytes: it must not be answered.
    connection.send(c.request + next);
    auto answer = connection.read_answer();
    ASSERT_TRUE(answer) << c.label;
    EXPECT_EQ(answer->status, c.status) << c.label;
    EXPECT_EQ(answer->header("connection"), "close") << c.label;
    // Whatever arrives after the first answer is collected until the peer closes; a second status
    // line in it would mean that the trailing request was served.
    std::string rest = connection.read_until_close(5);
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << c.label << ": " << rest.substr(0, 200);
  }
  // Repeated equal lengths are one length.
  auto same = exchange("POST /empresa/login HTTP/1.1\r\n" + host_line() + origin_line() +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\nContent-Length: 3\r\n"
                       "Connection: close\r\n\r\na=b");
  ASSERT_TRUE(same);
  // The route may reject "a=b" with a status of its own; only 400 would mean that the repeated
  // length was refused.
  EXPECT_NE(same->status, 400);
}

}  // namespace
}  // namespace glants
