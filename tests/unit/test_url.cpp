// Relative references resolved the way browsers and RFC 3986 do, and the one
// absolute form of listing links shared by the directory and OpenStreetMap.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/services/overpass_osm.h"
#include "app/services/overpass_osm_internal.h"
#include "app/services/paginas_amarillas.h"
#include "app/services/paginas_amarillas_internal.h"
#include "app/util/url.h"

namespace {

using glants::util::resolve_url;

// Owns its strings, so a case may use a base built on the spot, such as home + "#arriba".
struct Resolution {
  std::string base;
  std::string reference;
  std::string expected;
};

void expect_resolutions(const std::vector<Resolution>& cases) {
  for (const auto& c : cases) {
    // Wrapping the expected text in an optional turns an unresolved link into an ordinary
    // mismatch. The brackets in the message make an empty reference visible.
    EXPECT_EQ(resolve_url(c.base, c.reference), std::optional<std::string>(c.expected))
        << "base " << c.base << " reference [" << c.reference << "]";
  }
}

// The path is /b/c/d;p and the query is q; ";p" is part of the last segment, so a relative path
// replaces it together with "d".
const std::string kRfcBase = "http://a/b/c/d;p?q";

// RFC 3986 section 5.4.1.
TEST(ResolveUrl, NormalExamplesOfTheRfc) {
  // For "../g" the base path is cut after its last slash and joined to /b/c/../g, where ".."
  // removes "c" and leaves /b/g. A reference without a path keeps more of the base: "?y" keeps the
  // path, while "#s" keeps the query as well.
  expect_resolutions({
      {kRfcBase, "g:h", "g:h"},           {kRfcBase, "g", "http://a/b/c/g"},
      {kRfcBase, "./g", "http://a/b/c/g"}, {kRfcBase, "g/", "http://a/b/c/g/"},
      {kRfcBase, "/g", "http://a/g"},      {kRfcBase, "//g", "http://g"},
      {kRfcBase, "?y", "http://a/b/c/d;p?y"}, {kRfcBase, "g?y", "http://a/b/c/g?y"},
      {kRfcBase, "#s", "http://a/b/c/d;p?q#s"}, {kRfcBase, "g#s", "http://a/b/c/g#s"},
      {kRfcBase, "g?y#s", "http://a/b/c/g?y#s"}, {kRfcBase, ";x", "http://a/b/c/;x"},
      {kRfcBase, "g;x", "http://a/b/c/g;x"}, {kRfcBase, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {kRfcBase, "", "http://a/b/c/d;p?q"}, {kRfcBase, ".", "http://a/b/c/"},
      {kRfcBase, "./", "http://a/b/c/"},   {kRfcBase, "..", "http://a/b/"},
      {kRfcBase, "../", "http://a/b/"},    {kRfcBase, "../g", "http://a/b/g"},
      {kRfcBase, "../..", "http://a/"},    {kRfcBase, "../../", "http://a/"},
      {kRfcBase, "../../g", "http://a/g"},
  });
}

// RFC 3986 section 5.4.2 (the strict reading for "http:g").
TEST(ResolveUrl, AbnormalExamplesOfTheRfc) {
  // Surplus ".." segments stop at the root, so "../../../g" still gives /g. Only whole segments
  // count as dots, which leaves "..g" alone, and "g;x=1/../y" loses the segment "g;x=1" entirely.
  // Dots after "?" or "#" are plain data. "http:g" has a scheme of its own and is not merged with
  // the base, even though the schemes are equal.
  expect_resolutions({
      {kRfcBase, "../../../g", "http://a/g"}, {kRfcBase, "../../../../g", "http://a/g"},
      {kRfcBase, "/./g", "http://a/g"},       {kRfcBase, "/../g", "http://a/g"},
      {kRfcBase, "g.", "http://a/b/c/g."},    {kRfcBase, ".g", "http://a/b/c/.g"},
      {kRfcBase, "g..", "http://a/b/c/g.."},  {kRfcBase, "..g", "http://a/b/c/..g"},
      {kRfcBase, "./../g", "http://a/b/g"},   {kRfcBase, "./g/.", "http://a/b/c/g/"},
      {kRfcBase, "g/./h", "http://a/b/c/g/h"}, {kRfcBase, "g/../h", "http://a/b/c/h"},
      {kRfcBase, "g;x=1/./y", "http://a/b/c/g;x=1/y"}, {kRfcBase, "g;x=1/../y", "http://a/b/c/y"},
      {kRfcBase, "g?y/./x", "http://a/b/c/g?y/./x"}, {kRfcBase, "g?y/../x", "http://a/b/c/g?y/../x"},
      {kRfcBase, "g#s/./x", "http://a/b/c/g#s/./x"}, {kRfcBase, "g#s/../x", "http://a/b/c/g#s/../x"},
      {kRfcBase, "http:g", "http:g"},
  });
}

// Home pages with a path and a query: a fragment-only link reads the same
// page again, a query-only link keeps the page's path.
TEST(ResolveUrl, HomePagesWithAPathAndAQuery) {
  const std::string home = "https://panaderia.com.ar/inicio/index.html";
  const std::string with_query = "https://panaderia.com.ar/inicio/index.php?lang=es";
  // A fragment on the base is never carried over, so "#arriba" gives way to "#contacto". A base
  // without a path gains a slash before "contacto" but not before "#contacto". The scheme comes
  // out in lower case, while the host keeps its capitals.
  expect_resolutions({
      {home, "#contacto", "https://panaderia.com.ar/inicio/index.html#contacto"},
      {home, "?seccion=contacto", "https://panaderia.com.ar/inicio/index.html?seccion=contacto"},
      {home, "contacto.html", "https://panaderia.com.ar/inicio/contacto.html"},
      {home, "../nosotros/", "https://panaderia.com.ar/nosotros/"},
      {home, "/empresa#mapa", "https://panaderia.com.ar/empresa#mapa"},
      {home, "//www.panaderia.com.ar/contacto", "https://www.panaderia.com.ar/contacto"},
      {home + "#arriba", "#contacto", "https://panaderia.com.ar/inicio/index.html#contacto"},
      {with_query, "#contacto", "https://panaderia.com.ar/inicio/index.php?lang=es#contacto"},
      {with_query, "?lang=en", "https://panaderia.com.ar/inicio/index.php?lang=en"},
      {with_query, "", "https://panaderia.com.ar/inicio/index.php?lang=es"},
      {"https://panaderia.com.ar", "contacto", "https://panaderia.com.ar/contacto"},
      {"https://panaderia.com.ar", "#contacto", "https://panaderia.com.ar#contacto"},
      {"HTTPS://Panaderia.com.ar/x/", "y", "https://Panaderia.com.ar/x/y"},
  });
}

// Tab, line feed and carriage return inside an href are dropped, as browsers
// do; bytes a URL cannot hold are percent-encoded instead of losing the link.
TEST(ResolveUrl, CleansTheReferenceLikeABrowser) {
  const std::string home = "https://panaderia.com.ar/inicio/";
  // The tab in "ht\ttps" has to go before the scheme is looked for, or the link would be taken for
  // a relative path. Encoding works byte by byte: the two UTF-8 bytes of "ó" become %C3%B3. An
  // escape already present stays as it is, so "a%20b" does not turn into "a%2520b".
  expect_resolutions({
      {home, "con\ntacto.html", "https://panaderia.com.ar/inicio/contacto.html"},
      {home, "/quienes-\r\n\tsomos", "https://panaderia.com.ar/quienes-somos"},
      {home, "ht\ttps://otra.com/x", "https://otra.com/x"},
      {home, "mi contacto.html", "https://panaderia.com.ar/inicio/mi%20contacto.html"},
      {home, "ubicaci\xC3\xB3n?q=\"a\"", "https://panaderia.com.ar/inicio/ubicaci%C3%B3n?q=%22a%22"},
      {home, "a%20b", "https://panaderia.com.ar/inicio/a%20b"},
  });
  // A base without a scheme cannot anchor a relative link, so the result is empty and callers have
  // to check it before use.
  EXPECT_EQ(resolve_url("/sin/esquema", "contacto"), std::nullopt);
  EXPECT_EQ(resolve_url("", "contacto"), std::nullopt);
}

// The directory and OpenStreetMap give links in the same shapes and apply one rule.
TEST(NormalizeLinkUrl, OneRuleForTheDirectoryAndOpenStreetMap) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  https://a.com/x ", "https://a.com/x"},
      {"http://a.com", "http://a.com"},
      {"HTTP://A.com.ar/x", "HTTP://A.com.ar/x"},
      {"Https://a.com", "Https://a.com"},
      {"//cdn.a.com/x", "https://cdn.a.com/x"},
      {"www.a.com.ar", "https://www.a.com.ar"},
      {"httpsfoo.com", "https://httpsfoo.com"},
      {"\xC2\xA0 \t", std::nullopt},
      {"", std::nullopt},
  };
  // All three functions run over the same table, so a change to one of them alone shows up as a
  // failure, with a label that names the source.
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(glants::util::normalize_link_url(input), expected) << input;
    EXPECT_EQ(glants::services::paginas_amarillas::_normalize_url(input), expected) << "directory: " << input;
    EXPECT_EQ(glants::services::overpass_osm::_normalize_url(input), expected) << "OpenStreetMap: " << input;
  }
}

}  // namespace
