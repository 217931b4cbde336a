// The bridge client against the fake CRM bridge over real HTTPS: the request it
// sends, the four actions, every way a call fails, and bridge mode.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/config/config.h"
#include "app/services/remote_bridge.h"
#include "tests/fakes/fake_bridge.h"
#include "tests/fakes/local_server.h"
#include "tests/support/child_process.h"

namespace glants::services::remote_bridge {
namespace {

using nlohmann::ordered_json;
using testing::FakeBridge;
using testing::FakeBridgeMode;

// Ordered JSON keeps keys in the order they were parsed, so comparing this vector with a literal
// one checks three things at once: no key is absent, none is extra, and their order is the
// expected one.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  return keys;
}

// GoogleTest builds a new fixture for each test, so recorded requests, searches and reply modes
// never carry over. The certificate path travels through a process-wide environment variable,
// which has to be set before a client makes its call.
class RemoteBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GLANTS_CA_FILE", bridge_.ca_file().c_str(), 1);
    // The password has blanks at both ends on purpose: a trim anywhere between the client and the
    // fake would make the login fail. The object comes back as "company" in the login reply.
    bridge_.add_account("admin@acme.com.ar", "  clave con blancos ", {{"empresa_id", 12}, {"company_name", "Acme"}},
                        "tok-abc");
  }
  // Without this, later tests in the same process would inherit the certificate path of a fake
  // that is gone.
  void TearDown() override { ::unsetenv("GLANTS_CA_FILE"); }

  // The message of the RemoteBridgeError that `call` throws ("" when it does not).
  template <class Call>
  static std::string failure_of(Call call) {
    // Only RemoteBridgeError becomes text. An exception of another type leaves this function and
    // fails the test, so a call that breaks in an unexpected way cannot pass for a reported
    // failure.
    try {
      call();
    } catch (const RemoteBridgeError& error) {
      return error.what();
    }
    return "";
  }

  FakeBridge bridge_;
  // Builds a new client with the default time limit on each call, so two calls through client()
  // share no client state. A test that needs one client across several calls has to keep the
  // returned object.
  RemoteBridgeClient client() const { return RemoteBridgeClient(bridge_.url()); }
};

TEST(RemoteBridgeClientSettings, UrlIsTrimmedTimeLimitHasDefaultAndFloorAndOnlyHttpsIsEnabled) {
  struct Case {
    std::string url;
    int timeout;
    std::string expected_url;
    int expected_timeout;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"  https://crm.example/api/glants_local_bridge.php \n", 0, "https://crm.example/api/glants_local_bridge.php",
       35, true},
      {"https://crm.example/b", -3, "https://crm.example/b", 35, true},
      {"https://crm.example/b", 3, "https://crm.example/b", 5, true},
      {"https://crm.example/b", 40, "https://crm.example/b", 40, true},
      {"http://crm.example/b", 35, "http://crm.example/b", 35, false},
      {"HTTPS://crm.example/b", 35, "HTTPS://crm.example/b", 35, false},
      {"", 35, "", 35, false},
  };
  for (const auto& c : cases) {
    RemoteBridgeClient client(c.url, c.timeout);
    EXPECT_EQ(client.base_url(), c.expected_url) << c.url;
    EXPECT_EQ(client.timeout_seconds(), c.expected_timeout) << c.url << " " << c.timeout;
    EXPECT_EQ(client.enabled(), c.enabled) << c.url;
  }
  EXPECT_EQ(RemoteBridgeClient("https://crm.example/b").timeout_seconds(), 35);
}

