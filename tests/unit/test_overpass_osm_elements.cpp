// Overpass elements: names, coordinates, addresses, categories, relevance,
// and the selection, order and cap of the records of one answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/services/overpass_osm.h"
#include "app/services/overpass_osm_internal.h"

namespace glants::services::overpass_osm {
namespace {

using nlohmann::json;

TEST(OsmElements, NameIsTheFirstNonEmptyOfNameBrandOperatorOfficialName) {
  EXPECT_EQ(_pick_name({{"name", "  "}, {"brand", " Complejo Alpino "}, {"operator", "Otro"}}), "Complejo Alpino");
  EXPECT_EQ(_pick_name({{"operator", "Municipalidad"}, {"official_name", "Oficial"}}), "Municipalidad");
  EXPECT_EQ(_pick_name({{"official_name", "Hotel Oficial"}}), "Hotel Oficial");
  EXPECT_EQ(_pick_name({{"shop", "bakery"}, {"description", "Panadería"}}), std::nullopt);
}

TEST(OsmElements, CoordinatesAreTheElementsOwnElseItsCenter) {
  using Position = std::optional<std::pair<double, double>>;
  EXPECT_EQ(_element_lat_lon(json::parse(R"({"type":"node","lat":-31.9,"lon":-64.5})")), Position({-31.9, -64.5}));
  EXPECT_EQ(_element_lat_lon(json::parse(R"({"type":"way","center":{"lat":-31.97,"lon":-64.55}})")),
            Position({-31.97, -64.55}));
  EXPECT_EQ(_element_lat_lon(json::parse(R"({"lat":-31.9,"center":{"lat":-1,"lon":-2}})")), Position({-1, -2}));
  EXPECT_EQ(_element_lat_lon(json::parse(R"({"type":"way","center":{"lat":-31.97}})")), std::nullopt);
  EXPECT_EQ(_element_lat_lon(json::parse(R"({"type":"relation"})")), std::nullopt);
}

struct AddressCase {
  std::string name;
  Tags tags;
  std::optional<std::string> province;
  AddressParts expected;
};
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class OsmAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(OsmAddress, UsesTheTagsThenTheRequestedCityAndProvince) {
  const auto& c = GetParam();
  AddressParts parts = _build_address(c.tags, std::string("Villa General Belgrano"), c.province);
  EXPECT_EQ(parts.address, c.expected.address);
  EXPECT_EQ(parts.city, c.expected.city);
  EXPECT_EQ(parts.province, c.expected.province);
  EXPECT_EQ(parts.country, c.expected.country);
  EXPECT_EQ(parts.postal_code, c.expected.postal_code);
}

INSTANTIATE_TEST_SUITE_P(
    Elements, OsmAddress,
    ::testing::Values(
        AddressCase{"full",
                    {{"addr:street", " Av. San Martín "},
                     {"addr:housenumber", "120"},
                     {"addr:city", "Santa Rosa de Calamuchita"},
                     {"addr:state", "Córdoba"},
                     {"addr:postcode", " X5196 "}},
                    std::nullopt,
                    {"Av. San Martín 120, Santa Rosa de Calamuchita, Córdoba, Argentina", "Santa Rosa de Calamuchita",
                     "Córdoba", "Argentina", "X5196"}},
        AddressCase{"fallbacks",
                    {{"addr:housenumber", "55"}},
                    "Córdoba",
                    {"55, Villa General Belgrano, Córdoba, Argentina", "Villa General Belgrano", "Córdoba", "Argentina",
                     std::nullopt}},
        AddressCase{"town_and_is_in_state_and_country",
                    {{"addr:town", "Los Reartes"}, {"is_in:state", "Córdoba"}, {"addr:country", "AR"}},
                    "Otra",
                    {"Los Reartes, Córdoba, AR", "Los Reartes", "Córdoba", "AR", std::nullopt}},
        AddressCase{"village_without_province",
                    {{"addr:village", "La Cumbrecita"}, {"addr:street", "Calle Pública"}},
                    std::nullopt,
                    {"Calle Pública, La Cumbrecita, Argentina", "La Cumbrecita", std::nullopt, "Argentina",
                     std::nullopt}},
        AddressCase{"blank_country_tag",
                    {{"addr:country", "  "}},
                    std::nullopt,
                    {"Villa General Belgrano, Argentina", "Villa General Belgrano", std::nullopt, "Argentina",
                     std::nullopt}}),
    [](const auto& info) { return info.param.name; });

TEST(OsmElements, CategoryTextHoldsTheFirstFourBusinessPairs) {
  EXPECT_EQ(_category_text({{"tourism", "chalet"}, {"description", " Cabañas "}}),
            "tourism=chalet, description=Cabañas");
  EXPECT_EQ(_category_text({{"description", "d"},
                            {"leisure", "resort"},
                            {"tourism", "hotel"},
                            {"craft", "builder"},
                            {"amenity", " "},
                            {"shop", "car"}}),
            "shop=car, craft=builder, tourism=hotel, leisure=resort");
  EXPECT_EQ(_category_text({{"name", "Sin rubro"}}), std::nullopt);
}

TEST(OsmElements, UrlsGetAScheme) {
  EXPECT_EQ(_normalize_url(" http://a.com.ar/x "), "http://a.com.ar/x");
  EXPECT_EQ(_normalize_url("https://a.com.ar"), "https://a.com.ar");
  EXPECT_EQ(_normalize_url("//instagram.com/a"), "https://instagram.com/a");
  EXPECT_EQ(_normalize_url("www.a.com.ar"), "https://www.a.com.ar");
  EXPECT_EQ(_normalize_url("   "), std::nullopt);
}

struct ScoreCase {
  std::string name;
  std::string keyword;
  Tags tags;
  int score;
};
void PrintTo(const ScoreCase& c, std::ostream* out) { *out << c.name; }

class OsmRelevance : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(OsmRelevance, AddsPatternHintAndContactPoints) {
  const auto& c = GetParam();
  std::string name = _pick_name(c.tags).value_or("");
  EXPECT_EQ(_local_relevance_score(c.tags, c.keyword, name), c.score);
}

INSTANTIATE_TEST_SUITE_P(
    Elements, OsmRelevance,
    ::testing::Values(
        // Four patterns in the name (8 each), "chalet" only in the tags (4),
        // the tourism hint (12), phone and website (2 each).
        ScoreCase{"name_tags_hint_contacts",
                  "Cabañas",
                  {{"name", "Cabañas del Bosque"},
                   {"tourism", "chalet"},
                   {"contact:phone", "+54 3546 46-1234"},
                   {"website", "www.cabanasdelbosque.com.ar"}},
                  52},
        // The tag hint alone: a dentist for "odontologos" without the word in its name.
        ScoreCase{"hint_without_the_word", "odontologos", {{"name", "Consultorio Pérez"}, {"amenity", "dentist"}}, 12},
        // Tag values compare in their normalized form: "car parts" is car_parts.
        ScoreCase{"hint_value_normalized", "Concesionaria", {{"name", "Repuestos Juan"}, {"shop", "car parts"}}, 12},
        // The ninth pattern ("chalet") is beyond the query regex but still scores.
        ScoreCase{"all_patterns_count", "Cabañas en Villa General Belgrano", {{"name", "Chalet Alpino"}}, 8},
        ScoreCase{"unrelated", "Cabañas", {{"name", "Panadería Central"}, {"shop", "bakery"}}, 0},
        // Contact points count even without any match.
        ScoreCase{"contacts_only", "Cabañas", {{"name", "Kiosco"}, {"phone", "1"}, {"contact:website", "x"}}, 4},
        ScoreCase{"empty_blob", "Cabañas", {{"phone", "351"}}, 0}),
    [](const auto& info) { return info.param.name; });

std::vector<OSMBusiness> from_answer(const std::string& answer, const std::string& keyword, int max_results = 40,
                                     std::optional<std::string> province = std::string("Córdoba")) {
  return _businesses_from_answer(json::parse(answer), keyword, "Villa General Belgrano", province, max_results,
                                 "https://www.openstreetmap.org/");
}

std::vector<std::string> names_of(const std::vector<OSMBusiness>& businesses) {
  std::vector<std::string> names;
  for (const auto& business : businesses) names.push_back(business.name);
  return names;
}

TEST(OsmAnswer, DropsUnnamedUnidentifiedRepeatedAndIrrelevantElements) {
  auto found = from_answer(R"json({"elements": [
      42, "node", null,
      {"type": "node", "id": 1, "tags": {"tourism": "chalet"}},
      {"type": "node", "tags": {"name": "Cabañas sin id"}},
      {"id": 2, "tags": {"name": "Cabañas sin tipo"}},
      {"type": "node", "id": 0, "tags": {"name": "Cabañas cero"}},
      {"type": "node", "id": 3, "tags": {"name": "Cabañas Uno"}},
      {"type": "node", "id": 3, "tags": {"name": "Cabañas Uno bis"}},
      {"type": "way", "id": 3, "tags": {"name": "Cabañas Tres (way)"}},
      {"type": "node", "id": "4", "tags": {"name": "Cabañas Cuatro"}},
      {"type": "node", "id": 5, "tags": {"name": "Panadería"}},
      {"type": "node", "id": 6, "tags": "no es un objeto"}
  ]})json",
                           "Cabañas");
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"Cabañas Uno", "Cabañas Tres (way)", "Cabañas Cuatro"}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].profile_url, "https://www.openstreetmap.org/way/3");
  EXPECT_EQ(found[2].osm_id, 4);
}

