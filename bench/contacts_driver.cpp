// The contacts corpus: 33 small business sites, with the patterns that
// ordinary sites use to show an e-mail, a phone or a WhatsApp link and plain
// ones, served under their real host names by a forward proxy of our own on
// 127.0.0.1. A real sweep (the directory stubbed, enrichment on) stores one
// lead per site on SQLite; each stored contact is compared with what a person
// reads on the site. Prints one line per kind of contact: stored, right, junk
// (stored but not the business's contact), missed.
//
// Runs on its own: contacts_driver (no arguments). The figures depend on no
// timing.

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/services/jobs/service.h"
#include "app/storage/inspection.h"
#include "tests/fakes/fake_websites.h"
#include "tests/fakes/local_server.h"
#include "tests/support/job_fixtures.h"
#include "app/services/jobs/sweep_runner.h"
#include "tests/support/stub_lead_sources.h"
#include "tests/support/test_db.h"

namespace {

using namespace glants;

// One corpus entry: what the proxy serves for a host and what the sweep should end up storing for
// it. An empty optional is an expectation too: the site shows no such contact, so any stored value
// counts as junk.
struct Site {
  std::string name;
  // May hold a non-ASCII host or a start page other than "/"; host then carries the xn-- form that
  // the proxy compares with the Host header.
  std::string website;  // as the business writes it
  std::string host;     // as fetched (ASCII)
  // Keyed by the exact path the proxy looks up, so "/contacto" and "/contacto/" are different
  // pages.
  std::map<std::string, std::string> pages;
  std::optional<std::string> email;     // what a person reads
  // For example "0341 421-1111" has the eleven digits 03414211111 and is expected as 3414211111.
  std::optional<std::string> phone;     // normalized (last ten digits)
  std::optional<std::string> whatsapp;  // international digits
};

// Wraps a body fragment into a document. It declares no charset, so the encoding comes from the
// Content-Type header the proxy sends.
std::string page(const std::string& body) { return "<!doctype html><html lang=\"es\"><body>" + body + "</body></html>"; }

// Builds the sites with their expected contacts. Names must stay unique, because main finds the
// site of a stored lead by name alone.
std::vector<Site> corpus() {
  std::vector<Site> s;
  // The host doubles as the business name. The last two parameters are optional, so an entry that
  // sets its own website but has no WhatsApp number must pass std::nullopt before it.
  auto add = [&](std::string host, std::map<std::string, std::string> pages, std::optional<std::string> email,
                 std::optional<std::string> phone, std::optional<std::string> whatsapp = std::nullopt,
                 std::string website = "") {
    Site site;
    site.name = host;
    site.host = host;
    site.website = website.empty() ? "http://" + host + "/" : website;
    for (auto& [path, body] : pages) site.pages[path] = page(body);
    site.email = std::move(email);
    site.phone = std::move(phone);
    site.whatsapp = std::move(whatsapp);
    s.push_back(std::move(site));
  };
  // Plain sites.
  add("panaderia-sol.com.ar", {{"/", R"(<a href="mailto:pedidos@panaderia-sol.com.ar">Mail</a> <a href="tel:0341 421-1111">Tel</a>)"}},
      "pedidos@panaderia-sol.com.ar", "3414211111");
  // The home page has nothing but a link here, so the contact is found only if the sweep follows
  // it.
  add("ferreteria-centro.com.ar",
      {{"/", R"(<a href="/contacto">Contacto</a>)"}, {"/contacto", "<p>ventas@ferreteria-centro.com.ar · (0341) 422-2222</p>"}},
      "ventas@ferreteria-centro.com.ar", "3414222222");
  add("estudio-lopez.com.ar", {{"/", R"(<a href="nosotros.html">Nosotros</a>)"}, {"/nosotros.html", R"(<a href="mailto:info@estudio-lopez.com.ar">info</a>)"}},
      "info@estudio-lopez.com.ar", std::nullopt);
  add("kiosco-24.com.ar", {{"/", "<p>Llamanos al 0351 433-3333</p>"}}, std::nullopt, "3514333333");
  add("libreria-paz.com.ar", {{"/", "<p>Escribinos: libros@libreria-paz.com.ar</p>"}}, "libros@libreria-paz.com.ar", std::nullopt);
  // Expects nothing at all: whatever gets stored for this site is junk.
  add("sin-contacto.com.ar", {{"/", "<p>Bienvenidos a nuestra web.</p>"}}, std::nullopt, std::nullopt);
  // The mobile +54 9 341 555-4444 has thirteen digits, 5493415554444, and the last ten give
  // 3415554444.
  add("taller-ruta.com.ar", {{"/", R"(<a href="/empresa">Empresa</a>)"}, {"/empresa", R"(<a href="tel:+54 9 341 555-4444">Cel</a> taller@taller-ruta.com.ar)"}},
      "taller@taller-ruta.com.ar", "3415554444");
  add("optica-mar.com.ar", {{"/", R"(<a href="/ubicacion">Sucursal</a>)"}, {"/ubicacion", "<p>Tel. 0223 495-5555 · optica@optica-mar.com.ar</p>"}},
      "optica@optica-mar.com.ar", "2234955555");
  add("vivero-sur.com.ar", {{"/", R"(<a href="mailto:vivero@vivero-sur.com.ar">m</a>)"}}, "vivero@vivero-sur.com.ar", std::nullopt);
  add("gomeria-norte.com.ar", {{"/", R"(<a href="tel:(0342) 456-6666">t</a>)"}}, std::nullopt, "3424566666");
  // Links as a browser resolves them.
  add("backslash.com.ar", {{"/", R"(<a href="info\contacto.html">Contacto</a>)"}, {"/info/contacto.html", R"(<a href="mailto:hola@backslash.com.ar">m</a>)"}},
      "hola@backslash.com.ar", std::nullopt);
  // "%2e%2e" is an encoded "..", so /inicio/%2e%2e/contacto/ becomes /contacto/. The site has no
  // "/" page, so the fetch has to start at the website as given.
  add("puntos.com.ar", {{"/inicio/", R"(<a href="%2e%2e/contacto/">Contacto</a>)"}, {"/contacto/", "<p>Tel. 0341 477-7777</p>"}},
      std::nullopt, "3414777777", std::nullopt, "http://puntos.com.ar/inicio/");
  // A link with the page's own scheme and no slashes is resolved as a relative one, here to
  // /contacto.html.
  add("esquema.com.ar", {{"/", R"(<a href="http:contacto.html">Contacto</a>)"}, {"/contacto.html", R"(<a href="mailto:esquema@esquema.com.ar">m</a>)"}},
      "esquema@esquema.com.ar", std::nullopt);
  // Browsers skip the extra slash of an http link, so the first name after the slashes is the host
  // and not a directory.
  add("tresbarras.com.ar", {{"/", R"(<a href="///tresbarras.com.ar/contacto">Contacto</a>)"}, {"/contacto", R"(<a href="mailto:info@tresbarras.com.ar">m</a>)"}},
      "info@tresbarras.com.ar", std::nullopt);
  // Port 80 is the default for http, so this link stays on the same site. The proxy cuts a port
  // off the Host header before it compares.
  add("puerto80.com.ar", {{"/", R"(<a href="http://puerto80.com.ar:80/contacto">Contacto</a>)"}, {"/contacto", R"(<a href="tel:0341 488-8888">t</a>)"}},
      std::nullopt, "3414888888");
  add("conbase.com.ar", {{"/es/index.html", R"(<base href="/es/"><a href="contacto.html">Contacto</a>)"}, {"/es/contacto.html", R"(<a href="mailto:base@conbase.com.ar">m</a>)"}},
      "base@conbase.com.ar", std::nullopt, std::nullopt, "http://conbase.com.ar/es/index.html");
  // International host names.
  {
    // The literal is split after \xAD because a hex escape takes in every hex digit that follows,
    // and the "a" of "anona" is one. The mail domain is plain ASCII and differs from the site's
    // host.
    add("xn--pizzeranona-tcb.com.ar", {{"/", R"(<a href="mailto:pedidos@pizzerianona.com.ar">m</a>)"}},
        "pedidos@pizzerianona.com.ar", std::nullopt, std::nullopt, "http://pizzer\xC3\xAD" "anona.com.ar/");
    // The link writes the host with a percent-encoded UTF-8 ñ (%C3%B1). It must be decoded and
    // turned into the xn-- name to be seen as the same site.
    add("xn--caaverde-e3a.com.ar", {{"/", R"(<a href="http://ca%C3%B1averde.com.ar/contacto">Contacto</a>)"}, {"/contacto", "<p>Tel. 0381 421-9999</p>"}},
        std::nullopt, "3814219999", std::nullopt, "http://ca\xC3\xB1" "averde.com.ar/");
  }
  // Percent-encoded mail and phone links.
  add("telcodificado.com.ar", {{"/", R"(<a href="tel:+54%20351%20555%201234">Llamar</a>)"}}, std::nullopt, "3515551234");
  // %69 is the letter i, so the decoded address starts with "info".
  add("mailcodificado.com.ar", {{"/", R"(<a href="mailto:%69nfo@mailcodificado.com.ar">Mail</a>)"}}, "info@mailcodificado.com.ar", std::nullopt);
  // The link names two recipients, separated by a comma and an encoded space. The first one alone
  // is expected; storing the whole list would count as junk.
  add("variosmail.com.ar", {{"/", R"(<a href="mailto:ventas@variosmail.com.ar,%20admin@variosmail.com.ar">Mail</a>)"}},
      "ventas@variosmail.com.ar", std::nullopt);
  // Addresses written so that robots miss them.
  add("entidades.com.ar", {{"/", "<p>ventas&#64;entidades&#46;com&#46;ar</p>"}}, "ventas@entidades.com.ar", std::nullopt);
  // The visible text is a filler, and the address is present only in encoded form in the data
  // attribute.
  add("cfspan.com.ar", {{"/", "<span class=\"__cf_email__\" data-cfemail=\"" + testing::protect_email("info@cfspan.com.ar", 0x4d) + "\">[email&#160;protected]</span>"}},
      "info@cfspan.com.ar", std::nullopt);
  // Here the encoded address sits in the link's fragment, after the #, and uses another key than
  // the entry above.
  add("cflink.com.ar", {{"/", "<a href=\"/cdn-cgi/l/email-protection#" + testing::protect_email("contacto@cflink.com.ar", 0x91) + "\">[email&#160;protected]</a>"}},
      "contacto@cflink.com.ar", std::nullopt);
  // Junk before the real contact.
  add("logos.com.ar", {{"/", R"(<img src="/img/logo@2x.png" alt="logo@2x.png"><p>Consultas: hola@logos.com.ar</p>)"}}, "hola@logos.com.ar", std::nullopt);
  // The script holds a URL whose user@host part has the shape of an address. A person never sees
  // it, and it comes before the real one.
  add("wixsite.com.ar", {{"/", R"(<script>var dsn="https://605a7baede844d278b89dc95ae0a9123@sentry-next.wixpress.com/68";</script><p>info@wixsite.com.ar</p>)"}},
      "info@wixsite.com.ar", std::nullopt);
  // The sample address is in an attribute of the input field and precedes the real one in the
  // text.
  add("placeholder.com.ar", {{"/", R"(<input placeholder="usuario@example.com"><p>Escribinos a turnos@placeholder.com.ar</p>)"}},
      "turnos@placeholder.com.ar", std::nullopt);
  // The date and time together give twelve digits in a phone-like grouping, ahead of the real
  // number.
  add("fechas.com.ar", {{"/", "<p>Actualizado 2024-01-15 10:30</p><p>Tel. 0341 466-1212</p>"}}, std::nullopt, "3414661212");
  // The tax number's eleven digits must not be taken for a phone. The mobile 0341 15 555-3434 has
  // thirteen digits, 0341155553434, so its last ten are 1155553434, with the 15 still inside. The
  // word Whatsapp without a chat link sets no WhatsApp expectation.
  add("cuit.com.ar", {{"/", "<p>CUIT 30-71234567-9</p><p>Whatsapp: 0341 15 555-3434</p>"}}, std::nullopt, "1155553434");
  // <noscript> links: a browser with scripts reads the four others first.
  add("noscript.com.ar",
      {{"/", R"(<noscript><a href="/contacto-sin-js">Contacto</a></noscript><a href="/empresa">E</a><a href="/nosotros">N</a><a href="/sucursales">S</a><a href="/contacto">C</a>)"},
       {"/contacto-sin-js", "<p>Activá JavaScript</p>"}, {"/empresa", "<p>Empresa</p>"}, {"/nosotros", "<p>Nosotros</p>"},
       {"/sucursales", "<p>Sucursales</p>"}, {"/contacto", R"(<a href="mailto:web@noscript.com.ar">m</a>)"}},
      "web@noscript.com.ar", std::nullopt);
  // WhatsApp chat links.
  // The chat number is the business's mobile as well (stored in the phone's own form).
  add("heladeria-wa.com.ar", {{"/", R"(<a href="https://wa.me/5493415550101?text=Hola">WhatsApp</a>)"}}, std::nullopt, "3415550101", "5493415550101");
  // The &amp; must be decoded to end the phone parameter at the right place. The tel link gives a
  // different number from the chat, so the two must be stored apart.
  add("api-wa.com.ar", {{"/", R"(<a href="https://api.whatsapp.com/send?phone=5493515550202&amp;text=Hola">WhatsApp</a> <a href="tel:0351 422-0202">t</a>)"}},
      std::nullopt, "3514220202", "5493515550202");
  // The chat link has the national form 0341 15 555 0303. For WhatsApp the 0 and the 15 go and 549
  // comes first: 5493415550303. The phone is just the last ten digits of the original, 1155550303.
  add("wa-nacional.com.ar", {{"/", R"(<a href="https://wa.me/0341155550303">Escribinos</a>)"}}, std::nullopt, "1155550303", "5493415550303");
  return s;
}

}  // namespace

// The order matters: the proxy listens and the environment points to it before the sweep runs, and
// the stored rows are read after it. The exit code does not reflect the figures, which are in the
// output only.
int main() {
  std::vector<Site> sites = corpus();
  // The forward proxy: the request line names the whole URL, the Host header the site.
  httplib::Server proxy;
  // Takes any GET path. The handler holds sites by reference and httplib may call it from several
  // threads, so the vector must stay unchanged while the proxy is up.
  proxy.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    std::string host = request.get_header_value("Host");
    // "puerto80.com.ar:80" becomes "puerto80.com.ar", the form kept in Site::host.
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    std::string path = request.path;
    if (path.rfind("http://", 0) == 0) {
      auto slash = path.find('/', 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    for (const Site& site : sites) {
      if (site.host != host) continue;
      if (auto it = site.pages.find(path); it != site.pages.end()) {
        // The charset is needed because pages contain raw UTF-8 characters such as "·" and name no
        // encoding themselves.
        response.set_content(it->second, "text/html; charset=utf-8");
        return;
      }
    }
    // Reached for an unknown host as well as for a known host without that page.
    response.status = 404;
  });
  testing::LocalServer listener(proxy, "the corpus proxy");
  // The port is known once the listener exists. The variables below send both schemes to the proxy
  // and exempt loopback addresses.
  std::string address = "http://127.0.0.1:" + std::to_string(listener.port());
  ::setenv("http_proxy", address.c_str(), 1);
  ::setenv("https_proxy", address.c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);

  testing::TestDatabase database(testing::DbKind::sqlite);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  util::FakeClock clock;
  testing::StubSourcesState sources;
  // Files every site under "negocio", which must be the keyword of the job stored below, or the
  // stub has nothing to return for it.
  for (const Site& site : sites) {
    services::PABusiness business = testing::directory_business(site.name);
    business.website = site.website;
    sources.directory["negocio"].push_back(business);
  }
  services::jobs::SearchJobService service(uow, clock);
  service.set_lead_sources_factory(sources.factory());
  // The id selects the job to run and, later, the lead rows to compare.
  long long job_id = testing::store_sweep_job(uow, {"negocio"}, "Rosario", 100, "Corpus de contactos", true);
  // Called directly, without a queue: the query below relies on the sweep being finished when this
  // returns.
  services::jobs::SweepRunner(service.context())._run_job(job_id);

  storage::UnitOfWork read(database.engine());
  std::vector<std::string> columns = storage::column_names(read, "glants");
  // Without the column the query selects NULL in its place. Rows keep four fields, and every
  // expected WhatsApp number is then reported as missed.
  bool has_whatsapp = std::find(columns.begin(), columns.end(), "whatsapp") != columns.end();
  std::string sql = std::string("SELECT name, email, normalized_phone, ") + (has_whatsapp ? "whatsapp" : "NULL") +
                    " FROM glants WHERE job_id = ?";
  // Index 0 is the e-mail, 1 the phone and 2 the WhatsApp number. The SELECT list, kinds and truth
  // must keep this same order.
  struct Tally {
    int expected = 0, stored = 0, right = 0, junk = 0;
  } tallies[3];
  const char* kinds[3] = {"email", "phone", "whatsapp"};
  int leads = 0;
  for (auto& row : read.query(sql, {job_id})) {
    ++leads;
    std::string name = storage::as_text(row[0]).value_or("");
    const Site* site = nullptr;
    for (const Site& s : sites) {
      if (s.name == name) site = &s;
    }
    // A row whose name matches no site still counts in leads but not in the tallies.
    if (!site) continue;
    const std::optional<std::string>* truth[3] = {&site->email, &site->phone, &site->whatsapp};
    for (int k = 0; k < 3; ++k) {
      std::optional<std::string> value = storage::as_text(row[1 + k]);
      // Expectations are counted from lead rows, so read these figures together with the number of
      // leads against the number of sites.
      if (*truth[k]) ++tallies[k].expected;
      if (!value && *truth[k]) std::printf("  missed %s of %s: %s\n", kinds[k], name.c_str(), (*truth[k])->c_str());
      if (!value) continue;
      ++tallies[k].stored;
      // An empty optional never equals a string, so a value stored where the site shows none falls
      // through to junk.
      if (*truth[k] == *value) {
        ++tallies[k].right;
      } else {
        ++tallies[k].junk;  // a wrong value where the site shows another counts as junk too
        std::printf("  junk %s of %s: %s\n", kinds[k], name.c_str(), value->c_str());
      }
    }
  }
  std::printf("contacts corpus: %zu sites, %d leads stored%s\n", sites.size(), leads,
              has_whatsapp ? "" : " (no whatsapp column)");
  int total_right = 0, total_junk = 0, total_expected = 0;
  for (int k = 0; k < 3; ++k) {
    const Tally& t = tallies[k];
    // Missed is expected minus right, so a wrong value for a contact the site does show adds one
    // to junk and one to missed, although no "missed" line is printed for it above.
    std::printf("contacts corpus %-8s: expected %2d, stored %2d, right %2d, junk %2d, missed %2d\n", kinds[k], t.expected,
                t.stored, t.right, t.junk, t.expected - t.right);
    total_right += t.right;
    total_junk += t.junk;
    total_expected += t.expected;
  }
  std::printf("contacts corpus total   : expected %2d, right %2d, junk %2d\n", total_expected, total_right, total_junk);
  return 0;
}
