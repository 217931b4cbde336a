// The web frame over a real socket: form bodies of both encodings reach the
// routes, redirects keep their status, after-send work runs after the answer,
// slow handlers stall nobody else and a request's deadline covers it whole.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "app/web/forms.h"
#include "app/web/server.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_env.h"

namespace glants::web {
namespace {

// Runs a real server on a thread of its own, with the routes the tests need. The router is shared
// with the server, so a test can still add a route to it. Requests come through client_, or
// through raw connections where the exact bytes matter.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_->add("POST", "/echo", "echo", [](Request& request) {
      // required() does not stop the handler when the field is missing; validate() does, and the
      // request ends as a 422. It therefore has to come before the values are used.
      FormFields fields(request);
      std::string name = fields.required("name");
      std::string city = fields.optional("city", "sin ciudad");
      fields.validate();
      return Response::html(name + "|" + city);
    });
    router_->add("POST", "/later", "later", [this](Request&) {
      Response response = Response::redirect("/done");
      // Sets a member from the server's side while the test thread polls it, hence the atomic
      // flag.
      response.after_send.push_back([this] { ran_after_send_ = true; });
      return response;
    });
    // A route with a quick handler: answers even ids, leaves odd ones to the
    // route and fails for 13.
    router_->add("GET", "/items/{item_id}", "item",
                 [](Request& request) { return Response::html("ruta " + std::to_string(request.param("item_id"))); });
    router_->add("POST", "/items/{item_id}", "item_post", [](Request&) { return Response::html("post"); });
    // Tied to the route by its name "item", not by the path, so the POST route on the same path is
    // unaffected. Returning nullopt hands the request on to the route's own handler.
    router_->add_quick("item", [](Request& request) -> std::optional<Response> {
      long long id = request.param("item_id");
      if (id == 13) throw std::runtime_error("falla");
      if (id % 2) return std::nullopt;
      return Response::html("rapida " + std::to_string(id));
    });
    ServerOptions options;
    // Port 0 lets the system pick a free one, so port() is of use only after bind().
    options.port = 0;
    options.static_dir = dir_.path();
    server_ = std::make_unique<WebServer>(router_, options);
    ASSERT_TRUE(server_->bind());
    thread_ = std::thread([this] { server_->serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void TearDown() override {
    // serve() occupies the thread until stop(), so joining first would hang. The thread is not
    // joinable if SetUp gave up at bind().
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  testing::TempDir dir_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<WebServer> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
  std::atomic<bool> ran_after_send_{false};
};

// Quick answers only for the reads they take; everything else, the Host check
// and the parameter check included, is as without them.
TEST_F(WebServerTest, QuickHandlersAnswerTheReadsTheyTakeAndLeaveTheRestToTheRoute) {
  int port = server_->port();
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Id 4 is even and gets the quick answer; 5 is declined and 13 throws, and both end at the route
  // with a normal 200. The POST never meets the quick handler. The last two would suit it by path,
  // but the foreign Host gives 403 and the id that is not a number gives 422.
  const Case cases[] = {
      {"GET /items/4 HTTP/1.1\r\n" + host + "\r\n", 200, "rapida 4"},
      {"GET /items/5 HTTP/1.1\r\n" + host + "\r\n", 200, "ruta 5"},
      {"GET /items/13 HTTP/1.1\r\n" + host + "\r\n", 200, "ruta 13"},
      {"POST /items/4 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 200, "post"},
      {"GET /items/4 HTTP/1.1\r\nHost: ataque.example:" + std::to_string(port) + "\r\n\r\n", 403, ""},
      {"GET /items/cuatro HTTP/1.1\r\n" + host + "\r\n", 422, ""},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.request);
    testing::RawConnection connection(port);
    ASSERT_TRUE(connection.send(item.request));
    auto answer = connection.read_answer(5);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, item.status);
    // An empty body in the table means that only the status is checked.
    if (!item.body.empty()) {
      EXPECT_EQ(answer->body, item.body);
    }
  }
  testing::RawConnection head(port);
  // HEAD takes the quick path as well: "rapida 4" has 8 bytes, while the route's "ruta 4" would
  // give a length of 6. "Connection: close" lets the read below end.
  ASSERT_TRUE(head.send("HEAD /items/4 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  std::string raw = head.read_until_close(5);
  EXPECT_NE(raw.find("Content-Length: 8\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n") << raw;  // the length of the quick body, not the body
}

TEST_F(WebServerTest, UrlEncodedAndMultipartFormsReachTheRoute) {
  // Covers three decoding rules at once: "+" is a space, %C3%B1 is the UTF-8 "ñ", and a field sent
  // empty takes the default just like an absent one.
  auto encoded = client_->Post("/echo", "name=Caba%C3%B1as+del+Lago&city=", "application/x-www-form-urlencoded");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->status, 200);
  EXPECT_EQ(encoded->body, "Cabañas del Lago|sin ciudad");

  // The third item is a file part that the handler never asks for; it must not disturb the two
  // plain fields.
  httplib::MultipartFormDataItems items = {{"name", "Panadería", "", ""}, {"city", "Rosario", "", ""},
                                           {"upload", "ignored", "a.txt", "text/plain"}};
  auto multipart = client_->Post("/echo", items);
  ASSERT_TRUE(multipart);
  EXPECT_EQ(multipart->status, 200);
  EXPECT_EQ(multipart->body, "Panadería|Rosario");

  // Without "name" the handler gets as far as validate().
  auto missing = client_->Post("/echo", "city=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
}

TEST_F(WebServerTest, LineBreaksInAHeaderValueCannotAddHeaders) {
  router_->add("POST", "/back", "back", [](Request& request) {
    // Straight from the form, past the same-site rule: the transport itself must
    // keep a line break from ending the header.
    return Response::redirect(request.form_value("next_url").value_or("/"));
  });
  int port = server_->port();
  testing::RawConnection connection(port);
  // Once decoded, the value holds a line break followed by what looks like a header, then a blank
  // line and what looks like a body. Written out as it is, it would end the Location header early.
  std::string body = "next_url=/leads%0D%0ASet-Cookie:%20ko_glants_company=robada%0A%0D%0A<html>";
  connection.send("POST /back HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  auto answer = connection.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(answer->header("set-cookie"), "");
  // The CR and LF bytes are percent-encoded again, while the decoded space and the angle brackets
  // go out unchanged.
  EXPECT_EQ(answer->header("location"), "/leads%0D%0ASet-Cookie: ko_glants_company=robada%0A%0D%0A<html>");
  EXPECT_TRUE(answer->body.empty());
}

TEST_F(WebServerTest, RedirectIs303AndAfterSendWorkRuns) {
  auto response = client_->Post("/later", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(response);
  // httplib does not follow redirects unless told to, so this is the answer of /later itself.
  EXPECT_EQ(response->status, 303);
  EXPECT_EQ(response->get_header_value("Location"), "/done");
  EXPECT_TRUE(response->body.empty());
  // The work runs after the answer has gone out, so the flag may still be unset when the client
  // returns. Waits up to 100 times 10 ms, about one second.
  for (int i = 0; i < 100 && !ran_after_send_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran_after_send_);
}

// Counts upwards ("0,1,2,...") to at least 24 MiB, so a lost, repeated or swapped piece changes
// the text, which a constant filler could hide. The result is the same at each call, so a test can
// build it again to compare.
std::string big_body() {
  std::string body;
  for (int i = 0; body.size() < 24 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
  return body;
}

// A server with a short request deadline and a handler that blocks as long as
// a stuck database would.
class SlowHandlerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three seconds is far beyond the 800 ms deadline set below, yet the tests expect "lento" to
    // arrive: the deadline does not cut off a handler that is already running.
    router_->add("GET", "/slow", "slow", [](Request&) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      return Response::html("lento");
    });
    router_->add("GET", "/fast", "fast", [](Request&) { return Response::html("rapido"); });
    router_->add("GET", "/big", "big", [](Request&) { return Response::html(big_body()); });
    ServerOptions options;
    options.port = 0;
    options.static_dir = dir_.path();
    options.request_deadline = std::chrono::milliseconds(800);
    // One more than the three slow requests sent at once, so a thread stays free for the quick
    // ones.
    options.handler_threads = 4;
    server_ = std::make_unique<WebServer>(router_, options);
    ASSERT_TRUE(server_->bind());
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  testing::TempDir dir_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<WebServer> server_;
  std::thread thread_;
};

TEST_F(SlowHandlerServerTest, BlockedHandlersLeaveAcceptingAndOtherRequestsAlone) {
  int port = server_->port();
  std::vector<std::unique_ptr<testing::RawConnection>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<testing::RawConnection>(port));
    slow.back()->send(testing::get_request(port, "/slow", "", false));
  }
  // Time for the slow requests to reach their handlers, yet short against the 3 s they block, so
  // the first quick request meets all three.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 5; ++i) {
    auto started = std::chrono::steady_clock::now();
    testing::RawConnection fast(port);
    fast.send(testing::get_request(port, "/fast", "", false));
    auto answer = fast.read_answer(5);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "rapido");
    // A quick request stuck behind a slow handler would wait nearly 3 s at first, so a one-second
    // limit tells the two cases apart even on a slow machine.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.0);
  }
  for (auto& connection : slow) {
    // Read last, on connections that have been waiting well past the request deadline.
    auto answer = connection->read_answer(10);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "lento");
  }
}