TEST(OsmAnswer, AnswersWithoutAnElementListGiveNothing) {
  for (const char* answer : {R"([])", R"({"remark": "runtime error"})", R"({"elements": {}})", R"("x")"}) {
    EXPECT_TRUE(from_answer(answer, "Cabañas").empty()) << answer;
  }
}

TEST(OsmAnswer, SortsByRelevanceThenPhoneWebsiteEmailAndKeepsTiesInOrder) {
  // Every element matches "hotel" in its name (8) and the tourism hint (12).
  auto found = from_answer(R"json({"elements": [
      {"type": "node", "id": 1, "tags": {"name": "Hotel A", "tourism": "hotel"}},
      {"type": "node", "id": 2, "tags": {"name": "Hotel B", "tourism": "hotel", "email": "b@x.ar"}},
      {"type": "node", "id": 3, "tags": {"name": "Hotel C", "tourism": "hotel", "website": "c.ar"}},
      {"type": "node", "id": 4, "tags": {"name": "Hotel D", "tourism": "hotel", "phone": "351 1"}},
      {"type": "node", "id": 5, "tags": {"name": "Hotel E", "tourism": "hotel"}},
      {"type": "node", "id": 6, "tags": {"name": "Hotel F", "tourism": "hotel", "phone": "1", "website": "f.ar"}},
      {"type": "node", "id": 7, "tags": {"name": "Posada G", "tourism": "hotel"}}
  ]})json",
                           "hotel");
  EXPECT_EQ(names_of(found),
            (std::vector<std::string>{"Hotel F", "Hotel D", "Hotel C", "Hotel B", "Hotel A", "Hotel E", "Posada G"}));
  EXPECT_EQ(found[0].relevance_score, 24);
  EXPECT_EQ(found[6].relevance_score, 16);  // "hotel" only in its tags (4) and the hint (12)
}

