// Reading result pages of the directory: the application state, JSON-LD
// blocks, their pooling and dedupe, broken JSON, and hostile pages.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/services/paginas_amarillas.h"
#include "app/services/paginas_amarillas_internal.h"
#include "tests/support/test_env.h"

namespace glants::services::paginas_amarillas {
namespace {

using Strings = std::vector<std::string>;

const std::string kBase = "https://www.paginasamarillas.com.ar";

std::string page(const std::string& name) { return testing::read_fixture("directory/" + name); }

Strings names(const std::vector<PABusiness>& businesses) {
  Strings out;
  for (const auto& b : businesses) out.push_back(b.name);
  return out;
}

TEST(ApplicationState, ReadsListingsOfRosario) {
  auto found = _extract_businesses_from_html(page("next_data_rosario.html"), kBase, "Rosario", 40);
  // Maderas Funes is dropped: the page holds local listings.
  ASSERT_EQ(names(found), (Strings{"Muebles Rosario SA", "Carpintería Del Sur", "Taller Oroño"}));

  PABusiness expected;
  expected.name = "Muebles Rosario SA";
  expected.profile_url = kBase + "/empresas/muebles-rosario/rosario/123";
  expected.phone = "0341 456-7890";
  expected.email = "ventas@mueblesrosario.com.ar";
  expected.address = "Av. Pellegrini 1234, Rosario, Santa Fe, Argentina";
  expected.city = "Rosario";
  expected.province = "Santa Fe";
  expected.country = "Argentina";
  expected.postal_code = "2000";
  expected.latitude = -32.9587;
  expected.longitude = -60.6930;
  expected.category_text = "Fábricas de muebles";
  expected.website = "https://www.mueblesrosario.com.ar";
  expected.facebook_url = "https://facebook.com/mueblesrosario";
  expected.instagram_url = "https://instagram.com/mueblesrosario";
  expected.linkedin_url = "https://linkedin.com/company/muebles-rosario";
  EXPECT_EQ(found[0], expected);

  const PABusiness& carpinteria = found[1];
  EXPECT_EQ(carpinteria.profile_url, kBase + "/empresas/carpinteria-del-sur/rosario/456");
  EXPECT_EQ(carpinteria.city, "Rosario");  // from localidad
  EXPECT_EQ(carpinteria.province, std::nullopt);
  EXPECT_EQ(carpinteria.country, "Argentina");
  EXPECT_EQ(carpinteria.address, "Mitre, Rosario, Argentina");
  EXPECT_EQ(carpinteria.phone, "341 555-0101");  // first usable entry of allPhones
  EXPECT_EQ(carpinteria.email, std::nullopt);    // emails is no list
  EXPECT_EQ(carpinteria.website, std::nullopt);
  EXPECT_EQ(carpinteria.category_text, "Muebles a medida");
  EXPECT_EQ(carpinteria.rating, std::nullopt);

  EXPECT_EQ(found[2].profile_url, kBase + "/empresas/taller-orono/rosario/9");
  EXPECT_EQ(found[2].phone, "341 222-3344");  // allPhones empty, allPhonesList used
}

TEST(ApplicationState, WrongShapesGiveNoListings) {
  for (const char* text : {R"({"props": {"pageProps": {"results": {"name": "x"}}}})", R"({"props": []})",
                           R"([1, 2])", R"("texto")"}) {
    EXPECT_TRUE(_extract_pa_results_from_next_data(nlohmann::json::parse(text), kBase).empty()) << text;
  }
}

TEST(JsonLd, ReadsBusinessItemsOnly) {
  // With no requested city nothing is local, so every business item stays.
  auto found = _extract_businesses_from_html(page("jsonld_only.html"), kBase, "", 40);
  ASSERT_EQ(names(found), (Strings{"Muebles Norte", "Mueblería Oeste"}));

  PABusiness norte;
  norte.name = "Muebles Norte";
  norte.profile_url = "https://www.paginasamarillas.com.ar/empresas/muebles-norte/rosario/9";
  norte.website = norte.profile_url;  // no site of its own
  norte.phone = "0341 421-0000";
  norte.address = "Córdoba 1500, Rosario, Santa Fe, AR";
  norte.city = "Rosario";
  norte.province = "Santa Fe";
  norte.country = "AR";
  norte.postal_code = "S2000";
  norte.latitude = -32.9468;
  norte.longitude = -60.6393;
  norte.rating = 4.5;
  norte.review_count = 12;
  norte.category_text = "LocalBusiness, FurnitureStore";
  norte.facebook_url = "https://www.Facebook.com/mueblesnorte";
  norte.instagram_url = "https://instagram.com/mueblesnorte";
  norte.linkedin_url = "https://www.linkedin.com/company/muebles-norte";
  EXPECT_EQ(found[0], norte);

  const PABusiness& oeste = found[1];
  EXPECT_EQ(oeste.website, "https://muebleriaoeste.com.ar");  // sameAsWebsite first
  EXPECT_EQ(oeste.phone, "3414550000");                       // a number read as its digits
  EXPECT_EQ(oeste.address, std::nullopt);                     // address given as plain text
  EXPECT_EQ(oeste.latitude, std::nullopt);                    // geo is no object
  EXPECT_EQ(oeste.rating, std::nullopt);                      // aggregateRating is no object
  EXPECT_EQ(oeste.instagram_url, "https://instagram.com/oeste");
  EXPECT_EQ(oeste.category_text, "Organization");

  // For Rosario the item without a city is not local and goes.
  EXPECT_EQ(names(_extract_businesses_from_html(page("jsonld_only.html"), kBase, "Rosario", 40)),
            (Strings{"Muebles Norte"}));
}

TEST(JsonLd, GraphYieldsTheLocalBusinessOnly) {
  auto found = _extract_businesses_from_html(page("graph.html"), kBase, "Rosario", 40);
  ASSERT_EQ(names(found), (Strings{"Carpintería El Roble"}));
  EXPECT_EQ(found[0].category_text, "LocalBusiness");
  EXPECT_EQ(found[0].address, "Urquiza 900, Rosario, Santa Fe");
}

TEST(Pages, InvalidJsonIsSkipped) {
  auto found = _extract_businesses_from_html(page("invalid_json.html"), kBase, "Rosario", 40);
  EXPECT_EQ(names(found), (Strings{"Herrería San Martín"}));
}

TEST(Pages, BothSourcesArePooledAndDeduped) {
  auto found = _extract_businesses_from_html(page("both.html"), kBase, "Rosario", 40);
  // The JSON-LD copy of Amoblamientos Centro has the same key as the
  // application-state one and is dropped; the ranking puts phone first.
  ASSERT_EQ(names(found), (Strings{"Amoblamientos Centro", "Muebles del Parque", "Sillas Oroño"}));
  EXPECT_EQ(found[0].website, std::nullopt);  // the application-state record was kept
}

TEST(Pages, JsonLdIsNotReadOnceTheStateFillsTheCap) {
  auto found = _extract_businesses_from_html(page("both.html"), kBase, "Rosario", 2);
  EXPECT_EQ(names(found), (Strings{"Amoblamientos Centro", "Sillas Oroño"}));
}

TEST(Pages, ListingsOutsideTheCityAreKeptWhenNoneIsLocal) {
  auto found = _extract_businesses_from_html(page("outside_city.html"), kBase, "Rosario", 40);
  EXPECT_EQ(names(found), (Strings{"Maderera Funes", "Placares Pérez", "Muebles Roldán"}));
}

TEST(Pages, PageWithoutDataYieldsNothing) {
  EXPECT_TRUE(_extract_businesses_from_html("<html><body>Sin resultados</body></html>", kBase, "Rosario", 40).empty());
  EXPECT_TRUE(_extract_businesses_from_html("", kBase, "Rosario", 40).empty());
}

std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

struct HostileCase {
  std::string label;
  std::string html;
};

// Pages built to make a backtracking matcher or a recursive reader blow up.
std::vector<HostileCase> hostile_pages() {
  const std::size_t ten_mb = 10 * 1024 * 1024;
  const std::string opening = R"(<script type="application/ld+json">)";
  return {
      {"nested script tags without closing", repeat("<script <script type=\"application/ld+json\"", ten_mb)},
      {"json-ld openings without closing", repeat(opening + R"({"@type":"LocalBusiness","name":"x",)", ten_mb)},
      {"state script without closing",
       R"(<script id="__NEXT_DATA__" type="application/json">)" + repeat("{\"a\":[", ten_mb)},
      {"deeply nested state json",
       R"(<script id="__NEXT_DATA__" type="application/json">)" + repeat("[", ten_mb) + "</script>"},
      {"deeply nested json-ld", opening + repeat("[", ten_mb) + "</script>"},
      {"many tiny json-ld blocks", repeat(opening + "{}</script>", ten_mb)},
  };
}

TEST(HostilePages, CostBoundedTimeAndYieldNothing) {
  for (const auto& hostile : hostile_pages()) {
    auto start = std::chrono::steady_clock::now();
    auto found = _extract_businesses_from_html(hostile.html, kBase, "Rosario", 40);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(found.empty()) << hostile.label;
    // Linear work over 10 MB takes well under a second; a quadratic scan
    // would take hours.
    EXPECT_LT(seconds, 10.0) << hostile.label;
  }
}

}  // namespace
}  // namespace glants::services::paginas_amarillas
