// Keyword patterns, tag hints, regex escaping and the Overpass QL query text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/services/overpass_osm.h"
#include "app/services/overpass_osm_internal.h"

namespace glants::services::overpass_osm {
namespace {

using Strings = std::vector<std::string>;

// Readable test names: the keyword's slug with underscores.
template <typename Case>
std::string keyword_name(const ::testing::TestParamInfo<Case>& info) {
  // GoogleTest accepts only letters, digits and underscores in a parameter's name, so the dashes
  // of the slug have to go: "Casas prefabricadas" runs as casas_prefabricadas.
  std::string name = _slugify(info.param.keyword);
  std::replace(name.begin(), name.end(), '-', '_');
  // A keyword of blanks has an empty slug, which GoogleTest would refuse as a name. Names must
  // also be unique within a suite, so a second blank keyword in the same list would clash with
  // this one.
  return name.empty() ? "blank" : name;
}

struct PatternCase {
  std::string keyword;
  Strings patterns;
};
// GoogleTest finds this overload through the argument's namespace and prints the keyword when a
// case fails; without it the message would show the struct's raw bytes.
void PrintTo(const PatternCase& c, std::ostream* out) { *out << c.keyword; }

class KeywordPatterns : public ::testing::TestWithParam<PatternCase> {};

TEST_P(KeywordPatterns, AreRawTokensJoinedAndExtras) {
  // Comparing vectors checks order as well as content. The order matters because _build_text_regex
  // takes patterns from the front of this list and drops the rest.
  EXPECT_EQ(_keyword_patterns(GetParam().keyword), GetParam().patterns);
}

// The expected order is the trimmed keyword, its tokens, the tokens joined by blanks, then the
// extras. In the first case "en" gives no token, the other four words do, and three extras follow,
// nine patterns in all. With a single token the joined form repeats it and disappears, as in
// "autos".
INSTANTIATE_TEST_SUITE_P(
    Keywords, KeywordPatterns,
    ::testing::Values(
        PatternCase{"Cabañas en Villa General Belgrano",
                    {"Cabañas en Villa General Belgrano", "cabanas", "villa", "general", "belgrano",
                     "cabanas villa general belgrano", "cabana", "caban", "chalet"}},
        // Three letters: no token, so the keyword is its only pattern.
        PatternCase{"bar", {"bar"}},
        PatternCase{"  barberia ", {"barberia"}},
        // "auto" as a whole token brings the car extras; "autos" does not.
        PatternCase{"auto", {"auto", "concesion", "automotor", "motor", "vehicul"}},
        PatternCase{"autos", {"autos"}},
        PatternCase{"Concesionaria de autos",
                    {"Concesionaria de autos", "concesionaria", "autos", "concesionaria autos", "concesion",
                     "automotor", "auto", "motor", "vehicul"}},
        PatternCase{"Casas prefabricadas",
                    // The joined tokens equal the keyword in lower case: kept once.
                    {"Casas prefabricadas", "casas", "prefabricadas", "prefabricad", "modular", "steel frame"}},
        // Stop words and short words give no token.
        PatternCase{"Trabajar en Río Cuarto, Córdoba", {"Trabajar en Río Cuarto, Córdoba"}},
        // The raw keyword and its token differ only in case: one pattern.
        PatternCase{"SALUD", {"SALUD"}},
        PatternCase{" \t ", {}}),
    keyword_name<PatternCase>);

TEST(KeywordPatterns, DedupeComparesTrimmedLowerCaseAndKeepsTheFirstForm) {
  // " ñANDÚ " trims and lowers to "ñandú", the same as the first entry, so accented letters must
  // be lowered too. Blank entries are dropped, and "X" yields to the earlier "x".
  EXPECT_EQ(_dedupe_keep_order({"Ñandú", " ñANDÚ ", "", "  ", "x", "X"}), (Strings{"Ñandú", "x"}));
}

TEST(KeywordPatterns, TokensAreLongNonStopWordsOfTheNormalizedText) {
  // The normalized text is "pizzeria don jose para la argentina". "don" and "la" are too short;
  // "para" and "argentina" are long enough and fall out as stop words.
  EXPECT_EQ(_extract_tokens("Pizzería  Don-José!! para la Argentina"), (Strings{"pizzeria", "jose"}));
}

TEST(KeywordPatterns, SlugsAndNormalizedText) {
  EXPECT_EQ(_normalize_text("  Pizzería  Don-José!! "), "pizzeria don jose");
  // "ß" has no accent to strip, so it is treated as a separator and splits the word instead of
  // becoming "ss".
  EXPECT_EQ(_normalize_text("Straße 12"), "stra e 12");
  EXPECT_EQ(_slugify("Villa María-"), "villa-maria");
  EXPECT_EQ(_slugify("Córdoba-Córdoba"), "cordoba-cordoba");
}

struct HintCase {
  std::string keyword;
  TagHints hints;
};
void PrintTo(const HintCase& c, std::ostream* out) { *out << c.keyword; }

class KeywordTagHints : public ::testing::TestWithParam<HintCase> {};

// EXPECT_EQ compares the whole result, so a surplus key or value fails as well as a missing one. A
// keyword with no known fragment must give empty hints, as "Escribanía" does.
TEST_P(KeywordTagHints, MergeTheValuesOfEveryFragmentFound) {
  EXPECT_EQ(_keyword_tag_hints(GetParam().keyword), GetParam().hints);
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, KeywordTagHints,
    ::testing::Values(HintCase{"bar", {{"amenity", {"bar", "pub", "restaurant"}}}},
                      // A fragment inside a longer word counts too.
                      HintCase{"Barbería", {{"amenity", {"bar", "pub", "restaurant"}}}},
                      HintCase{"odontologos", {{"amenity", {"clinic", "dentist", "doctors"}}}},
                      HintCase{"Motos y café",
                               {{"amenity", {"bar", "cafe", "fuel", "restaurant"}},
                                {"shop", {"car_parts", "motorcycle"}}}},
                      HintCase{"Complejo de cabañas",
                               {{"leisure", {"resort"}}, {"tourism", {"apartment", "chalet", "guest_house", "hotel"}}}},
                      HintCase{"Escribanía", {}}),
    keyword_name<HintCase>);

TEST(OverpassRegex, EscapesEverySpecialCharacterAndBlanksBecomeWhiteSpaceRuns) {
  EXPECT_EQ(_escape_overpass_regex("a.b (c)+d-e|f^g$h\\i&j~k#l[m]{n}?*"),
            "a\\.b\\s+\\(c\\)\\+d\\-e\\|f\\^g\\$h\\\\i\\&j\\~k\\#l\\[m\\]\\{n\\}\\?\\*");
  // Only the plain blank turns into \s+. Tab, line feed, carriage return, vertical tab and form
  // feed stay as they are, with a backslash in front.
  EXPECT_EQ(_escape_overpass_regex("x\ty\nz\r\v\f"), "x\\\ty\\\nz\\\r\\\v\\\f");
  // Quotes pass through unchanged here. They matter to the QL string literal, not to the regex,
  // and get their backslash when the query is built.
  EXPECT_EQ(_escape_overpass_regex("Ñandú_1:2\"'"), "Ñandú_1:2\"'");
}

// The first keyword has nine patterns, so the ninth, "chalet", is missing from the regex. A blank
// keyword gives no regex at all rather than an empty one, which would match any text.
TEST(OverpassRegex, UsesTheFirstEightPatterns) {
  EXPECT_EQ(_build_text_regex("Cabañas en Villa General Belgrano"),
            "Cabañas\\s+en\\s+Villa\\s+General\\s+Belgrano|cabanas|villa|general|belgrano|"
            "cabanas\\s+villa\\s+general\\s+belgrano|cabana|caban");
  EXPECT_EQ(_build_text_regex("bar"), "bar");
  EXPECT_EQ(_build_text_regex("   "), std::nullopt);
}

// Whole numbers keep one decimal, and small ones are written without an exponent: 0.00001 must not
// become 1e-05. The sum 0.1 + 0.2 needs all 17 digits to read back as the same double.
TEST(OverpassQuery, NumbersUseTheShortestRoundTripForm) {
  EXPECT_EQ(_format_number(-64.0), "-64.0");
  EXPECT_EQ(_format_number(0.0), "0.0");
  EXPECT_EQ(_format_number(250), "250.0");
  EXPECT_EQ(_format_number(-31.4166867), "-31.4166867");
  EXPECT_EQ(_format_number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(_format_number(0.00001), "0.00001");
}

// Hint values are anchored with ^ and $, so they match a whole tag value. The text regex is
// unanchored and ignores case, so "bar" also finds a name such as "Barbería". The box is written
// in the order of the arguments: south, west, north, east.
TEST(OverpassQuery, HoldsOneHintStatementAndSixTextStatementsForBar) {
  const std::string bbox = "(-31.5,-64.3,-31.3,-64.0);";
  const std::string keys = "[~\"^(name|brand|operator|official_name|description|website|contact:website)$\"~\"(bar)\",i]";
  const std::string expected = "[out:json][timeout:25];\n"
                               "(\n"
                               "  nwr[\"amenity\"~\"^(bar|pub|restaurant)$\"]" + bbox + "\n"
                               "  nwr[\"shop\"]" + keys + bbox + "\n"
                               "  nwr[\"office\"]" + keys + bbox + "\n"
                               "  nwr[\"amenity\"]" + keys + bbox + "\n"
                               "  nwr[\"craft\"]" + keys + bbox + "\n"
                               "  nwr[\"tourism\"]" + keys + bbox + "\n"
                               "  nwr[\"leisure\"]" + keys + bbox + "\n"
                               ");\n"
                               "out center tags 40;";
  EXPECT_EQ(_build_bbox_query(-31.5, -64.3, -31.3, -64.0, "bar", 40), expected);
}

TEST(OverpassQuery, HintKeysInAscendingOrderBeforeTheTextStatements) {
  std::string query = _build_bbox_query(-32.0011, -64.5845, -31.9541, -64.54, "Complejo de cabañas", 240);
  auto leisure = query.find("  nwr[\"leisure\"~\"^(resort)$\"](-32.0011,-64.5845,-31.9541,-64.54);\n");
  auto tourism = query.find("  nwr[\"tourism\"~\"^(apartment|chalet|guest_house|hotel)$\"]");
  auto first_text = query.find("  nwr[\"shop\"][~");
  ASSERT_NE(leisure, std::string::npos) << query;
  ASSERT_NE(tourism, std::string::npos) << query;
  EXPECT_LT(leisure, tourism);
  EXPECT_LT(tourism, first_text);
  EXPECT_TRUE(query.ends_with("\n);\nout center tags 240;"));
}

TEST(OverpassQuery, WithoutPatternsOrHintsAsksForShops) {
  // With neither hints nor a text regex the union would have no statement, so a plain filter on
  // the shop key fills it.
  EXPECT_EQ(_build_bbox_query(-31.5, -64.3, -31.3, -64.0, " ", 40),
            "[out:json][timeout:25];\n(\n  nwr[shop](-31.5,-64.3,-31.3,-64.0);\n);\nout center tags 40;");
}

TEST(OverpassQuery, ElementLimitIsKeptBetween20And250) {
  for (auto [limit, shown] : std::vector<std::pair<int, std::string>>{{5, "20"}, {40, "40"}, {1000, "250"}}) {
    EXPECT_TRUE(_build_bbox_query(0, 0, 1, 1, "bar", limit).ends_with("out center tags " + shown + ";")) << limit;
  }
}

// The Overpass QL string literals of one statement, as the QL lexer reads them
// (a backslash escapes the next character), plus the text after the last one.
struct Literals {
  Strings raw;
  std::string tail;
};

// For the line nwr["shop"][~"a\"b"~"(x)",i] this returns shop, a\"b and (x), with the tail ,i].
// Backslashes stay in the raw literals.
Literals ql_literals(const std::string& line) {
  Literals found;
  std::size_t i = 0;
  std::size_t after_last = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    std::string literal;
    ++i;
    while (i < line.size() && line[i] != '"') {
      // A backslash is copied together with the character after it, so an escaped quote does not
      // end the literal.
      if (line[i] == '\\' && i + 1 < line.size()) literal.push_back(line[i++]);
      literal.push_back(line[i++]);
    }
    found.raw.push_back(literal);
    after_last = ++i;
  }
  // An unclosed literal leaves after_last one past the end of the line, where substr would throw;
  // min brings it back to the end and the tail is empty.
  found.tail = line.substr(std::min(after_last, line.size()));
  return found;
}

TEST(OverpassQuery, QuotesInTheKeywordStayInsideTheStringLiteral) {
  const Strings hostile = {"Bar \"La Esquina\"", "\"", "a\\\"", "x\\", "\"]);out;(nwr(1,2,3,4", "\\\\\""};
  for (const auto& keyword : hostile) {
    std::string query = _build_bbox_query(-31.5, -64.3, -31.3, -64.0, keyword, 40);
    auto start = query.find("  nwr[\"shop\"][~");
    ASSERT_NE(start, std::string::npos) << keyword;
    std::string line = query.substr(start, query.find('\n', start) - start);
    Literals literals = ql_literals(line);
    // The statement holds three literals: the tag key, the regex of key names and the text regex.
    // A quote from the keyword that closed its literal early would change this count or the tail
    // checked below.
    ASSERT_EQ(literals.raw.size(), 3u) << line;
    EXPECT_EQ(literals.raw[0], "shop");
    EXPECT_EQ(literals.raw[2].front(), '(') << line;
    EXPECT_EQ(literals.raw[2].back(), ')') << line;
    EXPECT_EQ(literals.tail, ",i](-31.5,-64.3,-31.3,-64.0);") << line;
  }
  // Only the quote changes: the rest of the text regex is exactly the escaped pattern.
  std::string query = _build_bbox_query(-31.5, -64.3, -31.3, -64.0, "Bar \"La Esquina\"", 40);
  // "Bar" and "La" are too short to be tokens, so "esquina" is the only pattern besides the
  // keyword. The backslash of \s+ is not doubled.
  EXPECT_NE(query.find("~\"(Bar\\s+\\\"La\\s+Esquina\\\"|esquina)\",i]"), std::string::npos) << query;
}

}  // namespace
}  // namespace glants::services::overpass_osm
