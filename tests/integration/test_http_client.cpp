// The outgoing HTTP client against a local server: the read limit is a limit on
// silence, kept also on a connection reused from an earlier call, and the
// extra CA file is trusted while certificates are still verified.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "app/util/http_client.h"
#include "app/util/stop.h"
#include "tests/fakes/fake_bridge.h"
#include "tests/fakes/local_server.h"

namespace glants::util {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpClientLimits, SilenceEndsTheCallAtTheReadLimitOnFreshAndReusedConnections) {
  httplib::Server server;
  server.Get("/fast", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  server.Get("/silent", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    response.set_content("late", "text/plain");
  });
  testing::LocalServer serving(server, "silent server");
  const std::string base = "http://127.0.0.1:" + std::to_string(serving.port());

  HttpOptions options;
  options.read_timeout_seconds = 2;
  HttpClient client(options);
  EXPECT_EQ(client.get(base + "/fast").body, "ok");
  for (const char* attempt : {"reused connection", "fresh connection"}) {
    SCOPED_TRACE(attempt);
    auto started = std::chrono::steady_clock::now();
    try {
      client.get(base + "/silent");
      ADD_FAILURE() << "a silent server answered within the limit";
    } catch (const HttpError& error) {
      EXPECT_TRUE(error.is_timeout()) << error.what();
    }
    EXPECT_LT(seconds_since(started), 4.5);
  }
}

// The process's stop ends a request in progress from curl's progress
// callback, and refuses one asked for after it.
TEST(HttpClientStop, StopAbortsTheRequestInProgressAndRefusesTheNext) {
  httplib::Server server;
  server.Get("/silent", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    response.set_content("late", "text/plain");
  });
  testing::LocalServer serving(server, "silent server");
  const std::string base = "http://127.0.0.1:" + std::to_string(serving.port());

  std::stop_source stop;
  HttpOptions options;
  options.read_timeout_seconds = 30;
  options.stop = stop.get_token();
  HttpClient client(options);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(client.get(base + "/silent"), StopRequested);
  EXPECT_LT(seconds_since(started), 2.0);
  stopper.join();

  started = std::chrono::steady_clock::now();
  EXPECT_THROW(client.get(base + "/silent"), StopRequested);
  EXPECT_LT(seconds_since(started), 0.2);
}

TEST(HttpClientTrust, ExtraCaFileIsTrustedAndVerificationStaysOn) {
  testing::FakeBridge bridge;  // an HTTPS server with its own self-signed certificate
  HttpOptions trusting;
  trusting.ca_file = bridge.ca_file().string();
  EXPECT_EQ(HttpClient(trusting).send("POST", bridge.url(), "{}").status, 200);
  // Without the extra file the certificate is refused: verification is on.
  HttpOptions plain;
  plain.ca_file = "";
  EXPECT_THROW(HttpClient(plain).send("POST", bridge.url(), "{}"), HttpError);
}

}  // namespace
}  // namespace glants::util
