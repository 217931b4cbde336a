// The OpenStreetMap client against the fake Nominatim and Overpass servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/services/overpass_osm.h"
#include "app/services/overpass_osm_internal.h"
#include "app/util/http_client.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/overpass_osm_test_access.h"
#include "tests/support/test_env.h"

namespace glants::services::overpass_osm {
namespace {

using Access = OSMOverpassClientTestAccess;

using testing::FakeOsmMode;

// Returns the bytes unchanged, since binary mode rules out newline translation. A file that cannot
// be opened gives an empty string and no error, so check that the file exists first or let the
// JSON parse that follows fail.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Keeps the order of the results, so one comparison with a list of names checks both which
// businesses came back and how they were ranked.
std::vector<std::string> names_of(const std::vector<OSMBusiness>& businesses) {
  std::vector<std::string> names;
  for (const auto& business : businesses) names.push_back(business.name);
  return names;
}

// GoogleTest builds a new fixture object for each test, so the recorded requests, the cache folder
// and the clock start fresh. Tests set the modes and answers of the fake servers, run a search,
// then look at what the servers received and what the cache folder holds.
class OsmClientTest : public ::testing::Test {
 protected:
  // The spacing state is reached through a process-wide instance and outlives the fixture. Without
  // the reset, a test would start with what the previous one left there, measured on a clock that
  // no longer exists.
  void SetUp() override { NominatimSpacing::instance().reset(); }

  // Clients made by one test share its servers, clock and folder, so a second client can find the
  // cache written by the first. The total limit of 0.4 seconds is below the two limits of 2
  // seconds, so it is the one that ends an unanswered request.
  std::unique_ptr<OSMOverpassClient> make_client() {
    // Short time-outs: the fake's "timeout" mode never answers.
    return std::make_unique<OSMOverpassClient>(fake.endpoints(), dir.path(), clock,
                                               OSMTimeouts{.connect_seconds = 2, .read_seconds = 2, .total_seconds = 0.4});
  }

  std::vector<OSMBusiness> search_cabanas(OSMOverpassClient& client, int max_results = 40) {
    return client.search("Cabañas", "Villa General Belgrano", std::string("Córdoba"), max_results);
  }

