// The directory client against a fake directory on 127.0.0.1: wordings of the
// keyword, dedupe and ranking across pages, retries, time-outs, redirects,
// charsets and oversized bodies.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include <chrono>

#include "app/config/config.h"
#include "app/services/jobs/sources.h"
#include "app/services/paginas_amarillas.h"
#include "app/util/http_client.h"
#include "tests/fakes/fake_directory.h"
#include "tests/support/test_env.h"

namespace glants::services {
namespace {

using testing::FakeDirectory;
using testing::FakeDirectoryAnswer;
using Strings = std::vector<std::string>;

// Short enough for fast hanging-server tests, long enough for a busy machine.
PaginasAmarillasTimeouts short_timeouts() {
  // Starts from the default values, so a field added to the struct later keeps its default here.
  PaginasAmarillasTimeouts timeouts;
  timeouts.connect_seconds = 2.0;
  timeouts.read_seconds = 1.0;
  return timeouts;
}

class DirectorySearch : public ::testing::Test {
 protected:
  // The order matters: members are built from top to bottom, and the client's initializer asks the
  // server for its address and takes the clock. Declared above them, the client would use objects
  // that do not exist yet.
  FakeDirectory fake;
  util::FakeClock clock;
  PaginasAmarillasClient client{fake.base_url(), short_timeouts(), clock};

  static Strings names(const std::vector<PABusiness>& businesses) {
    Strings out;
    for (const auto& b : businesses) out.push_back(b.name);
    return out;
  }

  // An error page without listings, to be served with any status code.
  static FakeDirectoryAnswer status(int code) {
    FakeDirectoryAnswer answer;
    answer.status = code;
    answer.body = "<html><body>Error</body></html>";
    return answer;
  }

