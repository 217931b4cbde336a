// Links resolved as browsers resolve them: the browsers' own URL test cases
// with an http(s) base, and host names converted to ASCII.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/util/browser_url.h"
#include "tests/support/test_env.h"

namespace {

using glants::util::host_to_ascii;
using glants::util::resolve_browser_url;

// Where we give another answer than a browser, on purpose. Each value is our answer.
const std::map<std::pair<std::string, std::string>, std::optional<std::string>>& deliberate_differences() {
  static const std::map<std::pair<std::string, std::string>, std::optional<std::string>> differences = {
      // Links of schemes that are never fetched are kept as written: a browser
      // would check the port of this one, but nothing reads it.
      {{"non-special://f:999999/c", "http://example.org/foo/bar"}, "non-special://f:999999/c"},
      // file: links are never fetched either; a browser would rewrite their path.
      {{"file:/example.com/", "http://example.org/foo/bar"}, "file:/example.com/"},
      {{"file:...", "http://www.example.com/test"}, "file:..."},
      {{"file:..", "http://www.example.com/test"}, "file:.."},
      {{"file:a", "http://www.example.com/test"}, "file:a"},
      {{"file:.", "http://www.example.com/test"}, "file:."},
  };
  return differences;
}

TEST(ResolveBrowserUrl, BrowserTestCasesWithAnHttpBase) {
  nlohmann::json cases = nlohmann::json::parse(glants::testing::read_fixture("url/urltestdata.json"));
  int checked = 0;
  for (const nlohmann::json& c : cases) {
    if (!c.is_object() || !c["base"].is_string()) continue;
    std::string base = c["base"];
    if (base.rfind("http:", 0) != 0 && base.rfind("https:", 0) != 0) continue;
    std::string input = c["input"];
    std::optional<std::string> expected;
    if (!c.value("failure", false)) expected = c["href"].get<std::string>();
    auto difference = deliberate_differences().find({input, base});
    if (difference != deliberate_differences().end()) expected = difference->second;
    EXPECT_EQ(resolve_browser_url(base, input), expected) << "input [" << input << "] base " << base;
    ++checked;
  }
  EXPECT_EQ(checked, 199);  // the whole table was read
}

// The shapes that business sites write, in the words of our own sites.
TEST(ResolveBrowserUrl, LinksOfBusinessSites) {
  const std::string home = "http://pizzeria.com.ar/inicio/index.html";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"info\\contacto.html", "http://pizzeria.com.ar/inicio/info/contacto.html"},
      {"\\\\otra.com.ar\\x", "http://otra.com.ar/x"},
      {"%2e%2e/contacto", "http://pizzeria.com.ar/contacto"},
      {".%2E/contacto", "http://pizzeria.com.ar/contacto"},
      {"%2E/contacto", "http://pizzeria.com.ar/inicio/contacto"},
      {"https:contacto", "https://contacto/"},
      {"http:contacto", "http://pizzeria.com.ar/inicio/contacto"},
      {"https:/contacto", "https://contacto/"},
      {"///pizzeria.com.ar/x", "http://pizzeria.com.ar/x"},
      {"http://pizzeria.com.ar:80/contacto", "http://pizzeria.com.ar/contacto"},
      {"https://pizzeria.com.ar:443", "https://pizzeria.com.ar/"},
      {"http://pizzeria.com.ar:/contacto", "http://pizzeria.com.ar/contacto"},
      {" \x01/contacto \x1F", "http://pizzeria.com.ar/contacto"},
      {"http://pizzer%C3%ADanona.com.ar/contacto", "http://xn--pizzeranona-tcb.com.ar/contacto"},
      {"http://PIZZER\xC3\x8D" "ANONA.com.ar/", "http://xn--pizzeranona-tcb.com.ar/"},
      {"mailto:info@pizzeria.com.ar", "mailto:info@pizzeria.com.ar"},
      {"http://pizzeria.com.ar:99999/", std::nullopt},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolve_browser_url(home, reference), expected) << reference;
  }
  // A page that is not http(s) keeps the RFC 3986 resolution.
  EXPECT_EQ(resolve_browser_url("foo://a/b/c", "d"), "foo://a/b/d");
}

TEST(HostToAscii, BrowsersMapping) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pizzer\xC3\xAD" "anona.com.ar", "xn--pizzeranona-tcb.com.ar"},
      {"Panaderia.COM.ar", "panaderia.com.ar"},
      {"\xEF\xBC\xA7\xEF\xBD\x8F.com", "go.com"},                    // full-width letters
      {"www.foo\xE3\x80\x82" "bar.com", "www.foo.bar.com"},           // ideographic full stop
      {"stra\xC3\x9F" "e.de", "xn--strae-oqa.de"},                    // non-transitional: ß stays
      {"\xEF\xB7\x90zyx.com", std::nullopt},                          // a noncharacter
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(host_to_ascii(host), expected) << host;
}

}  // namespace