  // Clients are locals of the test bodies, so they are gone before these members are destroyed.
  // Keep it that way if a client ever becomes a member: it would have to be declared after them.
  util::FakeClock clock;
  testing::FakeOsm fake;
  testing::TempDir dir;
};

TEST_F(OsmClientTest, SearchGeocodesQueriesAndRanksTheElements) {
  auto client = make_client();
  auto found = search_cabanas(*client);

  EXPECT_EQ(names_of(found), (std::vector<std::string>{"Cabañas del Bosque", "Cabañas Los Pinos",
                                                       "Cabañas La Cumbrecita", "Complejo Alpino", "Hotel Edelweiss"}));
  // This has to be an ASSERT: the checks below index up to found[4], which would read past the end
  // of a shorter result.
  ASSERT_EQ(found.size(), 5u);
  std::vector<int> scores;
  for (const auto& business : found) scores.push_back(business.relevance_score);
  EXPECT_EQ(scores, (std::vector<int>{52, 50, 48, 30, 14}));

  // The first occurrence of a repeated element wins.
  const OSMBusiness& bosque = found[0];
  EXPECT_EQ(bosque.osm_type, "node");
  EXPECT_EQ(bosque.osm_id, 4411001);
  EXPECT_EQ(bosque.phone, "+54 3546 46-1234");
  EXPECT_EQ(bosque.email, "reservas@cabanasdelbosque.com.ar");
  EXPECT_EQ(bosque.address, "Av. San Martín 120, Villa General Belgrano, Córdoba, Argentina");
  EXPECT_EQ(bosque.postal_code, "X5194");
  // The coordinates are optional, so these checks also fail when there is no value. Exact equality
  // holds because the same decimal text parses to the same double; it would stop holding if the
  // client did arithmetic on them.
  EXPECT_EQ(bosque.latitude, -31.9781);
  EXPECT_EQ(bosque.longitude, -64.5612);
  EXPECT_EQ(bosque.website, "https://www.cabanasdelbosque.com.ar");
  EXPECT_EQ(bosque.facebook_url, "https://facebook.com/cabanasdelbosque");
  EXPECT_EQ(bosque.instagram_url, "https://instagram.com/cabanasdelbosque");
  EXPECT_EQ(bosque.category_text, "tourism=chalet");
  EXPECT_EQ(bosque.profile_url, "https://www.openstreetmap.org/node/4411001");
  EXPECT_EQ(bosque.tags.size(), 12u);

  // Named after its brand, placed at its center, city and province from the request.
  const OSMBusiness& alpino = found[3];
  EXPECT_EQ(alpino.osm_type, "way");
  EXPECT_EQ(alpino.latitude, -31.9702);
  EXPECT_EQ(alpino.longitude, -64.5589);
  EXPECT_EQ(alpino.city, "Villa General Belgrano");
  EXPECT_EQ(alpino.province, "Córdoba");
  EXPECT_EQ(alpino.country, "Argentina");
  // With no street to show, the address is only city, province and country joined by commas.
  EXPECT_EQ(alpino.address, "Villa General Belgrano, Córdoba, Argentina");
  EXPECT_EQ(alpino.category_text, "tourism=guest_house, description=Cabañas y suites");

  // A way without center has no coordinates; its own country tag wins.
  const OSMBusiness& cumbrecita = found[2];
  EXPECT_EQ(cumbrecita.latitude, std::nullopt);
  EXPECT_EQ(cumbrecita.country, "AR");
  EXPECT_EQ(found[4].profile_url, "https://www.openstreetmap.org/relation/6633003");
}

TEST_F(OsmClientTest, RequestsCarryTheAgentTheParametersAndTheRawQuery) {
  auto client = make_client();
  search_cabanas(*client);

  auto geocodings = fake.nominatim.requests();
  ASSERT_EQ(geocodings.size(), 1u);
  EXPECT_EQ(geocodings[0].method, "GET");
  // The whole map is compared, so an extra parameter fails the test just as a missing one does.
  EXPECT_EQ(geocodings[0].params, (std::map<std::string, std::string>{
                                      {"q", "Villa General Belgrano, Córdoba, Argentina"},
                                      {"format", "jsonv2"},
                                      {"limit", "1"}}));
  EXPECT_EQ(geocodings[0].user_agent, "KorvandeloGlants/1.0 (+https://korvandelo.com/contacto)");
  EXPECT_EQ(geocodings[0].accept_language, "es-AR,es;q=0.9,en;q=0.7");

  auto queries = fake.primary.requests();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].method, "POST");
  // The bounding box of the Nominatim answer, element limit 6 x 40.
  EXPECT_EQ(queries[0].body, _build_bbox_query(-32.0011, -64.5845, -31.9541, -64.54, "Cabañas", 240));
  EXPECT_EQ(queries[0].content_type, "");  // a raw body, not a form
  EXPECT_EQ(queries[0].user_agent, geocodings[0].user_agent);
  EXPECT_TRUE(fake.mirror.requests().empty());
}

TEST_F(OsmClientTest, KeepsAtMostMaxResultsAndAsksForAtLeastFortyElements) {
  auto client = make_client();
  auto found = search_cabanas(*client, 2);
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"Cabañas del Bosque", "Cabañas Los Pinos"}));
  // Six elements for each wanted result would give 6 x 2 = 12, which is below the floor, so 40 are
  // requested. The two businesses kept are the top two of the full ranking, which shows that the
  // cut comes after the sorting.
  EXPECT_TRUE(fake.primary.requests().at(0).body.ends_with("out center tags 40;"));
}