TEST(OsmAnswer, KeepsAtMostMaxResultsAndAtLeastOne) {
  std::string answer = R"({"elements": [)";
  for (int i = 1; i <= 5; ++i) {
    answer += (i > 1 ? "," : "") + std::string(R"({"type":"node","id":)") + std::to_string(i) +
              R"(,"tags":{"name":"Bar )" + std::to_string(i) + R"("}})";
  }
  answer += "]}";
  EXPECT_EQ(from_answer(answer, "bar", 3).size(), 3u);
  EXPECT_EQ(from_answer(answer, "bar", 0).size(), 1u);
  EXPECT_EQ(from_answer(answer, "bar", -7).size(), 1u);
  EXPECT_EQ(from_answer(answer, "bar", 40).size(), 5u);
}

TEST(OsmAnswer, FillsContactsLinksAndTagsOfTheRecord) {
  auto found = from_answer(R"json({"elements": [{"type": "way", "id": 77, "center": {"lat": -31.97, "lon": -64.55},
      "tags": {"brand": "Complejo Alpino", "tourism": "guest_house", "contact:phone": " 03546 461999 ",
               "contact:email": "info@alpino.ar", "contact:website": "alpino.ar", "contact:facebook": "//fb.com/alpino",
               "linkedin": "https://linkedin.com/company/alpino", "stars": 3}}]})json",
                           "complejo", 40, std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  const OSMBusiness& b = found[0];
  EXPECT_EQ(b.name, "Complejo Alpino");
  EXPECT_EQ(b.phone, "03546 461999");
  EXPECT_EQ(b.email, "info@alpino.ar");
  EXPECT_EQ(b.website, "https://alpino.ar");
  EXPECT_EQ(b.facebook_url, "https://fb.com/alpino");
  EXPECT_EQ(b.instagram_url, std::nullopt);
  EXPECT_EQ(b.linkedin_url, "https://linkedin.com/company/alpino");
  EXPECT_EQ(b.latitude, -31.97);
  EXPECT_EQ(b.longitude, -64.55);
  EXPECT_EQ(b.city, "Villa General Belgrano");
  EXPECT_EQ(b.province, std::nullopt);
  EXPECT_EQ(b.country, "Argentina");
  EXPECT_EQ(b.address, "Villa General Belgrano, Argentina");
  EXPECT_EQ(b.category_text, "tourism=guest_house");
  EXPECT_EQ(b.tags.at("stars"), "3");
  EXPECT_EQ(b.tags.size(), 8u);
}

}  // namespace
}  // namespace glants::services::overpass_osm
