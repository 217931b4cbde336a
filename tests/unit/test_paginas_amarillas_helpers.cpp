// The pure helpers of the directory client: slugs, keyword wordings, URL
// forms, value coercions, addresses, social links, ranking and keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services/paginas_amarillas.h"
#include "app/services/paginas_amarillas_internal.h"

namespace glants::services::paginas_amarillas {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

struct SlugCase {
  std::string input;
  std::string slug;
};

// The quotes make blank and empty inputs visible in a failure message.
void PrintTo(const SlugCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class SlugifyTest : public ::testing::TestWithParam<SlugCase> {};

TEST_P(SlugifyTest, FoldsToAsciiDashes) { EXPECT_EQ(_slugify(GetParam().input), GetParam().slug); }

// A run of other characters becomes a single dash and none is left at the ends, so the comma and
// blank in "Córdoba, Córdoba" give one dash. "½" decomposes to 1, a fraction slash and 2, hence
// "1-2". Text without any ASCII form, such as "日本", gives an empty slug.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlugifyTest,
    ::testing::Values(SlugCase{"San Miguel de Tucumán", "san-miguel-de-tucuman"},
                      SlugCase{"Córdoba, Córdoba", "cordoba-cordoba"},
                      SlugCase{"  Construcción de casas  ", "construccion-de-casas"},
                      SlugCase{"PEÑAROL", "penarol"},               // ñ decomposes to n + mark
                      SlugCase{"--Ciudad  Autónoma--", "ciudad-autonoma"},
                      SlugCase{"ﬁbra ½", "fibra-1-2"},              // compatibility forms
                      SlugCase{"İzmir", "izmir"},                   // full lower-casing
                      SlugCase{"\u00a0Rosario\u2003", "rosario"},   // Unicode blanks are trimmed
                      SlugCase{"¿?", ""}, SlugCase{"", ""}, SlugCase{"日本", ""}));

// The variants are listed in the order they must come out, from the full keyword to single words.
struct VariantCase {
  std::string keyword;
  Strings variants;
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << '"' << c.keyword << '"'; }

class KeywordVariantsTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(KeywordVariantsTest, BuildsWordingsInOrder) {
  EXPECT_EQ(_build_keyword_variants(GetParam().keyword), GetParam().variants);
}

// In the first case "de" gives no token. After the keyword come the three tokens joined, the first
// two, the last two, and then the longest token alone. "muebles" is as long as "fabrica" but is
// not listed: no case here expects more than five wordings. With two tokens the joined form and
// both pairs are the same text, so it appears once.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeywordVariantsTest,
    ::testing::Values(
        VariantCase{"Fabrica de muebles de madera",
                    {"Fabrica de muebles de madera", "fabrica muebles madera", "fabrica muebles", "muebles madera",
                     "fabrica"}},
        VariantCase{"Construcción de casas", {"Construcción de casas", "casas"}},
        VariantCase{"bar", {"bar"}},
        VariantCase{"   ", {}},
        // Case is kept only in the first wording; later ones dedupe ignoring case.
        VariantCase{"Casas", {"Casas"}},
        // Tokens of equal length keep their order; longer ones come first.
        VariantCase{"pintura para autos usados",
                    {"pintura para autos usados", "pintura autos usados", "pintura autos", "autos usados",
                     "pintura"}},
        // Accented letters stay inside tokens and count as one character:
        // "ñam" is too short, "café" is long enough.
        VariantCase{"Ñandú ñam café", {"Ñandú ñam café", "ñandú café", "ñandú", "café"}},
        // Equal lengths in characters keep their order even when the bytes differ.
        VariantCase{"carpas camión", {"carpas camión", "carpas", "camión"}},
        // Runs of white space collapse; digits are token characters.
        VariantCase{"  taller \t  mecánico\n 4x4 ", {"taller mecánico 4x4", "taller mecánico", "mecánico", "taller"}},
        // Letters outside the token set split tokens (ü is not in it).
        VariantCase{"pingüino trabajen", {"pingüino trabajen", "ping"}}));