TEST_F(OsmClientTest, GeocodingIsCachedOnDiskForLaterClients) {
  {
    // The inner block destroys this client before the next one is made, so the later search can
    // only get the place from the disk.
    auto client = make_client();
    search_cabanas(*client);
  }
  auto file = dir.path() / "cache" / "geo_city" / "villa-general-belgrano-cordoba.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::string content = read_text(file);
  EXPECT_NE(content.find("Pedanía Los Reartes"), std::string::npos) << "non-ASCII is written unescaped: " << content;
  // JSON values compare without regard to key order, but a number never equals a string. The
  // coordinates must therefore be stored as numbers.
  nlohmann::json expected = {{"lat", -31.9783521},  {"lon", -64.5587934}, {"south", -32.0011}, {"north", -31.9541},
                             {"west", -64.5845},   {"east", -64.54},
                             {"display_name",
                              "Villa General Belgrano, Municipio de Villa General Belgrano, Pedanía Los Reartes, "
                              "Departamento Calamuchita, Córdoba, X5194, Argentina"}};
  EXPECT_EQ(nlohmann::json::parse(content), expected);
  // Nothing but the cache file is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);

  auto client = make_client();
  EXPECT_EQ(search_cabanas(*client).size(), 5u);
  // Two searches made one geocoding request but two Overpass requests: the place is cached, the
  // businesses are not.
  EXPECT_EQ(fake.nominatim.requests().size(), 1u);
  EXPECT_EQ(fake.primary.requests().size(), 2u);
}