TEST(RemoteBridgeClientSettings, BridgeModeNeedsClientModeNoDatabaseHostAndAnHttpsUrl) {
  struct Case {
    bool client_mode;
    std::string db_host;
    std::string url;
    bool expected;
  };
  // The first two rows meet all conditions, the second with blanks in the host and before the URL,
  // which are ignored. Each later row breaks exactly one condition, so a check that was dropped
  // shows up as one failing row.
  const std::vector<Case> cases = {
      {true, "", "https://crm.example/api/glants_local_bridge.php", true},
      {true, "  ", " https://crm.example/api/glants_local_bridge.php", true},
      {false, "", "https://crm.example/api/glants_local_bridge.php", false},
      {true, "db.example", "https://crm.example/api/glants_local_bridge.php", false},
      {true, "", "http://crm.example/api/glants_local_bridge.php", false},
      {true, "", "", false},
  };
  for (const auto& c : cases) {
    config::Settings settings;
    settings.enterprise_client_mode = c.client_mode;
    settings.db_host = c.db_host;
    settings.remote_bridge_url = c.url;
    EXPECT_EQ(bridge_mode(settings), c.expected) << c.client_mode << " '" << c.db_host << "' " << c.url;
  }
  // Only the URL is set, so the expected 40 also depends on the default request time limit in
  // Settings. Changing that default changes this number.
  config::Settings settings;
  settings.remote_bridge_url = "https://crm.example/b";
  EXPECT_EQ(bridge_client(settings).timeout_seconds(), 40);  // request time limit 25 + 15
}

TEST(RemoteBridgeClientSettings, ClientThatIsNotEnabledSendsNothing) {
  httplib::Server plain;
  // The handler runs on a server thread while the test reads the counter from its own, hence the
  // atomic.
  std::atomic<int> hits = 0;
  // The pattern matches every path and the reply is a success. If the client did send its request,
  // dashboard() would return normally and the ADD_FAILURE below would report it.
  plain.Post(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++hits;
    response.set_content(R"({"ok": true})", "application/json");
  });
  testing::LocalServer serving(plain, "plain bridge");
  RemoteBridgeClient client("http://127.0.0.1:" + std::to_string(serving.port()) + "/api/glants_local_bridge.php");
  try {
    client.dashboard("tok");
    ADD_FAILURE() << "an http:// bridge answered";
  } catch (const RemoteBridgeError& error) {
    EXPECT_STREQ(error.what(), "Puente seguro no configurado.");
  }
  serving.stop();
  EXPECT_EQ(hits, 0);
}

// The fake records requests in the order they arrive, so the calls below and the indices 0 to 4
// further down must stay in step. Adding or moving a call means renumbering the checks.
TEST_F(RemoteBridgeTest, ActionsSendJsonWithActionFirstTokenLastAndNoCookie) {
  RemoteBridgeClient bridge = client();
  // One client makes all five calls, so anything it carried over from one reply to the next
  // request, such as a cookie, would be seen in the later records.
  ordered_json login = bridge.authenticate("admin@acme.com.ar", "  clave con blancos ");
  EXPECT_EQ(login["token"], "tok-abc");
  EXPECT_EQ(login["company"]["empresa_id"], 12);
  bridge.dashboard("tok-abc");
  // The fake has to know search 7 before get_search asks for it.
  bridge_.set_search(7, {{"id", 7}, {"nombre", "Odontologos"}});
  EXPECT_EQ(bridge.get_search("tok-abc", 7)["search"]["nombre"], "Odontologos");
  EXPECT_EQ(bridge.sync_job("tok-abc", {{"id", 3}}, ordered_json::array({{{"id", 9}}}))["server_job_id"], 501);
  // The fields already hold a token, and the separate argument must win over it. The expected key
  // order action, extra, token also shows that the token is put at the end and not overwritten in
  // its old place.
  bridge.post("dashboard", {{"token", "from-keys"}, {"extra", 1}}, "tok-abc");

  auto requests = bridge_.requests();
  // Fatal on purpose: with fewer records the indexing below would read past the end of the vector.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/glants_local_bridge.php");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.headers.count("cookie"), 0u);
    EXPECT_EQ(request.headers.count("authorization"), 0u);
  }
  EXPECT_EQ(keys_of(requests[0].body), (std::vector<std::string>{"action", "email", "password"}));
  EXPECT_EQ(requests[0].body["password"], "  clave con blancos ");  // as typed
  EXPECT_EQ(keys_of(requests[1].body), (std::vector<std::string>{"action", "token"}));
  EXPECT_EQ(keys_of(requests[2].body), (std::vector<std::string>{"action", "search_id", "token"}));
  // The id must travel as the number 7, not as the text "7".
  EXPECT_TRUE(requests[2].body["search_id"].is_number_integer());
  EXPECT_EQ(keys_of(requests[3].body), (std::vector<std::string>{"action", "job", "leads", "token"}));
  EXPECT_EQ(keys_of(requests[4].body), (std::vector<std::string>{"action", "extra", "token"}));
  EXPECT_EQ(requests[4].body["token"], "tok-abc");
  // The raw text is searched because parsing hides duplicates: a body with two "token" keys would
  // parse into an object with one, and the checks above could still pass.
  EXPECT_EQ(requests[4].raw_body.find("from-keys"), std::string::npos);
}