  // Runs search and returns the message of the PaginasAmarillasError it raises.
  std::string search_error(const std::string& keyword, const std::string& city) {
    // Only the directory's own error is turned into a message; another exception type leaves the
    // function and fails the test. FAIL cannot be used here, since it returns nothing from a
    // function that must return a string.
    try {
      client.search(keyword, city, 40);
    } catch (const PaginasAmarillasError& error) {
      return error.what();
    }
    ADD_FAILURE() << "search did not fail";
    return "";
  }
};

// A search and the exact request paths it must cause, in order.
struct WordingCase {
  std::string keyword;
  std::string city;
  Strings paths;
};

void PrintTo(const WordingCase& c, std::ostream* os) { *os << '"' << c.keyword << "\" / \"" << c.city << '"'; }

class DirectoryWordings : public DirectorySearch, public ::testing::WithParamInterface<WordingCase> {};

TEST_P(DirectoryWordings, RequestsOnePagePerWordingInOrder) {
  // No page is served, so nothing is found, the cap of 40 is never reached and each wording gets
  // its request. This relies on the fake giving an unknown path a successful page without
  // listings, because an error status would be retried and then raised.
  EXPECT_TRUE(client.search(GetParam().keyword, GetParam().city, 40).empty());
  EXPECT_EQ(fake.request_paths(), GetParam().paths);
  for (const auto& request : fake.requests()) {
    EXPECT_EQ(request.user_agent, paginas_amarillas::USER_AGENT);
    EXPECT_EQ(request.accept_language, "es-AR,es;q=0.9,en;q=0.7");
  }
}

// The first keyword goes from its full form to the form without "de", then to word pairs and
// finally to a single word. Accents are folded in both parts of the path. A one-word keyword has
// nothing to shorten and gives one request.
INSTANTIATE_TEST_SUITE_P(
    Keywords, DirectoryWordings,
    ::testing::Values(WordingCase{"Fabrica de muebles de madera",
                                  "Rosario",
                                  {"/b/fabrica-de-muebles-de-madera/rosario", "/b/fabrica-muebles-madera/rosario",
                                   "/b/fabrica-muebles/rosario", "/b/muebles-madera/rosario", "/b/fabrica/rosario"}},
                      WordingCase{"Construcción de casas",
                                  "San Miguel de Tucumán",
                                  {"/b/construccion-de-casas/san-miguel-de-tucuman", "/b/casas/san-miguel-de-tucuman"}},
                      WordingCase{"bar", "Córdoba", {"/b/bar/cordoba"}}));

TEST_F(DirectorySearch, ReadsRosarioListingWithLocalityAndProvince) {
  fake.serve_fixture("muebles", "rosario", "next_data_rosario.html");
  auto found = client.search("Muebles", "Rosario", 40);
  // The page also lists Maderas Funes, which the local filter removes because other listings are
  // in Rosario. The ASSERT protects the access to found[0] below.
  ASSERT_EQ(names(found), (Strings{"Muebles Rosario SA", "Carpintería Del Sur", "Taller Oroño"}));
  EXPECT_EQ(found[0].city, "Rosario");
  EXPECT_EQ(found[0].province, "Santa Fe");
  EXPECT_EQ(found[0].country, "Argentina");
  EXPECT_EQ(found[0].profile_url, fake.base_url() + "/empresas/muebles-rosario/rosario/123");
  EXPECT_EQ(fake.request_paths(), (Strings{"/b/muebles/rosario"}));
}

TEST_F(DirectorySearch, DedupesAcrossWordingsAndRanksTheWhole) {
  // "muebles de madera" is tried as itself, "muebles madera", "muebles", "madera".
  fake.serve_fixture("muebles-de-madera", "rosario", "next_data_rosario.html");
  fake.serve_fixture("muebles-madera", "rosario", "second_variant.html");
  auto found = client.search("muebles de madera", "Rosario", 40);
  // The second page's "MUEBLES ROSARIO SA" is the same business and is dropped.
  EXPECT_EQ(names(found), (Strings{"Muebles Rosario SA", "Carpintería Del Sur", "Taller Oroño", "Placares Fisherton"}));
  // Four results are far below the cap of 40, so the last two wordings are still requested
  // although they add nothing.
  EXPECT_EQ(fake.request_paths().size(), 4u);
}

TEST_F(DirectorySearch, StopsRequestingAtTheCap) {
  fake.serve_fixture("muebles-de-madera", "rosario", "second_variant.html");
  fake.serve_fixture("muebles-madera", "rosario", "next_data_rosario.html");
  // The first page already holds two local listings, which meets the cap of 2, so the second
  // wording is never requested. The capitals in the first name show which page it came from.
  auto found = client.search("muebles de madera", "Rosario", 2);
  EXPECT_EQ(names(found), (Strings{"MUEBLES ROSARIO SA", "Placares Fisherton"}));
  EXPECT_EQ(fake.request_paths(), (Strings{"/b/muebles-de-madera/rosario"}));
}

TEST_F(DirectorySearch, PageCapCountsListingsAsTheyArriveBeforeTheLocalFilter) {
  // With a cap of 2 the first page stops after Maderas Funes and Muebles
  // Rosario; the local filter then leaves one, so the next wording is read.
  fake.serve_fixture("muebles-de-madera", "rosario", "next_data_rosario.html");
  fake.serve_fixture("muebles-madera", "rosario", "second_variant.html");
  // The second page repeats Muebles Rosario in capitals. It is dropped as a duplicate, so the free
  // place goes to Placares Fisherton.
  auto found = client.search("muebles de madera", "Rosario", 2);
  EXPECT_EQ(names(found), (Strings{"Muebles Rosario SA", "Placares Fisherton"}));
  EXPECT_EQ(fake.request_paths(), (Strings{"/b/muebles-de-madera/rosario", "/b/muebles-madera/rosario"}));
}

TEST_F(DirectorySearch, LocalListingsOfALaterPageDropEarlierOutsiders) {
  // The first page has only businesses from other cities. They are held until the later page
  // brings local ones, so the filter must look at all pages together and not at each page alone.
  fake.serve_fixture("muebles-de-madera", "rosario", "outside_city.html");
  fake.serve_fixture("muebles-madera", "rosario", "second_variant.html");
  EXPECT_EQ(names(client.search("muebles de madera", "Rosario", 40)),
            (Strings{"MUEBLES ROSARIO SA", "Placares Fisherton"}));
}

TEST_F(DirectorySearch, OutsidersStayWhenNothingIsLocal) {
  // With no local listing on any page, the filter removes nothing and the outsiders are returned
  // instead of an empty list.
  fake.serve_fixture("muebles-de-madera", "rosario", "outside_city.html");
  EXPECT_EQ(names(client.search("muebles de madera", "Rosario", 40)),
            (Strings{"Maderera Funes", "Placares Pérez", "Muebles Roldán"}));
}

class DirectoryStatus : public DirectorySearch, public ::testing::WithParamInterface<int> {};

TEST_P(DirectoryStatus, IsRetriedTwiceThenEndsTheSearch) {
  const int code = GetParam();
  // The first wording has results; they are not returned when a later page fails.
  fake.serve_fixture("muebles-de-madera", "rosario", "next_data_rosario.html");
  fake.serve("/b/muebles-madera/rosario", status(code));
  // The message carries the status code. A 404 goes through the same retries as a 500; it does not
  // mean "no results".
  EXPECT_EQ(search_error("muebles de madera", "Rosario"), "Paginas Amarillas devolvio estado " + std::to_string(code));
  EXPECT_EQ(fake.request_paths(), (Strings{"/b/muebles-de-madera/rosario", "/b/muebles-madera/rosario",
                                           "/b/muebles-madera/rosario", "/b/muebles-madera/rosario"}));
  // Pauses come between attempts only: 0.8 seconds before the second and double that before the
  // third, with none after the last. They are recorded by the fake clock and take no real time.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.8, 1.6}));
}

INSTANTIATE_TEST_SUITE_P(Codes, DirectoryStatus, ::testing::Values(404, 408, 429, 500, 503));

TEST_F(DirectorySearch, RecoversWhenARetrySucceeds) {
  FakeDirectoryAnswer page;
  page.body = FakeDirectory::fixture("graph.html");
  // The answers are handed out in order, one per request, so the page arrives on the third and
  // last attempt.
  fake.serve_sequence("/b/carpinteria/rosario", {status(500), status(429), page});
  EXPECT_EQ(names(client.search("carpinteria", "Rosario", 40)), (Strings{"Carpintería El Roble"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.8, 1.6}));
}

TEST_F(DirectorySearch, ReportsTheStatusOfTheLastAttempt) {
  FakeDirectoryAnswer hang;
  hang.mode = FakeDirectoryAnswer::Mode::hang;
  // Three attempts fail in three ways: a time-out, a 500 and a 404. Only the last one decides the
  // message.
  fake.serve_sequence("/b/carpinteria/rosario", {hang, status(500), status(404)});
  EXPECT_EQ(search_error("carpinteria", "Rosario"), "Paginas Amarillas devolvio estado 404");
}

class DirectoryHang : public DirectorySearch, public ::testing::WithParamInterface<FakeDirectoryAnswer::Mode> {};

TEST_P(DirectoryHang, TimesOutWithinTheConfiguredTimeouts) {
  FakeDirectoryAnswer answer;
  answer.mode = GetParam();
  answer.body = FakeDirectory::fixture("graph.html");
  fake.serve("/b/carpinteria/rosario", answer);
  // Measured on the real clock, because the read time-out runs in real time even though the pauses
  // do not.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(search_error("carpinteria", "Rosario"), "Paginas Amarillas no respondio a tiempo");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Three attempts, each ended by the one-second read time-out (libcurl
  // checks it once a second); the pauses go to the fake clock.
  EXPECT_GE(seconds, 2.5);
  // With a read time-out of 1 second the upper bound is 3 x (1 + 1.5) = 7.5 seconds, leaving 1.5
  // seconds of slack per attempt.
  EXPECT_LT(seconds, 3 * (short_timeouts().read_seconds + 1.5));
  EXPECT_EQ(fake.request_paths().size(), 3u);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.8, 1.6}));
}

