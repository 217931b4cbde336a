// Website enrichment against fake business websites served on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/services/enrichment.h"
#include "tests/fakes/fake_websites.h"
#include "tests/support/test_env.h"

namespace {

namespace enr = glants::services::enrichment;
using glants::testing::FakePage;
using glants::testing::FakeWebsites;
using glants::testing::read_fixture;

constexpr double kTimeout = 2.0;

std::string fixture(const std::string& name) { return read_fixture("websites/" + name); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool is_empty(const enr::WebsiteEnrichment& r) {
  return !r.email && !r.phone && !r.normalized_phone && !r.facebook_url && !r.instagram_url && !r.linkedin_url;
}

class Enrichment : public ::testing::Test {
 protected:
  enr::WebsiteEnrichment enrich(const std::string& host, double timeout = kTimeout) {
    return enr::enrich_from_website(sites.origin(host), timeout);
  }
  FakeWebsites sites;
};

// The home page redirects from the bare host to "www."; its contact pages stay
// same-site, other sites' contact pages are not read, and each field comes from
// where the site has it: a script, an anchor, a tel link, the text.
TEST_F(Enrichment, ReadsHomeAndSameSiteContactPagesAfterWwwRedirect) {
  sites.add_redirect("panaderia.localhost", "/", "http://www.panaderia.localhost:{{PORT}}/");
  sites.add_html("www.panaderia.localhost", "/", fixture("panaderia_home.html"));
  sites.add_html("www.panaderia.localhost", "/contacto", fixture("panaderia_contacto.html"));
  sites.add_html("www.panaderia.localhost", "/nosotros", fixture("panaderia_nosotros.html"));
  sites.add_html("www.panaderia.localhost", "/productos", "<p>ventas@productos.com</p>");
  sites.add_html("otra.localhost", "/contacto", "<p>proveedor@otra.com 0351 999-9999</p>");

  enr::WebsiteEnrichment result = enrich("panaderia.localhost");

  EXPECT_EQ(result.email, "pedidos@panaderia-laesquina.com.ar");
  EXPECT_EQ(result.phone, "543515551234");
  EXPECT_EQ(result.normalized_phone, "3515551234");
  EXPECT_EQ(result.facebook_url, "https://www.facebook.com/PanaderiaLaEsquina");
  EXPECT_EQ(result.instagram_url, "https://www.instagram.com/panaderia.laesquina/");
  EXPECT_EQ(result.linkedin_url, "https://ar.linkedin.com/company/panaderia-la-esquina");
  EXPECT_EQ(sites.requests(),
            (std::vector<std::string>{"panaderia.localhost /", "www.panaderia.localhost /",
                                      "www.panaderia.localhost /contacto", "www.panaderia.localhost /nosotros"}));
  EXPECT_EQ(sites.user_agents(), (std::vector<std::string>(4, "")));  // no headers of our own
}

TEST_F(Enrichment, RedirectToAnotherDomainLeavesNoCandidatePages) {
  sites.add_redirect("vieja.localhost", "/", "http://nueva.localhost:{{PORT}}/", 302);
  sites.add_html("nueva.localhost", "/", R"(<a href="/contacto">Contacto</a> <p>hola@nueva.com.ar</p>)");
  sites.add_html("nueva.localhost", "/contacto", R"(<a href="tel:0351 555-1234">Tel</a>)");

  enr::WebsiteEnrichment result = enrich("vieja.localhost");

  EXPECT_EQ(result.email, "hola@nueva.com.ar");
  EXPECT_FALSE(result.phone);
  EXPECT_EQ(sites.count("nueva.localhost", "/contacto"), 0u);
}

// Every same-site URL of a host named with a hint word is a candidate: the
// first four same-site links are read, the fifth is not.
TEST_F(Enrichment, HostWithHintWordReadsFirstFourSameSiteLinks) {
  sites.add_html("miempresa.localhost", "/",
                 R"(<a href="https://www.facebook.com/miempresa">fb</a><a href="/a">a</a><a href="/a">a</a>)"
                 R"(<a href="/b">b</a><a href="http://otra.localhost:{{PORT}}/contacto">x</a><a href="/c">c</a>)"
                 R"(<a href="mailto:info@miempresa.com">m</a><a href="/d">d</a><a href="/e">e</a>)");
  for (std::string path : {"/a", "/b", "/c"}) sites.add_html("miempresa.localhost", path, "<p>nada</p>");
  sites.add_html("miempresa.localhost", "/d", "<p>Tel. 0351 444-5566</p>");
  sites.add_html("miempresa.localhost", "/e", R"(<a href="https://instagram.com/miempresa">ig</a>)");

  enr::WebsiteEnrichment result = enrich("miempresa.localhost");

  EXPECT_EQ(result.email, "info@miempresa.com");
  EXPECT_EQ(result.normalized_phone, "3514445566");  // from /d, the fourth candidate
  EXPECT_FALSE(result.instagram_url);                // /e was not read
  for (std::string path : {"/a", "/b", "/c", "/d"}) EXPECT_EQ(sites.count("miempresa.localhost", path), 1u) << path;
  EXPECT_EQ(sites.count("miempresa.localhost", "/e"), 0u);
  EXPECT_EQ(sites.count("otra.localhost", "/contacto"), 0u);
}

TEST_F(Enrichment, FragmentLinkFetchesHomePageAgainOnce) {
  sites.add_html("ancla.localhost", "/",
                 R"(<a href="#contacto">Contacto</a> <a href="#contacto">Escribinos</a> <a href="#arriba">^</a>)");

  enr::enrich_from_website(sites.origin("ancla.localhost"), kTimeout);

  EXPECT_EQ(sites.count("ancla.localhost", "/"), 2u);
}

// A home page below a folder: "#contacto" reads that page again, not the
// folder's index, which the site never links; a query-only link keeps the
// page's path; a link broken over two lines is still followed.
TEST_F(Enrichment, FragmentAndQueryLinksResolveAgainstTheHomePageItself) {
  sites.add_redirect("carpeta.localhost", "/", "http://carpeta.localhost:{{PORT}}/inicio/index.html", 302);
  sites.add_html("carpeta.localhost", "/inicio/index.html",
                 "<a href=\"#contacto\">Contacto</a> <a href=\"?seccion=ubicacion\">Donde estamos</a>"
                 "<a href=\"nosotros/\n\tequipo.html\">Nosotros</a>");
  sites.add_html("carpeta.localhost", "/inicio/", "<p>nunca@enlazado.com</p>");
  sites.add_html("carpeta.localhost", "/inicio/nosotros/equipo.html", "<p>equipo@carpeta.com.ar</p>");

  enr::WebsiteEnrichment result = enrich("carpeta.localhost");

  EXPECT_EQ(result.email, "equipo@carpeta.com.ar");
  EXPECT_EQ(sites.count("carpeta.localhost", "/inicio/"), 0u);
  // The home page, then "#contacto" and "?seccion=ubicacion", both that same page.
  EXPECT_EQ(sites.count("carpeta.localhost", "/inicio/index.html"), 3u);
  EXPECT_EQ(sites.count("carpeta.localhost", "/inicio/nosotros/equipo.html"), 1u);
}

// One-page sites: what a single home page gives.
struct OnePageCase {
  std::string name;
  std::string body;
  std::string content_type;
  enr::WebsiteEnrichment expected;
};

void PrintTo(const OnePageCase& c, std::ostream* out) { *out << c.name; }

class OnePageSite : public ::testing::TestWithParam<OnePageCase> {};

TEST_P(OnePageSite, Gives) {
  const OnePageCase& c = GetParam();
  FakeWebsites sites;
  sites.add_html("sitio.localhost", "/", c.body, c.content_type);
  enr::WebsiteEnrichment result = enr::enrich_from_website(sites.origin("sitio.localhost"), kTimeout);
  EXPECT_EQ(result.email, c.expected.email);
  EXPECT_EQ(result.phone, c.expected.phone);
  EXPECT_EQ(result.normalized_phone, c.expected.normalized_phone);
  EXPECT_EQ(result.facebook_url, c.expected.facebook_url);
  EXPECT_EQ(result.instagram_url, c.expected.instagram_url);
  EXPECT_EQ(result.linkedin_url, c.expected.linkedin_url);
}

enr::WebsiteEnrichment expect(std::optional<std::string> email, std::optional<std::string> phone = {},
                              std::optional<std::string> normalized = {}, std::optional<std::string> facebook = {},
                              std::optional<std::string> instagram = {}) {
  enr::WebsiteEnrichment r;
  r.email = std::move(email);
  r.phone = std::move(phone);
  r.normalized_phone = std::move(normalized);
  r.facebook_url = std::move(facebook);
  r.instagram_url = std::move(instagram);
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, OnePageSite,
    ::testing::Values(
        // The anchor value keeps its query and fails; the text search finds the
        // bare address inside that very link.
        OnePageCase{"mail_link_with_query",
                    R"(<a href="mailto:Ventas@Tienda.com.ar?subject=Consulta%20web">Escribinos</a>)",
                    "text/html; charset=utf-8", expect("ventas@tienda.com.ar")},
        OnePageCase{"capitals_and_full_stop", "<p>Consultas: INFO@Ejemplo.COM.</p>", "text/html",
                    expect("info@ejemplo.com")},
        OnePageCase{"tel_link_before_text", R"(<p>Fijo 0351 422-0000</p><a href="tel:+54 9 351 555-1234">Cel</a>)",
                    "text/html", expect(std::nullopt, "543515551234", "3515551234")},
        // The run stops at the colon: "2024-01-15 10" has ten digits but is no
        // Argentine number, so the phone after it is the one taken.
        OnePageCase{"date_like_run_is_no_phone", "<p>Actualizado 2024-01-15 10:30</p><p>Tel. 0351 422-0000</p>",
                    "text/html", expect(std::nullopt, "543514220000", "3514220000")},
        OnePageCase{"facebook_only_in_script",
                    R"(<script>var fb = 'https://www.facebook.com/PanaderiaLaEsquina';</script><p>Hola</p>)",
                    "text/html", expect(std::nullopt, {}, {}, "https://www.facebook.com/PanaderiaLaEsquina")},
        OnePageCase{"latin1_page", fixture("latin1.html"), "text/html; charset=ISO-8859-1",
                    expect("ventas@panaderialatina.com.ar", {}, {},
                           "https://www.facebook.com/Panader\xC3\xAD"
                           "aLatina")},
        OnePageCase{"windows1252_page", fixture("windows1252.html"), "text/html; charset=windows-1252",
                    expect("info@cafedelpuerto.com.ar", {}, {}, {},
                           "https://www.instagram.com/caf\xC3\xA9"
                           "delpuerto")},
        OnePageCase{"bad_utf8_bytes_replaced", "<a href=\"https://facebook.com/a\xFF\">f</a>",
                    "text/html; charset=utf-8",
                    expect(std::nullopt, {}, {}, "https://facebook.com/a\xEF\xBF\xBD")}),
    [](const ::testing::TestParamInfo<OnePageCase>& info) { return info.param.name; });

TEST_F(Enrichment, FailingHomePageGivesEmptyRecord) {
  for (int status : {404, 500}) {
    FakePage page;
    page.status = status;
    page.body = R"(<a href="/contacto">c</a> error@roto.com.ar <a href="tel:0351 555-1234">t</a>)";
    std::string host = "roto" + std::to_string(status) + ".localhost";
    sites.add(host, "/", page);
    sites.add_html(host, "/contacto", "<p>contacto@roto.com.ar</p>");
    EXPECT_TRUE(is_empty(enrich(host))) << status;
    EXPECT_EQ(sites.count(host, "/contacto"), 0u);
  }
  // Nothing listens on the port any more, and the scheme is not one we fetch.
  int closed_port = 0;
  {
    FakeWebsites gone;
    closed_port = gone.port();
  }
  EXPECT_TRUE(is_empty(enr::enrich_from_website("http://127.0.0.1:" + std::to_string(closed_port) + "/", kTimeout)));
  EXPECT_TRUE(is_empty(enr::enrich_from_website("ftp://127.0.0.1:" + std::to_string(sites.port()) + "/", kTimeout)));
  EXPECT_TRUE(is_empty(enr::enrich_from_website("http://[::1", kTimeout)));
}

TEST_F(Enrichment, FailingCandidatePagesAreSkipped) {
  sites.add_html("sucursales.localhost", "/",
                 R"(<a href="/contacto">c</a><a href="/ubicacion">u</a><a href="/nosotros">n</a>)");
  FakePage missing;
  missing.status = 404;
  missing.body = "<p>perdido@sucursales.com.ar</p>";
  sites.add("sucursales.localhost", "/contacto", missing);
  FakePage held;
  held.hang = true;
  sites.add("sucursales.localhost", "/ubicacion", held);
  sites.add_html("sucursales.localhost", "/nosotros", R"(<a href="tel:(0351) 433-2211">t</a>)");

  auto start = std::chrono::steady_clock::now();
  enr::WebsiteEnrichment result = enrich("sucursales.localhost", 1.0);
  double elapsed = seconds_since(start);

  EXPECT_FALSE(result.email);  // only the 404 body had one
  EXPECT_EQ(result.normalized_phone, "3514332211");
  EXPECT_EQ(sites.count("sucursales.localhost", "/nosotros"), 1u);
  EXPECT_LT(elapsed, 3.0);
}

// A home page that never answers costs the configured time-out, not more.
TEST_F(Enrichment, HangingHomePageCostsOneTimeOut) {
  FakePage held;
  held.hang = true;
  sites.add("lento.localhost", "/", held);

  // libcurl looks at an idle transfer about once a second, so the time-out ends
  // within a second of its mark; a second fetch would cost a whole time-out more.
  for (double timeout : {2.0, 3.0}) {
    auto start = std::chrono::steady_clock::now();
    enr::WebsiteEnrichment result = enrich("lento.localhost", timeout);
    double elapsed = seconds_since(start);
    EXPECT_TRUE(is_empty(result));
    EXPECT_GE(elapsed, timeout * 0.9);
    EXPECT_LT(elapsed, timeout + 1.5);
  }
}

// A 50 MB home page: candidate links are looked for in the whole body up to
// the 8 MiB cap (not beyond), the text is analysed only up to 250,000 characters.
TEST_F(Enrichment, HugeHomePageIsCutAtTheCaps) {
  FakePage huge;
  huge.generated_bytes = 50 * 1000 * 1000;
  huge.content_type = "text/html; charset=utf-8";
  huge.pieces = {
      {0, R"(<html><body><a href="/contacto">Contacto</a>)"},
      {1000000, R"(<a href="/nosotros">Nosotros</a> tarde@grande.com.ar)"},
      {9000000, R"(<a href="/ubicacion">Sucursal</a> muytarde@grande.com.ar)"},
  };
  sites.add("grande.localhost", "/", huge);
  sites.add_html("grande.localhost", "/contacto", "<p>Sin datos</p>");
  sites.add_html("grande.localhost", "/nosotros", R"(<a href="tel:0351 411-2233">t</a>)");
  sites.add_html("grande.localhost", "/ubicacion", R"(<p>ubicacion@grande.com.ar</p>)");

  auto start = std::chrono::steady_clock::now();
  enr::WebsiteEnrichment result = enrich("grande.localhost");
  double elapsed = seconds_since(start);

  EXPECT_FALSE(result.email);
  EXPECT_EQ(result.normalized_phone, "3514112233");
  EXPECT_EQ(sites.count("grande.localhost", "/contacto"), 1u);
  EXPECT_EQ(sites.count("grande.localhost", "/nosotros"), 1u);
  EXPECT_EQ(sites.count("grande.localhost", "/ubicacion"), 0u);
  EXPECT_LT(elapsed, 10.0);
}

// The analysed text is cut after 250,000 characters, not bytes: an address
// that straddles the cut after 249,991 two-byte letters loses its last letter.
TEST_F(Enrichment, RootTextIsCutAtCharacters) {
  std::string letters;
  for (int i = 0; i < 249991; ++i) letters += "\xC3\xB1";  // ñ
  sites.add_html("largo.localhost", "/", letters + " ab@cd.com");
  sites.add_html("corto.localhost", "/", letters.substr(0, letters.size() - 2) + " ab@cd.com");

  EXPECT_EQ(enrich("largo.localhost").email, "ab@cd.co");
  EXPECT_EQ(enrich("corto.localhost").email, "ab@cd.com");
}

// A bare host name is fetched over https: the first bytes that reach the
// server are a TLS handshake record, not an HTTP request line.
TEST(EnrichmentScheme, BareHostIsFetchedOverHttps) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin_port);

  std::string first_bytes;
  std::thread server([&] {
    pollfd wait{listener, POLLIN, 0};
    if (::poll(&wait, 1, 5000) != 1) return;
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    pollfd readable{connection, POLLIN, 0};
    char buffer[16];
    if (::poll(&readable, 1, 5000) == 1) {
      ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
      if (got > 0) first_bytes.assign(buffer, static_cast<size_t>(got));
    }
    ::close(connection);
  });
  enr::WebsiteEnrichment result = enr::enrich_from_website("127.0.0.1:" + std::to_string(port), kTimeout);
  server.join();
  ::close(listener);

  EXPECT_TRUE(is_empty(result));
  ASSERT_GE(first_bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(first_bytes[0]), 0x16);  // TLS handshake
  EXPECT_EQ(static_cast<unsigned char>(first_bytes[1]), 0x03);
}

}  // namespace
