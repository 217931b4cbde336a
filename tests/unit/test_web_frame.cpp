// The web frame without the network: route matching and parameters, error
// answers, redirects, forms, the request filter, host and origin checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/web/forms.h"
#include "app/web/http.h"
#include "app/web/server.h"
#include "tests/support/test_env.h"

#include <fstream>

namespace glants::web {
namespace {

// Runs a real WebServer on hand-made requests through handle(), with no socket. Each test gets its
// own folder, router and server, so a filter set in one does not reach another.
class WebFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders must exist first: an ofstream does not create them and would fail silently,
    // leaving the static file tests without their file.
    std::filesystem::create_directories(dir_.path() / "static" / "css");
    std::ofstream(dir_.path() / "static" / "css" / "site.css") << "body{}";
    // Lies beside the static folder, not in it, as the target of the paths that try to climb out.
    std::ofstream(dir_.path() / "secret.txt") << "secret";
    // The parameter is compared as a number. Any job but 1 raises the 404 whose text the tests
    // look for.
    router_->add("GET", "/jobs/{job_id}", "job_detail", [](Request& request) {
      if (request.param("job_id") != 1) throw HttpException(404, "Job no encontrado");
      return Response::html("job 1");
    });
    router_->add("POST", "/leads/{lead_id}/quick-review", "quick_review", [](Request& request) {
      FormFields fields(request);
      std::string status = fields.required("review_status");
      auto next = fields.maybe("next_url");
      // Stands after the fields are read and before the answer is built, so the redirect is made
      // only for a complete form.
      fields.validate();
      return Response::redirect(safe_next_url(next, "/leads"));
    });
    // The return type is written out because the body only throws; the lambda would otherwise
    // return void and not fit a handler.
    router_->add("GET", "/boom", "boom", [](Request&) -> Response { throw std::runtime_error("falla"); });
    ServerOptions options;
    // Has to agree with the host header that send() fills in, or the host check would refuse the
    // requests.
    options.port = 8010;
    options.static_dir = dir_.path() / "static";
    server_ = std::make_unique<WebServer>(router_, options);
  }

  // Builds a request as the network layer would hand it over and returns the server's answer. Form
  // fields are given already decoded, so body parsing is not exercised here.
  Response send(const std::string& method, const std::string& path, std::multimap<std::string, std::string> form = {},
                std::map<std::string, std::string> headers = {}) {
    Request request;
    request.method = method;
    request.path = path;
    request.form = std::move(form);
    request.headers = {{"host", "127.0.0.1:8010"}};
    // Assignment replaces an entry of the same name, so a test can pass its own host in place of
    // the default one.
    for (auto& [name, value] : headers) request.headers[name] = value;
    return server_->handle(request);
  }

  // Declared first and so destroyed last: the folder outlives the server that reads files from it.
  testing::TempDir dir_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<WebServer> server_;
};

TEST_F(WebFrameTest, NonIntegerPathParameterAnswers422AndMissingJob404) {
  auto invalid = send("GET", "/jobs/abc");
  EXPECT_EQ(invalid.status, 422);
  auto body = nlohmann::json::parse(invalid.body);
  // A validation error carries a list of entries in "detail", while an HttpException carries plain
  // text there. The second element of "loc" names the parameter at fault.
  ASSERT_TRUE(body["detail"].is_array());
  EXPECT_EQ(body["detail"][0]["loc"][1], "job_id");

  auto missing = send("GET", "/jobs/2");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body), nlohmann::json({{"detail", "Job no encontrado"}}));
  EXPECT_EQ(send("GET", "/jobs/1").body, "job 1");
  EXPECT_EQ(send("GET", "/nowhere").status, 404);
  // The path is known but not for this method, hence 405 and not the 404 of an unknown path.
  EXPECT_EQ(send("POST", "/jobs/1").status, 405);
}

TEST_F(WebFrameTest, RedirectIs303WithoutBodyAndNextUrlMustBeSameSite) {
  // A target must begin with a single slash followed by neither a slash nor a backslash, since
  // browsers read "/\" like "//" and take a host name after it. They also drop tabs and line
  // feeds, which turns "/\t/evil.example" into "//evil.example", and a line break could start a
  // new header. "%2F%2Fevil.example" does not begin with a slash, but "/%2F%2Fevil.example" does
  // and stays a path on this site.
  struct Case {
    const char* next_url;
    const char* expected;
  } cases[] = {{"/leads?job_id=3&only_new=0", "/leads?job_id=3&only_new=0"},
               {"https://evil.example/", "/leads"},
               {"//evil.example/x", "/leads"},
               {"/\\evil.example", "/leads"},
               {"", "/leads"},
               {"leads", "/leads"},
               {"/\t/evil.example", "/leads"},
               {"/\n/evil.example", "/leads"},
               {"/leads\r\nSet-Cookie: ko_glants_company=x", "/leads"},
               {" //evil.example", "/leads"},
               {"%2F%2Fevil.example", "/leads"},
               {"/%2F%2Fevil.example", "/%2F%2Fevil.example"},
               {"/.//evil.example", "/.//evil.example"}};
  for (const auto& c : cases) {
    auto response = send("POST", "/leads/1/quick-review", {{"review_status", "approved"}, {"next_url", c.next_url}});
    EXPECT_EQ(response.status, 303) << c.next_url;
    EXPECT_TRUE(response.body.empty());
    // An assertion that ends the test, because the next line reads the first header and would be
    // out of range without one.
    ASSERT_FALSE(response.headers.empty());
    EXPECT_EQ(response.headers[0].second, c.expected) << c.next_url;
  }
}

