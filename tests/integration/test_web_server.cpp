// The web frame over a real socket: form bodies of both encodings reach the
// routes, redirects keep their status, after-send work runs after the answer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "app/web/forms.h"
#include "app/web/server.h"
#include "tests/support/test_env.h"

namespace glants::web {
namespace {

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_->add("POST", "/echo", "echo", [](Request& request) {
      FormFields fields(request);
      std::string name = fields.required("name");
      std::string city = fields.optional("city", "sin ciudad");
      fields.validate();
      return Response::html(name + "|" + city);
    });
    router_->add("POST", "/later", "later", [this](Request&) {
      Response response = Response::redirect("/done");
      response.after_send.push_back([this] { ran_after_send_ = true; });
      return response;
    });
    ServerOptions options;
    options.port = 0;
    options.static_dir = dir_.path();
    server_ = std::make_unique<WebServer>(router_, options);
    ASSERT_TRUE(server_->bind());
    thread_ = std::thread([this] { server_->serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void TearDown() override {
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

TEST_F(WebServerTest, UrlEncodedAndMultipartFormsReachTheRoute) {
  auto encoded = client_->Post("/echo", "name=Caba%C3%B1as+del+Lago&city=", "application/x-www-form-urlencoded");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->status, 200);
  EXPECT_EQ(encoded->body, "Cabañas del Lago|sin ciudad");

  httplib::MultipartFormDataItems items = {{"name", "Panadería", "", ""}, {"city", "Rosario", "", ""},
                                           {"upload", "ignored", "a.txt", "text/plain"}};
  auto multipart = client_->Post("/echo", items);
  ASSERT_TRUE(multipart);
  EXPECT_EQ(multipart->status, 200);
  EXPECT_EQ(multipart->body, "Panadería|Rosario");

  auto missing = client_->Post("/echo", "city=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
}

TEST_F(WebServerTest, RedirectIs303AndAfterSendWorkRuns) {
  auto response = client_->Post("/later", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 303);
  EXPECT_EQ(response->get_header_value("Location"), "/done");
  EXPECT_TRUE(response->body.empty());
  for (int i = 0; i < 100 && !ran_after_send_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran_after_send_);
}

}  // namespace
}  // namespace glants::web
