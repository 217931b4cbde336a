// Website enrichment reaching contacts as a browser does, on sites served
// under their real host names through a forward proxy on 127.0.0.1: links
// resolved as browsers resolve them, international host names, <base href>,
// percent-encoded mail and phone links, addresses hidden from robots, no junk,
// <noscript> links last, WhatsApp chat links.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/enrichment.h"
#include "tests/fakes/fake_websites.h"
#include "tests/support/test_env.h"

namespace {

namespace enr = glants::services::enrichment;
using glants::testing::FakeWebsites;
using glants::testing::ForwardProxy;

constexpr double kTimeout = 3.0;

std::string fixture(const std::string& name) { return glants::testing::read_fixture("websites/contacts/" + name); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

class EnrichmentContacts : public ::testing::Test {
 protected:
  enr::WebsiteEnrichment enrich(const std::string& website) { return enr::enrich_from_website(website, kTimeout); }
  FakeWebsites sites;
  ForwardProxy proxy{sites};
};

// Backslashes, percent-encoded dot segments and the default port as a browser
// reads them; "https:/host" names another site.
TEST_F(EnrichmentContacts, LinksResolveAsInABrowser) {
  sites.add_html("www.resolucion.com.ar", "/inicio/", fixture("resolucion_home.html"));
  sites.add_html("www.resolucion.com.ar", "/inicio/info/contacto.html", R"(<a href="mailto:hola@resolucion.com.ar">m</a>)");
  sites.add_html("www.resolucion.com.ar", "/nosotros/", R"(<a href="tel:0351 433-2211">t</a>)");
  sites.add_html("resolucion.com.ar", "/ubicacion", R"(<a href="https://www.instagram.com/resolucion">ig</a>)");

  enr::WebsiteEnrichment result = enrich("http://www.resolucion.com.ar/inicio/");

  EXPECT_EQ(result.email, "hola@resolucion.com.ar");
  EXPECT_EQ(result.normalized_phone, "3514332211");
  EXPECT_EQ(result.instagram_url, "https://www.instagram.com/resolucion");
  EXPECT_EQ(sites.requests(),
            (std::vector<std::string>{"www.resolucion.com.ar /inicio/", "www.resolucion.com.ar /inicio/info/contacto.html",
                                      "www.resolucion.com.ar /nosotros/", "resolucion.com.ar /ubicacion"}));
}

// A host written with an accent is fetched in its ASCII form, and its links
// written in either form are the same site.
TEST_F(EnrichmentContacts, InternationalHostNames) {
  const std::string ascii = "xn--pizzeranona-tcb.com.ar";
  sites.add_html(ascii, "/",
                 R"(<a href="http://pizzer%C3%ADanona.com.ar/contacto">Contacto</a>)"
                 "<a href=\"http://PIZZER\xC3\x8D" "ANONA.com.ar/nosotros\">Nosotros</a>");
  sites.add_html(ascii, "/contacto", "<p>pedidos@pizzerianona.com.ar</p>");
  sites.add_html(ascii, "/nosotros", R"(<a href="tel:0351 555-1234">t</a>)");

  enr::WebsiteEnrichment result = enrich("http://pizzer\xC3\xAD" "anona.com.ar/");

  EXPECT_EQ(result.email, "pedidos@pizzerianona.com.ar");
  EXPECT_EQ(result.normalized_phone, "3515551234");
  EXPECT_EQ(sites.requests(), (std::vector<std::string>{ascii + " /", ascii + " /contacto", ascii + " /nosotros"}));
  // Full-width letters are the same host, as browsers map them.
  enr::WebsiteEnrichment wide = enrich("http://\xEF\xBD\x90izzer\xC3\xAD" "anona.com.ar/");
  EXPECT_EQ(wide.email, "pedidos@pizzerianona.com.ar");
}

// The first <base href> decides where relative links point.
TEST_F(EnrichmentContacts, FirstBaseHrefIsHonoured) {
  sites.add_html("ferreteria.com.ar", "/inicio/index.html", fixture("base_home.html"));
  sites.add_html("ferreteria.com.ar", "/sitio/contacto.html", "<p>ventas@ferreteria.com.ar</p>");
  sites.add_html("ferreteria.com.ar", "/inicio/contacto.html", "<p>viejo@ferreteria.com.ar</p>");
  sites.add_html("ferreteria.com.ar", "/otro/contacto.html", "<p>otro@ferreteria.com.ar</p>");

  EXPECT_EQ(enrich("http://ferreteria.com.ar/inicio/index.html").email, "ventas@ferreteria.com.ar");
  EXPECT_EQ(sites.count("ferreteria.com.ar", "/inicio/contacto.html"), 0u);
  EXPECT_EQ(sites.count("ferreteria.com.ar", "/otro/contacto.html"), 0u);
}

struct OnePage {
  std::string name;
  std::string body;
  std::optional<std::string> email;
  std::optional<std::string> phone;
};

void PrintTo(const OnePage& c, std::ostream* out) { *out << c.name; }

class OnePageContacts : public ::testing::TestWithParam<OnePage> {};

TEST_P(OnePageContacts, Gives) {
  FakeWebsites sites;
  ForwardProxy proxy(sites);
  sites.add_html("negocio.com.ar", "/", GetParam().body);
  enr::WebsiteEnrichment result = enr::enrich_from_website("http://negocio.com.ar/", kTimeout);
  EXPECT_EQ(result.email, GetParam().email);
  EXPECT_EQ(result.phone, GetParam().phone);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, OnePageContacts,
    ::testing::Values(
        // The value of a mail or phone link is percent-decoded first; a mail
        // link with several addresses gives each of them.
        OnePage{"percent_encoded_tel", R"(<a href="tel:+54%20351%20555%201234">Llamar</a>)", std::nullopt,
                "543515551234"},
        OnePage{"percent_encoded_mailto", R"(<a href="mailto:%69nfo@negocio.com.ar">Mail</a>)", "info@negocio.com.ar", std::nullopt},
        OnePage{"several_mailto_addresses",
                R"(<a href="mailto:logo@2x.png,%20ventas%40negocio.com.ar?subject=Hola">Mail</a>)",
                "ventas@negocio.com.ar", std::nullopt},
        // What robots miss and a person reads: character references, and the
        // hosting proxies' e-mail protection (link and attribute).
        OnePage{"character_references", fixture("protegido_home.html"), "ventas@entidades.com.ar", std::nullopt},
        OnePage{"protected_link",
                replaced(replaced(fixture("protegido_home.html"), "ventas&#64;", "ventas "), "{{LINK_HEX}}",
                         glants::testing::protect_email("contacto@entidades.com.ar", 0x5a)),
                "contacto@entidades.com.ar", std::nullopt},
        OnePage{"protected_attribute",
                replaced(replaced(fixture("protegido_home.html"), "ventas&#64;", "ventas "), "{{SPAN_HEX}}",
                         glants::testing::protect_email("info@entidades.com.ar", 0xe1)),
                "info@entidades.com.ar", std::nullopt},
        // Image names, telemetry and placeholder addresses, a date and a tax
        // number are passed over for the real contact further down.
        OnePage{"no_junk", fixture("basura_home.html"), "kiosco@lanona.com.ar", "543414215555"},
        // A tel: link keeps its priority over the text, valid number or not.
        OnePage{"tel_link_first", R"(<p>Tel. (0341) 421-5555</p><a href="tel:4567-8901">Llamar</a>)", std::nullopt,
                "5445678901"}),
    [](const ::testing::TestParamInfo<OnePage>& info) { return info.param.name; });

// Links inside <noscript> are chosen only after every other link.
TEST_F(EnrichmentContacts, NoscriptLinksComeLast) {
  sites.add_html("menu.com.ar", "/", fixture("noscript_home.html"));
  for (const char* path : {"/contacto", "/nosotros", "/empresa", "/sucursales", "/ubicacion", "/contacto-sin-scripts"}) {
    sites.add_html("menu.com.ar", path, "<p>nada</p>");
  }
  enrich("http://menu.com.ar/");
  EXPECT_EQ(sites.requests(), (std::vector<std::string>{"menu.com.ar /", "menu.com.ar /contacto", "menu.com.ar /nosotros",
                                                        "menu.com.ar /empresa", "menu.com.ar /sucursales"}));

  // With room left, the <noscript> link is read after the others.
  sites.add_html("corto.com.ar", "/",
                 R"(<noscript><a href="/contacto-sin-scripts">c</a></noscript><a href="/nosotros">n</a>)");
  sites.add_html("corto.com.ar", "/nosotros", "<p>nada</p>");
  sites.add_html("corto.com.ar", "/contacto-sin-scripts", "<p>hola@corto.com.ar</p>");
  EXPECT_EQ(enrich("http://corto.com.ar/").email, "hola@corto.com.ar");
  EXPECT_EQ(sites.count("corto.com.ar", "/contacto-sin-scripts"), 1u);
  std::vector<std::string> requests = sites.requests();
  EXPECT_EQ(std::vector<std::string>(requests.end() - 2, requests.end()),
            (std::vector<std::string>{"corto.com.ar /nosotros", "corto.com.ar /contacto-sin-scripts"}));
}

// The first chat link gives the WhatsApp number in international digits.
TEST_F(EnrichmentContacts, WhatsappChatLinks) {
  sites.add_html("heladeria.com.ar", "/", fixture("whatsapp_home.html"));
  EXPECT_EQ(enrich("http://heladeria.com.ar/").whatsapp, "5493515551234");
  sites.add_html("sinchat.com.ar", "/", R"(<a href="https://www.whatsapp.com/">Descargar WhatsApp</a>)");
  EXPECT_EQ(enrich("http://sinchat.com.ar/").whatsapp, std::nullopt);
}

}  // namespace