TEST_F(OsmClientTest, CacheFileNamesAreSlugsOfCityAndProvince) {
  auto client = make_client();
  const auto folder = dir.path() / "cache" / "geo_city";
  EXPECT_TRUE(std::filesystem::is_directory(folder));  // made by the constructor
  // City and province are turned into slugs and joined with a hyphen, with accents folded to plain
  // letters. Without a province the name is the city's slug alone.
  EXPECT_EQ(Access::_cache_file(*client, "Córdoba", std::string("Córdoba")), folder / "cordoba-cordoba.json");
  EXPECT_EQ(Access::_cache_file(*client, "Villa María", std::nullopt), folder / "villa-maria.json");
  // Punctuation leaves an empty slug, and the fixed word "city" takes its place so that the file
  // still has a name.
  EXPECT_EQ(Access::_cache_file(*client, "¡¿?!", std::nullopt), folder / "city.json");
  // Dots and slashes act only as separators, so a city written like a relative path still names a
  // file directly inside the cache folder.
  EXPECT_EQ(Access::_cache_file(*client, "../../etc", std::string("x/y")), folder / "etc-x-y.json");

  // The paths above were only computed. These calls write the files, which shows that the writing
  // side uses the same names.
  ASSERT_TRUE(Access::_geocode_city(*client, "Córdoba", std::string("Córdoba")));
  ASSERT_TRUE(Access::_geocode_city(*client, "Villa María", std::nullopt));
  EXPECT_TRUE(std::filesystem::exists(folder / "cordoba-cordoba.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "villa-maria.json"));
}

TEST_F(OsmClientTest, AnUnusableCacheFileIsGeocodedAgainAndRewritten) {
  auto client = make_client();
  auto file = Access::_cache_file(*client, "Córdoba", std::string("Córdoba"));
  // Three ways to be unusable: JSON cut off in the middle, valid JSON without the four box values,
  // and valid JSON that is an array instead of an object.
  for (const char* broken : {R"({"lat": -31.4, "lon")", R"({"lat": -31.4, "lon": -64.1})", "[]"}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the client reads the file. Truncation removes the good content that the previous round
    // wrote.
    std::ofstream(file, std::ios::trunc) << broken;
    auto geo = Access::_geocode_city(*client, "Córdoba", std::string("Córdoba"));
    ASSERT_TRUE(geo) << broken;
    EXPECT_DOUBLE_EQ(geo->south, -31.5362396);
    EXPECT_DOUBLE_EQ(geo->east, -64.0663031);
    EXPECT_EQ(nlohmann::json::parse(read_text(file))["north"], -31.3068778) << broken;
  }
  // One request per round means that no broken file counted as a hit. It also shows that the
  // client goes back to the file each time, as the same client had already resolved this city in
  // the round before.
  EXPECT_EQ(fake.nominatim.requests().size(), 3u);
}

TEST_F(OsmClientTest, NoMatchOrNoFourValueBoxGivesNothingAndCachesNothing) {
  // The answer is keyed by the full query text. With no province given, the query is just the city
  // and the country.
  fake.nominatim.set_answer_for("Paraje Sin Caja, Argentina", testing::read_fixture("osm/nominatim_no_bbox.json"));
  auto client = make_client();
  EXPECT_TRUE(client->search("Cabañas", "Paraje Sin Caja").empty());
  EXPECT_TRUE(client->search("Cabañas", "Ciudad Inexistente", std::string("Córdoba")).empty());
  EXPECT_EQ(fake.nominatim.requests().size(), 2u);
  // Without a bounding box there is nothing to ask Overpass, so the search ends after the
  // geocoding step with an empty result, not an exception.
  EXPECT_TRUE(fake.primary.requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(client->cache_dir()));
}

TEST_F(OsmClientTest, NominatimErrorStatusIsRaisedWithoutRetry) {
  fake.nominatim.set_error_status(503);
  auto client = make_client();
  try {
    search_cabanas(*client);
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // does not catch it.
    FAIL() << "expected OverpassOsmError";
  } catch (const OverpassOsmError& error) {
    EXPECT_STREQ(error.what(), "Nominatim devolvio estado 503");
  }
  EXPECT_EQ(fake.nominatim.requests().size(), 1u);
  EXPECT_TRUE(fake.primary.requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(client->cache_dir()));
}

TEST_F(OsmClientTest, NominatimBodyThatIsNotJsonOrTransportFailureTravelsUnconverted) {
  auto client = make_client();
  fake.nominatim.set_mode(FakeOsmMode::invalid_json);
  // The handler for the source's own error comes first because the general one would also accept
  // it, and the test would then pass for the wrong type.
  try {
    search_cabanas(*client);
    FAIL() << "expected a failure";
  } catch (const OverpassOsmError&) {
    FAIL() << "must not be the source's error";
  } catch (const std::exception&) {
  }
  // The mode can change while the client is in use; its next request meets the new behaviour.
  fake.nominatim.set_mode(FakeOsmMode::timeout);
  try {
    search_cabanas(*client);
    FAIL() << "expected a time-out";
  } catch (const util::HttpError& error) {
    EXPECT_TRUE(error.is_timeout());
  }
  EXPECT_TRUE(std::filesystem::is_empty(client->cache_dir()));
}

// One row of the failover table. An empty error marks a search that must succeed, and only then
// are the names compared; otherwise only the message is. The primary has no request count here
// because each row expects exactly one.
struct FailoverCase {
  std::string name;
  FakeOsmMode primary;
  FakeOsmMode mirror;
  std::vector<std::string> names;  // when the search succeeds
  std::string error;               // when it fails; "{mirror}" stands for the mirror's URL
  size_t mirror_requests;
};
// GoogleTest finds this overload by argument lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const FailoverCase& c, std::ostream* out) { *out << c.name; }

class OverpassFailover : public OsmClientTest, public ::testing::WithParamInterface<FailoverCase> {};

TEST_P(OverpassFailover, TriesEachEndpointOnceAndReportsTheLastFailure) {
  const auto& c = GetParam();
  fake.primary.set_mode(c.primary);
  fake.mirror.set_mode(c.mirror);
  auto client = make_client();
  if (c.error.empty()) {
    EXPECT_EQ(names_of(search_cabanas(*client)), c.names);
  } else {
    // The table is filled in without access to the fixture's servers, so the mirror's address is
    // put in here. The placeholder is 8 characters long. Each failing row must contain it:
    // otherwise find returns npos and replace throws std::out_of_range.
    std::string expected = c.error;
    expected.replace(expected.find("{mirror}"), 8, fake.mirror.url());
    try {
      search_cabanas(*client);
      FAIL() << "expected OverpassOsmError";
    } catch (const OverpassOsmError& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
  // One request even after a 504 or a time-out: the client moves on to the next endpoint and does
  // not retry the same one.
  EXPECT_EQ(fake.primary.requests().size(), 1u);
  EXPECT_EQ(fake.mirror.requests().size(), c.mirror_requests);
}

// The primary's full ranking. The mirror answers with the single "Cabañas del Mirador", so the
// names alone tell which server the result came from.
const std::vector<std::string> kPrimaryNames = {"Cabañas del Bosque", "Cabañas Los Pinos", "Cabañas La Cumbrecita",
                                                "Complejo Alpino", "Hotel Edelweiss"};

// A valid answer without elements counts as success, so "empty_answer" never reaches the mirror.
// When both fail, the message describes the mirror's failure: "504_then_not_json" reports the bad
// JSON and drops the 504. Row names become part of the test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, OverpassFailover,
    ::testing::Values(
        FailoverCase{"primary_answers", FakeOsmMode::normal, FakeOsmMode::normal, kPrimaryNames, "", 0},
        FailoverCase{"primary_504_mirror_200", FakeOsmMode::status_error, FakeOsmMode::normal,
                     {"Cabañas del Mirador"}, "", 1},
        FailoverCase{"primary_times_out", FakeOsmMode::timeout, FakeOsmMode::normal, {"Cabañas del Mirador"}, "", 1},
        FailoverCase{"primary_not_json", FakeOsmMode::invalid_json, FakeOsmMode::normal, {"Cabañas del Mirador"}, "",
                     1},
        FailoverCase{"empty_answer", FakeOsmMode::empty, FakeOsmMode::normal, {}, "", 0},
        FailoverCase{"both_504", FakeOsmMode::status_error, FakeOsmMode::status_error, {},
                     "Overpass devolvio estado 504 en {mirror}", 1},
        FailoverCase{"both_time_out", FakeOsmMode::timeout, FakeOsmMode::timeout, {},
                     "Overpass no respondio a tiempo en {mirror}", 1},
        FailoverCase{"504_then_not_json", FakeOsmMode::status_error, FakeOsmMode::invalid_json, {},
                     "Overpass devolvio una respuesta que no es JSON en {mirror}", 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(OsmClientTest, UnreachableEndpointIsSkippedAndNoEndpointAtAllIsAnError) {
  auto endpoints = fake.endpoints();
  // Nothing is expected to listen on port 1, so the connection is refused at once and the mirror
  // gets its turn.
  endpoints.overpass_urls = {"http://127.0.0.1:1/api/interpreter", fake.mirror.url()};
  OSMOverpassClient client(endpoints, dir.path(), clock, OSMTimeouts{2, 2, 0.4});
  EXPECT_EQ(names_of(client.search("Cabañas", "Villa General Belgrano", std::string("Córdoba"))),
            (std::vector<std::string>{"Cabañas del Mirador"}));

  endpoints.overpass_urls = {"http://127.0.0.1:1/api/interpreter"};
  OSMOverpassClient unreachable(endpoints, dir.path(), clock, OSMTimeouts{2, 2, 0.4});
  try {
    unreachable.search("Cabañas", "Villa General Belgrano", std::string("Córdoba"));
    FAIL() << "expected OverpassOsmError";
  } catch (const OverpassOsmError& error) {
    EXPECT_STREQ(error.what(), "No fue posible conectar con Overpass en http://127.0.0.1:1/api/interpreter");
  }

  // With an empty list there is no failed attempt to describe, so the message is the general one
  // and names no endpoint.
  endpoints.overpass_urls = {};
  OSMOverpassClient none(endpoints, dir.path(), clock);
  try {
    none.search("Cabañas", "Villa General Belgrano", std::string("Córdoba"));
    FAIL() << "expected OverpassOsmError";
  } catch (const OverpassOsmError& error) {
    EXPECT_STREQ(error.what(), "No fue posible consultar Overpass");
  }
}

// A listener that takes each connection and closes it without a word.
class SilentCloser {
 public:
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
  // then reads it back into the same struct. A failed socket call leaves -1, which bind rejects,
  // so the one check below covers it too.
  SilentCloser() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listener");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and the port are set. A client that connects before the
    // first accept simply waits in the listen backlog.
    thread_ = std::thread([this] {
      while (true) {
        int connection = ::accept(listener_, nullptr, nullptr);
        // This is the way out of the loop: accept fails once the destructor has shut the listener
        // down.
        if (connection < 0) return;
        ::close(connection);
      }
    });
  }
  // Shutting down the socket wakes an accept that is blocked on it; closing the descriptor alone
  // would not reliably do so on Linux, and the join could wait forever.
  ~SilentCloser() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Destroying a std::thread that is still joinable ends the program, so the join has to happen
    // before the members go.
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each common transport failure reaches the scan event as a Spanish sentence
// naming the endpoint; libcurl's English text stays out of it.
TEST_F(OsmClientTest, TransportFailuresAreToldInSpanishWithTheEndpoint) {
  SilentCloser closer;
  fake.primary.set_mode(FakeOsmMode::timeout);
  std::string plain_as_tls = fake.mirror.url();
  // Replaces the four letters "http" and keeps the port, so the client starts a TLS handshake with
  // a server that speaks plain HTTP.
  plain_as_tls.replace(0, 4, "https");
  // A label longer than 63 characters cannot be looked up: resolving fails
  // here, without asking any name server.
  std::string unresolvable = "http://" + std::string(70, 'a') + ".invalid/api/interpreter";
  // Here the connection succeeds and then ends without a byte of reply, which must read
  // differently from a refused one.
  std::string cut = "http://127.0.0.1:" + std::to_string(closer.port()) + "/api/interpreter";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1/api/interpreter", "No fue posible conectar con Overpass en http://127.0.0.1:1/api/interpreter"},
      {fake.primary.url(), "Overpass no respondio a tiempo en " + fake.primary.url()},
      {plain_as_tls, "Fallo la conexion segura (TLS) con Overpass en " + plain_as_tls},
      {unresolvable, "No se encontro el nombre del servidor de Overpass en " + unresolvable},
      {cut, "Overpass corto la conexion en " + cut},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    // Each address is the only endpoint of its client, so its failure is also the last one and
    // decides the message. Geocoding still goes through the working fake.
    auto endpoints = fake.endpoints();
    endpoints.overpass_urls = {url};
    OSMOverpassClient client(endpoints, dir.path(), clock, OSMTimeouts{2, 2, 0.4});
    try {
      search_cabanas(client);
      // FAIL would return from the test and skip the remaining addresses; this records the failure
      // and carries on with the loop.
      ADD_FAILURE() << "expected OverpassOsmError";
    } catch (const OverpassOsmError& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

TEST_F(OsmClientTest, CloseEndsTheClient) {
  auto client = make_client();
  client->close();
  // Closing twice is allowed. The search after it is refused with a logic_error before even the
  // geocoding request goes out.
  client->close();
  EXPECT_THROW(search_cabanas(*client), std::logic_error);
  EXPECT_TRUE(fake.nominatim.requests().empty());
}

}  // namespace
}  // namespace glants::services::overpass_osm