// The loop runs over the whole stop word list, so a word added there is tested without a change
// here. The stop word survives only in the first wording, which is the keyword itself; "lavadero"
// precedes "autos" because it is longer.
TEST(KeywordVariants, StopWordsNeverBecomeTokens) {
  for (std::string_view word : SEARCH_STOPWORDS) {
    std::string keyword = "lavadero " + std::string(word) + " autos";
    EXPECT_EQ(_build_keyword_variants(keyword),
              (Strings{keyword, "lavadero autos", "lavadero", "autos"}))
        << word;
  }
}

TEST(UrlForms, NormalizeUrl) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  https://a.com/x ", "https://a.com/x"},
      {"http://a.com", "http://a.com"},
      {"HTTPS://A.com", "HTTPS://A.com"},
      {"//cdn.a.com/x", "https://cdn.a.com/x"},
      {"www.a.com", "https://www.a.com"},
      {"  ", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(_normalize_url(input), expected) << input;
}

TEST(UrlForms, NormalizeProfileUrl) {
  // Both trailing slashes of the base are dropped, so the result has one slash at the join whether
  // or not the path starts with one.
  const std::string base = "https://pa.example//";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/empresas/x/1", "https://pa.example/empresas/x/1"},
      {"empresas/x/1", "https://pa.example/empresas/x/1"},
      {" http://otro.example/x ", "http://otro.example/x"},
      {"", std::nullopt},
  };
  // An absolute address is only trimmed and ignores the base, even with plain http. Empty input
  // gives no value instead of the bare base.
  for (const auto& [input, expected] : cases) EXPECT_EQ(_normalize_profile_url(base, input), expected) << input;
}