TEST_F(SlowHandlerServerTest, AnswersLargerThanTheSocketTakesAtOnceArriveWholeAndInOrder) {
  int port = server_->port();
  testing::RawConnection connection(port);
  // Two pipelined requests; the client reads only after a pause, so the first
  // answer cannot go out in one go.
  ASSERT_TRUE(connection.send(testing::get_request(port, "/big") + testing::get_request(port, "/fast")));
  // With nobody reading, the socket buffers fill up and the server has to keep the rest of the
  // answer until the client takes more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Answers on one connection must follow the order of the requests, so the small one waits until
  // the large one is out in full.
  auto big = connection.read_answer(20);
  auto fast = connection.read_answer(5);
  ASSERT_TRUE(big && fast);
  EXPECT_EQ(big->body, big_body());
  EXPECT_EQ(fast->body, "rapido");
  // HEAD: the length of the body, without the body.
  ASSERT_TRUE(connection.send("HEAD /fast HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n" +
                              testing::get_request(port, "/fast", "", false)));
  std::string rest = connection.read_until_close(5);
  size_t first = rest.find("HTTP/1.1 200 OK\r\n");
  size_t second = rest.find("HTTP/1.1 200 OK\r\n", first + 1);
  // An ASSERT, because the substr() calls below need a valid position.
  ASSERT_NE(second, std::string::npos) << rest;
  EXPECT_NE(rest.substr(first, second - first).find("Content-Length: 6\r\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.substr(second - 4, 4), "\r\n\r\n") << rest;  // the HEAD answer ends with its head
  EXPECT_EQ(rest.substr(rest.size() - 6), "rapido");
  // The first "rapido" in the whole stream is the one at its very end, so the HEAD answer carried
  // no body.
  EXPECT_EQ(rest.find("rapido"), rest.size() - 6);
}

TEST_F(SlowHandlerServerTest, TheDeadlineCoversTheWholeRequestNotEachByte) {
  int port = server_->port();
  testing::RawConnection trickling(port);
  testing::RawConnection idle(port);
  // The filler header alone is 53 bytes, about 2.6 s at 50 ms a byte, so the request cannot be
  // complete before the 800 ms deadline.
  const std::string request = testing::get_request(port, "/fast", "X-Relleno: " + std::string(40, 'r') + "\r\n");
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // One byte every 50 ms: each read is quick, the request as a whole is not.
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    // A failed send and a close seen while waiting both count as closed. The wait of up to 50 ms
    // is also the pause between two bytes.
    closed = !trickling.send(std::string(1, request[i])) || trickling.closed_by_peer(0.05);
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(closed);
  // The lower bound shows that the server did not give up early, with some slack below 800 ms; the
  // upper one, that it closed before the request could have been complete.
  EXPECT_GT(elapsed, 0.7);
  EXPECT_LT(elapsed, 2.0);
  // This connection was opened before the trickling began and never sent a byte, so its time is up
  // as well.
  EXPECT_TRUE(idle.closed_by_peer(1.0));

  // A request that arrives within the deadline is answered, and so is the next one on the connection.
  testing::RawConnection prompt(port);
  // The second pass reuses the connection, which must stay open after the first answer.
  for (int i = 0; i < 2; ++i) {
    prompt.send(testing::get_request(port, "/fast"));
    auto answer = prompt.read_answer(2);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "rapido");
  }
}

}  // namespace
}  // namespace glants::web