// The messages fall into two groups. A 200 reply with JSON whose "ok" is absent or falsy gives the
// bridge's own message or a fixed fallback, while a bad status, a redirect or a body that is not
// JSON gives the connection prefix followed by a detail.
TEST_F(RemoteBridgeTest, EveryFailureOfACallHasItsMessage) {
  const std::string prefix = "No se pudo conectar con Korvandelo: ";
  struct Case {
    std::string name;
    std::function<void(FakeBridge&)> arrange;
    std::string expected;  // the whole message, or with `is_prefix` its beginning
    bool is_prefix = false;
    std::string also_contains = "";
  };
  // A message that is not text is turned into text, so the number 42 becomes "42". A reply that is
  // valid JSON but no object counts as a refusal, not as a connection failure.
  const std::vector<Case> cases = {
      {"refused with a message", [](FakeBridge& b) { b.set_mode(FakeBridgeMode::refuse_with_message); },
       "Operacion rechazada por el CRM"},
      {"refused without a message", [](FakeBridge& b) { b.set_mode(FakeBridgeMode::refuse_without_message); },
       "El puente seguro rechazo la operacion."},
      {"refused with an empty message",
       [](FakeBridge& b) { b.set_custom_reply(200, "application/json", R"({"ok": false, "message": ""})"); },
       "El puente seguro rechazo la operacion."},
      {"refused with a number as message",
       [](FakeBridge& b) { b.set_custom_reply(200, "application/json", R"({"ok": 0, "message": 42})"); }, "42"},
      {"ok missing", [](FakeBridge& b) { b.set_custom_reply(200, "application/json", R"({"message": "sin ok"})"); },
       "sin ok"},
      {"ok null", [](FakeBridge& b) { b.set_custom_reply(200, "application/json", R"({"ok": null})"); },
       "El puente seguro rechazo la operacion."},
      {"ok empty text", [](FakeBridge& b) { b.set_custom_reply(200, "application/json", R"({"ok": ""})"); },
       "El puente seguro rechazo la operacion."},
      {"ok empty list", [](FakeBridge& b) { b.set_custom_reply(200, "application/json", R"({"ok": []})"); },
       "El puente seguro rechazo la operacion."},
      {"reply not an object", [](FakeBridge& b) { b.set_custom_reply(200, "application/json", R"(["ok", true])"); },
       "El puente seguro rechazo la operacion."},
      {"status 500", [](FakeBridge& b) { b.set_mode(FakeBridgeMode::status_500); }, prefix, true, "HTTP 500"},
      {"HTML page", [](FakeBridge& b) { b.set_mode(FakeBridgeMode::html); }, prefix, true, "no es JSON"},
      {"empty body", [](FakeBridge& b) { b.set_custom_reply(200, "application/json", ""); }, prefix, true},
      {"redirect", [](FakeBridge& b) { b.set_mode(FakeBridgeMode::redirect); }, prefix, true, "HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same fake serves the whole table, so it goes back to normal before each row arranges its
    // own behaviour.
    bridge_.set_mode(FakeBridgeMode::normal);
    c.arrange(bridge_);
    std::string message = failure_of([&] { client().dashboard("tok-abc"); });
    if (c.is_prefix) {
      // rfind with position 0 can match only at the very start, which makes this a "starts with"
      // test.
      EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
    EXPECT_NE(message.find(c.also_contains), std::string::npos) << message;
    // Every call carries the token, and the message may end up on a screen or in a log, so it must
    // not repeat it.
    EXPECT_EQ(message.find("tok-abc"), std::string::npos) << message;
  }
  // The redirect was not followed: its target was never asked for.
  for (const auto& request : bridge_.requests()) EXPECT_EQ(request.target, "/api/glants_local_bridge.php");
}

// The counterpart of the falsy rows above. The values are pasted in as raw JSON; "[0]" counts as
// success because the list is not empty, even though its element is zero.
TEST_F(RemoteBridgeTest, TruthyOkValuesAreSuccess) {
  for (std::string ok : {"true", "1", "\"si\"", "[0]", "{\"a\": 1}", "0.5"}) {
    bridge_.set_custom_reply(200, "application/json", "{\"ok\": " + ok + ", \"server_job_id\": 4}");
    EXPECT_EQ(client().dashboard("tok-abc")["server_job_id"], 4) << ok;
  }
}

TEST_F(RemoteBridgeTest, NetworkFailuresAreConnectionFailures) {
  // Nothing is expected to listen on this port, so the attempt ends before TLS begins. The URL
  // must still be https, or the client would refuse with its "not configured" message without
  // trying to connect.
  int closed_port = testing::free_port();
  std::string refused = failure_of([&] {
    RemoteBridgeClient("https://127.0.0.1:" + std::to_string(closed_port) + "/api/glants_local_bridge.php")
        .dashboard("tok-abc");
  });
  EXPECT_EQ(refused.rfind("No se pudo conectar con Korvandelo: no se pudo abrir la conexion", 0), 0u) << refused;

  ::unsetenv("GLANTS_CA_FILE");  // the fake's own certificate is then trusted by nobody
  // The client is created after the variable is removed. Here the TCP connection succeeds and the
  // certificate check fails, which must give a different message from the refused port. TearDown
  // removes the variable again, which is harmless.
  std::string untrusted = failure_of([&] { client().dashboard("tok-abc"); });
  EXPECT_EQ(untrusted.rfind("No se pudo conectar con Korvandelo: fallo la conexion segura TLS", 0), 0u) << untrusted;
}

// The fake waits 20 s and the client allows 5, the smallest limit it accepts. The lower bound of 4
// s shows that the client really waited, and the upper bound of 8 s that it gave up long before
// the reply was due.
TEST_F(RemoteBridgeTest, SlowReplyEndsAtTheTimeLimit) {
  bridge_.set_mode(FakeBridgeMode::slow);
  bridge_.set_slow_seconds(20);
  // A steady clock is not moved by changes to the system time, so the measured span stays right.
  auto started = std::chrono::steady_clock::now();
  std::string message = failure_of([&] { RemoteBridgeClient(bridge_.url(), 5).dashboard("tok-abc"); });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(message.rfind("No se pudo conectar con Korvandelo: sin respuesta en 5 s", 0), 0u) << message;
  EXPECT_GE(seconds, 4.0);
  EXPECT_LT(seconds, 8.0);
}

TEST(BridgeNormalization, SearchObjectsGetBothSpellingsAndANameEvenWhenEmpty) {
  // A name of blanks counts as no name and is replaced by one built from the id: 7 gives
  // "Programacion #7". Text fields are trimmed before being copied to both spellings, and a key
  // with no second spelling here, such as "frecuencia", passes through.
  ordered_json unnamed = normalize_bridge_search_payload(
      {{"id", 7}, {"nombre", "  "}, {"provincia", " Santa Fe "}, {"ciudades_json", "[\"Rosario\"]"},
       {"pending_cities", {"Funes"}}, {"frecuencia", "semanal"}});
  EXPECT_EQ(unnamed["nombre"], "Programacion #7");
  EXPECT_EQ(unnamed["name"], "Programacion #7");
  EXPECT_EQ(unnamed["provincia"], "Santa Fe");
  EXPECT_EQ(unnamed["province"], "Santa Fe");
  EXPECT_EQ(unnamed["ciudades_json"], ordered_json::array());  // a text is no city list
  EXPECT_EQ(unnamed["cities"], ordered_json::array());
  EXPECT_EQ(unnamed["pending_cities"], ordered_json::array({"Funes"}));
  EXPECT_EQ(unnamed["frecuencia"], "semanal");

  // The empty "ciudades_json" does not hide the filled "cities": the list with entries wins and is
  // written under both names.
  ordered_json english = normalize_bridge_search_payload(
      {{"id", 8}, {"name", " Dentistas "}, {"province", "Cordoba"}, {"ciudades_json", ordered_json::array()},
       {"cities", {"Villa Maria", "Rio Cuarto"}}, {"keywords", {"dentista"}}});
  EXPECT_EQ(english["nombre"], "Dentistas");
  EXPECT_EQ(english["provincia"], "Cordoba");
  EXPECT_EQ(english["ciudades_json"], ordered_json::array({"Villa Maria", "Rio Cuarto"}));
  EXPECT_EQ(english["cities_json"], english["ciudades_json"]);
  EXPECT_EQ(english["keywords_json"], ordered_json::array({"dentista"}));

  // With no object there is no id either, so the generated name ends at "#". Lists still exist as
  // empty arrays, so code that loops over them needs no null check. A plain text is treated like
  // null.
  ordered_json absent = normalize_bridge_search_payload(nullptr);
  EXPECT_EQ(absent["nombre"], "Programacion #");
  EXPECT_EQ(absent["keywords"], ordered_json::array());
  EXPECT_EQ(normalize_bridge_search_payload("texto")["nombre"], "Programacion #");
}

TEST(BridgeNormalization, CardsGetObjectsForSearchSummaryAndOverviewAndKeepTheRest) {
  // The search inside a card goes through the same normalization as a lone one, which is why
  // "cities" appears although the input has none. An overview that is a text is replaced by an
  // empty object, while "latest_job" is left as it came.
  ordered_json bare = normalize_bridge_card({{"search", {{"id", 3}, {"nombre", "Bares"}}},
                                              {"latest_job", {{"id", 90}, {"status", "running"}}},
                                              {"overview", "no es objeto"}});
  EXPECT_EQ(bare["search"]["nombre"], "Bares");
  EXPECT_EQ(bare["search"]["cities"], ordered_json::array());
  EXPECT_EQ(bare["summary"], ordered_json::object());
  EXPECT_EQ(bare["overview"], ordered_json::object());
  EXPECT_EQ(bare["latest_job"]["id"], 90);

  ordered_json empty = normalize_bridge_card(nullptr);
  EXPECT_EQ(empty["search"]["nombre"], "Programacion #");
  EXPECT_EQ(empty["summary"], ordered_json::object());

  // A search that is the number 5 does not stop the rest of the card from being handled: a summary
  // that is already an object comes back unchanged.
  ordered_json summary = {{"running_count", 1}, {"insight", "Hay ciudades pendientes"}};
  EXPECT_EQ(normalize_bridge_card({{"search", 5}, {"summary", summary}})["summary"], summary);
}

}  // namespace
}  // namespace glants::services::remote_bridge