TEST(Coercions, CoerceStr) {
  // Zero counts as missing, like false and null, while other numbers become text: a postal code
  // sent as the number 2000 reads "2000". A list gives nothing even when it holds a string.
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {"  texto ", "texto"}, {"   ", std::nullopt},  {nullptr, std::nullopt}, {false, std::nullopt},
      {0, std::nullopt},     {0.0, std::nullopt},    {2000, "2000"},         {-32.5, "-32.5"},
      {json::array(), std::nullopt}, {json::array({"a"}), std::nullopt}, {json::object(), std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(_coerce_str(input), expected) << input.dump();
}

// A list is searched for its first usable string, so "", null and 0 are skipped and " b " comes
// back trimmed. A bare number gives nothing here, unlike in _coerce_str, which would turn 5 into
// text.
TEST(Coercions, FirstNonEmpty) {
  EXPECT_EQ(_first_non_empty(json(" a ")), "a");
  EXPECT_EQ(_first_non_empty(json::array({"", nullptr, 0, " b ", "c"})), "b");
  EXPECT_EQ(_first_non_empty(json::array({"", " "})), std::nullopt);
  EXPECT_EQ(_first_non_empty(json::object({{"a", "b"}})), std::nullopt);
  EXPECT_EQ(_first_non_empty(json(5)), std::nullopt);
}

TEST(Coercions, CoerceFloatAndInt) {
  // Both coercions run on the same input, which shows where they part: 1e30 is a valid real but
  // has no integer value.
  struct Case {
    json input;
    std::optional<double> real;
    std::optional<long long> integer;
  };
  // The integer is cut towards zero, not rounded: -32.9587 gives -32 and -60.69 gives -60. The
  // whole text must be a number, so "12abc" and the decimal comma in "4,5" are refused, as are
  // "nan" and "inf", which C parsing functions accept.
  const std::vector<Case> cases = {
      {"-32.9587", -32.9587, -32},
      {" 4.5 ", 4.5, 4},
      {"+7", 7.0, 7},
      {"1e3", 1000.0, 1000},
      {-60.69, -60.69, -60},
      {12, 12.0, 12},
      {"", std::nullopt, std::nullopt},
      {"4,5", std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt},
      {"nan", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"1e30", 1e30, std::nullopt},  // a real, but no 64-bit count
      {true, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Exact comparison of doubles works because a correctly parsed decimal text gives the same
    // double as the literal in the table.
    EXPECT_EQ(_coerce_float(c.input), c.real) << c.input.dump();
    EXPECT_EQ(_coerce_int(c.input), c.integer) << c.input.dump();
  }
}

TEST(Locality, SplitsCityAndProvince) {
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The second argument is a fallback city. It is ignored here because the text itself names one.
  EXPECT_EQ(_parse_locality_to_city_province(" Rosario - Santa Fe ", "X"), (Pair{"Rosario", "Santa Fe"}));
  // Only the first separator splits; what follows it stays together as the province.
  EXPECT_EQ(_parse_locality_to_city_province("A - B - C", std::nullopt), (Pair{"A", "B - C"}));
  // The text is trimmed before it is split, so a leading " - " is no separator.
  EXPECT_EQ(_parse_locality_to_city_province(" - Santa Fe", std::nullopt), (Pair{"- Santa Fe", std::nullopt}));
  // A dash without blanks around it belongs to the name and does not split it.
  EXPECT_EQ(_parse_locality_to_city_province("Villa-Gesell", std::nullopt), (Pair{"Villa-Gesell", std::nullopt}));
  // Blank text leaves the fallback as the city, with no province.
  EXPECT_EQ(_parse_locality_to_city_province("  ", "Rosario"), (Pair{"Rosario", std::nullopt}));
  EXPECT_EQ(_parse_locality_to_city_province("", std::nullopt), (Pair{std::nullopt, std::nullopt}));
}

TEST(Addresses, FromMainAddress) {
  // The street number is a JSON number and still joins the street name. The postal code is kept as
  // text in its own field and stays out of the address line.
  AddressParts full = _address_from_main_address(
      json{{"streetName", " Av. Pellegrini "}, {"streetNumber", 1234}, {"localityToShow", "Rosario - Santa Fe"},
           {"postalCode", 2000}});
  EXPECT_EQ(full, (AddressParts{"Av. Pellegrini 1234, Rosario, Santa Fe, Argentina", "Rosario", "Santa Fe",
                                "Argentina", "2000"}));

  // Blank locality fields are passed over until localityForSEO supplies the city. "Argentina" is
  // filled in by the helper, as the input has no country.
  AddressParts fallback = _address_from_main_address(
      json{{"localityToShow", ""}, {"localidad", ""}, {"localityForSEO", "Rosario"}});
  EXPECT_EQ(fallback, (AddressParts{"Rosario, Argentina", "Rosario", std::nullopt, "Argentina", std::nullopt}));

  // Without a city or province there is no country either.
  AddressParts street_only = _address_from_main_address(json{{"streetName", "Mitre"}, {"streetNumber", " "}});
  // The blank street number is left out together with its separating blank, so the line is "Mitre"
  // without a trailing space.
  EXPECT_EQ(street_only, (AddressParts{"Mitre", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  // A value that is not an object, even readable text, gives empty parts, the same as an empty
  // object.
  EXPECT_EQ(_address_from_main_address(json("Mitre 100")), AddressParts{});
  EXPECT_EQ(_address_from_main_address(json::object()), AddressParts{});
}

TEST(Addresses, FromJsonLd) {
  // The country is copied as given, "AR", and is not replaced by a default. The blank region
  // leaves no empty place between commas in the address line.
  AddressParts parts = _build_address(json{{"streetAddress", " Córdoba 1500 "},
                                           {"addressLocality", "Rosario"},
                                           {"addressRegion", ""},
                                           {"addressCountry", "AR"},
                                           {"postalCode", 2000}});
  EXPECT_EQ(parts, (AddressParts{"Córdoba 1500, Rosario, AR", "Rosario", std::nullopt, "AR", "2000"}));
  EXPECT_EQ(_build_address(json("Córdoba 1500")), AddressParts{});
  // A locality given as a list is not unpacked and counts as missing.
  EXPECT_EQ(_build_address(json{{"addressLocality", json::array({"Rosario"})}}), AddressParts{});
}

TEST(SocialLinks, ContactMap) {
  // A list supplies its first non-empty entry. INSTAGRAM holds only an empty string, so
  // INSTAGRAM_URL is used in its place, and the 0 under LINKEDIN counts as no link.
  ContactUrls urls = _extract_contact_map_urls(json{{"WEB", json::array({"", "www.a.com.ar"})},
                                                    {"FACEBOOK", "facebook.com/a"},
                                                    {"INSTAGRAM", json::array({""})},
                                                    {"INSTAGRAM_URL", "//instagram.com/a"},
                                                    {"LINKEDIN", 0}});
  EXPECT_EQ(urls, (ContactUrls{"https://www.a.com.ar", "https://facebook.com/a", "https://instagram.com/a",
                               std::nullopt}));
  // When both keys hold a link, INSTAGRAM wins over INSTAGRAM_URL.
  EXPECT_EQ(_extract_contact_map_urls(json{{"INSTAGRAM", "instagram.com/b"}, {"INSTAGRAM_URL", "instagram.com/c"}})
                .instagram_url,
            "https://instagram.com/b");
  EXPECT_EQ(_extract_contact_map_urls(json::array()), ContactUrls{});
}

TEST(SocialLinks, SameAs) {
  // The first link found for a network is kept, so facebook.com/b does not replace the earlier
  // one. Networks are recognised whatever the case of the host, the link keeps its own spelling,
  // and x.com matches none of the three.
  SocialUrls socials = _extract_socials(json::array({" https://www.Facebook.com/a ", "", "https://facebook.com/b",
                                                     "instagram.com/a", "https://LinkedIn.com/company/a",
                                                     "https://x.com/a"}));
  EXPECT_EQ(socials, (SocialUrls{"https://www.Facebook.com/a", "https://instagram.com/a",
                                 "https://LinkedIn.com/company/a"}));
  // A second Facebook link may still fill another network it names.
  EXPECT_EQ(_extract_socials(json::array({"facebook.com/a", "facebook.com/share?u=instagram.com/b"})).instagram_url,
            "https://facebook.com/share?u=instagram.com/b");
  // A single string is read like a list with one entry, while an object gives no links.
  EXPECT_EQ(_extract_socials(json("instagram.com/solo")).instagram_url, "https://instagram.com/solo");
  EXPECT_EQ(_extract_socials(json{{"url", "facebook.com/a"}}), SocialUrls{});
}

TEST(JsonLdItems, FlattensListsAndGraphs) {
  // The first object is opened through its @graph, and the list nested in it is opened too, giving
  // 1 and 2. Plain text and the number 4 are skipped. The last object's @graph is not a list, so
  // the object itself is the item, giving 5.
  json payload = json::array({json{{"@graph", json::array({json{{"n", 1}}, json::array({json{{"n", 2}}})})}},
                              json{{"n", 3}}, "texto", 4, json{{"@graph", "no es lista"}, {"n", 5}}});
  std::vector<int> order;
  // The items are pointers, so payload is a named local that outlives the loop. at("n") throws
  // when the key is absent, so the test also fails if the wrapper around @graph is returned as an
  // item.
  for (const json* item : _extract_items_from_jsonld(payload)) order.push_back(item->at("n").get<int>());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5}));
  EXPECT_TRUE(_extract_items_from_jsonld(json("x")).empty());
}

// The three flags decide only whether a contact field is set; the fixed texts have no meaning of
// their own. Fields that are not asked for keep their defaults.
PABusiness business(std::string name, std::optional<std::string> city, std::optional<std::string> address = {},
                    bool phone = false, bool website = false, bool email = false) {
  PABusiness b;
  b.name = std::move(name);
  b.city = std::move(city);
  b.address = std::move(address);
  if (phone) b.phone = "0341 400-0000";
  if (website) b.website = "https://a.com";
  if (email) b.email = "a@a.com";
  return b;
}

TEST(Relevance, CityScores) {
  struct Case {
    PABusiness business;
    std::string requested;
    RelevanceScore score;
  };
  // The first number rates the place: 3 for the same city in either case, 2 when one name contains
  // the other, 1 when there is no city but the address mentions the requested one, otherwise 0.
  // The second is 1 with a phone, and the last two stand for website and email. An empty request
  // must score 0, although an empty string is contained in any name.
  const std::vector<Case> cases = {
      {business("a", "Rosario"), "rosario", {3, 0, 0, 0}},
      {business("a", "Villa Carlos Paz"), "Carlos Paz", {2, 0, 0, 0}},
      {business("a", "Paz"), "Carlos Paz", {2, 0, 0, 0}},
      {business("a", std::nullopt, "San Martín 1, Córdoba, Argentina", true), "Córdoba", {1, 1, 0, 0}},
      // A known city that differs wins over an address that mentions the requested one.
      {business("a", "Funes", "Rosario 100, Funes", false, true, true), "Rosario", {0, 0, 1, 1}},
      {business("a", "Rosario"), "", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_locality_relevance_score(c.business, c.requested), c.score) << c.business.name << " / " << c.requested;
  }
}

Strings names(const std::vector<PABusiness>& businesses) {
  Strings out;
  for (const auto& b : businesses) out.push_back(b.name);
  return out;
}

TEST(Ranking, LocalOnlyWhenAnyIsLocalStableAndCapped) {
  // The first entry has all three contacts but another city, so it is dropped once local ones
  // exist. "local 2" leads with its phone, "local 1" and "local 3" tie and keep their input order,
  // and "direccion" comes last because only its address names Rosario.
  std::vector<PABusiness> mixed = {business("fuera con todo", "Funes", {}, true, true, true),
                                   business("local 1", "Rosario"), business("direccion", std::nullopt, "Rosario"),
                                   business("local 2", "Rosario", {}, true), business("local 3", "Rosario")};
  EXPECT_EQ(names(_finalize_ranked_results(mixed, "Rosario", 40)),
            (Strings{"local 2", "local 1", "local 3", "direccion"}));
  EXPECT_EQ(names(_finalize_ranked_results(mixed, "Rosario", 2)), (Strings{"local 2", "local 1"}));
  // A limit of 0 still returns the best result.
  EXPECT_EQ(names(_finalize_ranked_results(mixed, "Rosario", 0)), (Strings{"local 2"}));

  // No business here is in Rosario, so none is dropped and contacts alone decide: a phone outranks
  // a website, and a website outranks nothing.
  std::vector<PABusiness> outside = {business("b", "Funes"), business("a", "Pérez", {}, false, true),
                                     business("c", "Roldán", {}, true)};
  EXPECT_EQ(names(_finalize_ranked_results(outside, "Rosario", 40)), (Strings{"c", "a", "b"}));
}

// The key joins name, phone, profile address and city with bars. Lower-casing covers accented
// letters, so "RÍO Cuarto" becomes "río cuarto", and blanks inside a value stay.
TEST(BusinessKey, LowersNameAndCityTrimsAll) {
  PABusiness a = business("  Muebles Ñandú ", " RÍO Cuarto ");
  a.phone = " 0358 1 ";
  a.profile_url = " https://pa/x ";
  EXPECT_EQ(_business_key(a), "muebles ñandú|0358 1|https://pa/x|río cuarto");
  // Missing parts stay as empty places between the bars, so a value cannot slip into its
  // neighbour's position and make two different businesses look equal.
  EXPECT_EQ(_business_key(business("A", std::nullopt)), "a|||");
}

}  // namespace
}  // namespace glants::services::paginas_amarillas