INSTANTIATE_TEST_SUITE_P(Modes, DirectoryHang,
                         ::testing::Values(FakeDirectoryAnswer::Mode::hang, FakeDirectoryAnswer::Mode::hang_mid_body),
                         [](const auto& info) {
                           // Every mode except hang is named MidBody. A third mode would need a
                           // name of its own, since test names must be unique.
                           return info.param == FakeDirectoryAnswer::Mode::hang ? "BeforeHeaders" : "MidBody";
                         });

TEST(DirectoryTransport, RefusedConnectionIsATimeoutForTheUser) {
  std::string closed_origin;
  {
    // The server lives only inside this block. Its address is copied out, and once it is destroyed
    // nothing should be listening there, so connections are refused. A refusal gets the same
    // message and the same two retries as a time-out.
    FakeDirectory gone;
    closed_origin = gone.base_url();
  }
  util::FakeClock clock;
  PaginasAmarillasClient client(closed_origin, short_timeouts(), clock);
  try {
    client.search("carpinteria", "Rosario");
    FAIL() << "search did not fail";
  } catch (const PaginasAmarillasError& error) {
    EXPECT_STREQ(error.what(), "Paginas Amarillas no respondio a tiempo");
  }
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{0.8, 1.6}));
}

TEST_F(DirectorySearch, FollowsRedirects) {
  FakeDirectoryAnswer moved = status(301);
  // The target is given as a path only, so the client has to resolve it against the origin of the
  // first request.
  moved.location = "/b/carpinteria/rosario-santa-fe";
  fake.serve("/b/carpinteria/rosario", moved);
  FakeDirectoryAnswer page;
  page.body = FakeDirectory::fixture("graph.html");
  fake.serve("/b/carpinteria/rosario-santa-fe", page);
  EXPECT_EQ(names(client.search("carpinteria", "Rosario", 40)), (Strings{"Carpintería El Roble"}));
}