TEST_F(WebFrameTest, MissingRequiredFieldAnswers422) {
  // The field is present but empty, which counts as missing for a required field.
  auto response = send("POST", "/leads/1/quick-review", {{"review_status", ""}});
  EXPECT_EQ(response.status, 422);
  EXPECT_EQ(nlohmann::json::parse(response.body)["detail"][0]["loc"][1], "review_status");
}

TEST_F(WebFrameTest, UnexpectedErrorAnswers500AndTheNextRequestIsServed) {
  auto failure = send("GET", "/boom");
  EXPECT_EQ(failure.status, 500);
  EXPECT_EQ(failure.body.find("falla"), std::string::npos);  // no internals leak to the page
  // Sent to the same server object, so the exception must not have left it in a state that blocks
  // later requests.
  EXPECT_EQ(send("GET", "/jobs/1").status, 200);
}

TEST_F(WebFrameTest, HostAndOriginChecks) {
  EXPECT_EQ(send("GET", "/jobs/1", {}, {{"host", "evil.example:8010"}}).status, 403);
  // The port is part of the check: the right address with 9999 instead of 8010 is refused.
  EXPECT_EQ(send("GET", "/jobs/1", {}, {{"host", "127.0.0.1:9999"}}).status, 403);
  EXPECT_EQ(send("GET", "/jobs/1", {}, {{"host", "localhost:8010"}}).status, 200);
  // The host is the valid default here, so the 403 comes from the origin alone.
  auto foreign = send("POST", "/leads/1/quick-review", {{"review_status", "approved"}},
                      {{"origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(nlohmann::json::parse(foreign.body), nlohmann::json({{"detail", "Origen no permitido"}}));
  // With no origin header the referer is judged instead. A form sent with neither header is
  // accepted, as the redirect test relies on.
  EXPECT_EQ(send("POST", "/leads/1/quick-review", {{"review_status", "approved"}},
                 {{"referer", "http://evil.example/page"}})
                .status,
            403);
  // Browsers send the text "null" for a page whose origin they do not disclose. It matches no
  // allowed origin and is refused, not treated as an absent header.
  EXPECT_EQ(send("POST", "/leads/1/quick-review", {{"review_status", "approved"}}, {{"origin", "null"}}).status, 403);
  EXPECT_EQ(send("POST", "/leads/1/quick-review", {{"review_status", "approved"}},
                 {{"origin", "http://127.0.0.1:8010"}, {"referer", "http://127.0.0.1:8010/leads"}})
                .status,
            303);
}

TEST_F(WebFrameTest, StaticFilesStayInsideTheirFolder) {
  auto file = send("GET", "/static/css/site.css");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "body{}");
  EXPECT_EQ(file.content_type, "text/css; charset=utf-8");
  // The first two climb out to secret.txt, directly and from a subfolder. The last two name
  // folders, which are neither listed nor served.
  for (const char* path : {"/static/../secret.txt", "/static/css/../../secret.txt", "/static/", "/static/css"}) {
    EXPECT_EQ(send("GET", path).status, 404) << path;
  }
}

TEST_F(WebFrameTest, FilterRunsFirstAndItsAnswerWins) {
  // An empty optional lets the request go on to its route or file; a response ends it there. Job 1
  // exists, so its 401 below shows that the route was never asked.
  server_->set_filter([](Request& request) -> std::optional<Response> {
    if (request.path.rfind("/static/", 0) == 0) return std::nullopt;
    return Response::detail(401, "Sesion no iniciada");
  });
  EXPECT_EQ(send("GET", "/jobs/1").status, 401);
  EXPECT_EQ(send("GET", "/static/css/site.css").status, 200);
}

TEST(Forms, UrlEncodedAndMultipartBodies) {
  // A plus sign becomes a space and %0A a line feed. "empty=" and the bare "flag" both count as
  // present fields.
  auto encoded = parse_urlencoded("name=Caba%C3%B1as+del+Lago&keywords=a%0Ab&empty=&flag");
  EXPECT_EQ(encoded.find("name")->second, "Cabañas del Lago");
  EXPECT_EQ(encoded.find("keywords")->second, "a\nb");
  EXPECT_EQ(encoded.find("empty")->second, "");
  EXPECT_EQ(encoded.count("flag"), 1u);

  // A part's value lies between its blank line and the CRLF before the next boundary. That last
  // CRLF belongs to the boundary, so "bar\r\ncafe" keeps its inner break but gains none at the
  // end. The part with a filename is left out of the fields.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nPanadería\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"keywords\"\r\n\r\nbar\r\ncafe\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nignored\r\n"
      "--XyZ--\r\n";
  auto fields = parse_multipart(body, "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(fields.find("name")->second, "Panadería");
  EXPECT_EQ(fields.find("keywords")->second, "bar\r\ncafe");
  EXPECT_EQ(fields.count("file"), 0u);
  // A body without the boundary gives no fields rather than an exception.
  EXPECT_TRUE(parse_multipart("garbage", "multipart/form-data; boundary=XyZ").empty());
}

TEST(Forms, OnlyNewFlagIsLenient) {
  // The default of true applies only when the parameter is absent. An empty value is present and
  // reads as false, and "YES" shows that case is ignored.
  struct Case {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {{std::nullopt, true}, {"1", true}, {"YES", true}, {"on", true}, {"0", false}, {"no", false}, {"", false}};
  for (const auto& c : cases) {
    Request request;
    if (c.value) request.query.emplace("only_new", *c.value);
    EXPECT_EQ(query_flag(request, "only_new", true), c.expected) << c.value.value_or("<absent>");
  }
}

TEST(Pages, JsonInScriptsEscapesMarkup) {
  EXPECT_EQ(json_for_script(R"({"n":"</script><b>&"})"), R"({"n":"\u003c/script\u003e\u003cb\u003e\u0026"})");
}

}  // namespace
}  // namespace glants::web