TEST_F(DirectorySearch, RedirectLoopLeavesAsAnHttpErrorWithoutRetries) {
  FakeDirectoryAnswer loop = status(302);
  // The page redirects to itself. Following it ends in the HTTP layer's error, which is not
  // converted to the directory's own type, and the empty list of pauses shows that it is not
  // retried.
  loop.location = "/b/carpinteria/rosario";
  fake.serve("/b/carpinteria/rosario", loop);
  EXPECT_THROW(client.search("carpinteria", "Rosario", 40), util::HttpError);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(DirectorySearch, NothingToSearchMakesNoRequest) {
  // Covers empty text, blanks only, and punctuation that leaves nothing to put in a path. Either
  // part being unusable is enough to end the search early with an empty list.
  for (const auto& [keyword, city] : std::vector<std::pair<std::string, std::string>>{
           {"muebles", ""}, {"muebles", "  "}, {"muebles", "¿?"}, {"", "Rosario"}, {" \t ", "Rosario"}, {"¡!", "Rosario"}}) {
    EXPECT_TRUE(client.search(keyword, city, 40).empty()) << keyword << " / " << city;
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DirectorySearch, DecodesTheDeclaredCharset) {
  FakeDirectoryAnswer page;
  page.body = FakeDirectory::fixture("latin1.html");
  // In ISO-8859-1 the "ñ" is the single byte F1, which is not valid UTF-8 in this name. The
  // expected name only comes out if the charset in this header is applied.
  page.content_type = "text/html; charset=ISO-8859-1";
  fake.serve("/b/muebles/rosario", page);
  EXPECT_EQ(names(client.search("muebles", "Rosario", 40)), (Strings{"Mueblería Añoranzas"}));
}

// On Linux this is in KiB. It is the highest value the process has ever reached and never falls,
// so a difference between two calls shows only growth beyond the earlier peak.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(DirectorySearch, HostileHugeBodyIsCutAtTheCap) {
  // 50 MB of script openings that never close.
  FakeDirectoryAnswer flood;
  // The stream would run to 50 MiB if the client kept reading, about twice the 24 MiB allowed
  // below, so a missing cap shows up clearly.
  flood.mode = FakeDirectoryAnswer::Mode::stream;
  flood.body = R"(<script type="application/ld+json"><script {"@type":"LocalBusiness","name":"x",)";
  flood.stream_bytes = 50 * 1024 * 1024;
  fake.serve("/b/muebles/rosario", flood);

  long rss_before = peak_rss_kib();
  auto start = std::chrono::steady_clock::now();
  // A body cut at the cap is not an error: what was read is parsed as usual and here yields no
  // listings.
  EXPECT_TRUE(client.search("muebles", "Rosario", 40).empty());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0);
  // The client stopped reading near the 8 MiB cap (socket buffers add a little).
  EXPECT_LT(fake.streamed_bytes(), 24u * 1024 * 1024);
  // Raw and decoded copies of at most 8 MiB each, plus the matcher's budget.
  EXPECT_LT(peak_rss_kib() - rss_before, 96 * 1024);
}

TEST_F(DirectorySearch, SweepSourcesFromTheSettingsTargetTheConfiguredOrigin) {
  // The settings are read once per process; this is the only reader here.
  ::setenv("GLANTS_PA_BASE_URL", (fake.base_url() + "/").c_str(), 1);
  testing::TempDir dir;
  auto sources = services::jobs::make_lead_sources(config::get_settings(), dir.path());
  fake.serve_fixture("carpinteria", "rosario", "graph.html");
  EXPECT_EQ(names(sources->search_paginas_amarillas("carpinteria", "Rosario", 20)), (Strings{"Carpintería El Roble"}));
  sources->close();
}

TEST_F(DirectorySearch, SearchAfterCloseIsRefused) {
  client.close();
  // A second close is harmless. A later search throws a logic_error, not the directory's own error
  // type, which keeps misuse apart from a failing server.
  client.close();
  EXPECT_THROW(client.search("muebles", "Rosario", 40), std::logic_error);
}

}  // namespace
}  // namespace glants::services
