#include "app/services/normalization.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/util/text.h"

namespace glants::services::normalization {
namespace {

using std::nullopt;
using Text = std::optional<std::string>;

// Readable test names: the case's description with every other character as "_".
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (char c : std::string(info.param.what)) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

struct TextCase {
  const char* what;
  Text input;
  std::string expected;
};

const std::vector<TextCase> kNormalizeTextCases = {
    {"absent", nullopt, ""},
    {"empty", "", ""},
    {"blanks and tabs only", "  \t \t ", ""},
    {"accents, symbol and blank runs", "Peluquería & Barbería   LA ESQUINA", "peluqueria barberia la esquina"},
    {"line break", "Café\nBar", "cafe bar"},
    {"sharp s becomes a blank", "Straße 12", "stra e 12"},
    {"outer and inner blank runs", "  Pizzería  Don-José!! ", "pizzeria don jose"},
    {"ordinal signs", "Nº 5 1ª", "no 5 1a"},
    {"full-width letters", "ＣＡＦＥ ｐｉｚｚａ", "cafe pizza"},
    {"ligature", "Oﬁcina ﬂores", "oficina flores"},
    {"dotted capital I lowers to i plus a dropped mark", "İSTANBUL ISPARTA", "istanbul isparta"},
    {"Arabic-Indic digits are not ASCII digits", "Local ٣٤ 12", "local 12"},
    {"tab and U+0085 inside", "Café\tdel\u0085Centro", "cafe del centro"},
    {"whitespace ends: U+001C, U+001F, U+0085, no-break space", "\x1c\u00a0Bar\u0085\x1f", "bar"},
    {"zero-width space becomes a blank", "Bar\u200bCafe", "bar cafe"},
    {"above U+FFFF: bold capital gives upper-case ASCII, dropped", "𝐁𝐚𝐫 😀 𝓬𝓪𝓯𝓮", "ar cafe"},
    {"above U+FFFF: Deseret letters are not Latin", "A𐐀B", "a b"},
    {"non-Latin letters and æ", "Кафе Cæsar", "c sar"},
    {"ill-formed UTF-8", "Caf\xff\xfe Bar", "caf bar"},
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }

class NormalizeTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(NormalizeTextTest, GivesTheComparisonForm) {
  const TextCase& c = GetParam();
  const std::optional<std::string_view> input = c.input ? std::optional<std::string_view>(*c.input) : nullopt;
  const std::string result = normalize_text(input);
  EXPECT_EQ(result, c.expected) << c.what;
  // A comparison form is its own comparison form.
  EXPECT_EQ(normalize_text(result), result) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalizeTextTest, ::testing::ValuesIn(kNormalizeTextCases),
                         case_name<TextCase>);

TEST(StripAccentsTest, DecomposesAndDropsMarksOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ñandú", "nandu"},      {"Ñ É", "N E"},      {"º ª", "o a"},          {"ﬁ", "fi"},
      {"ＣＡＦＥ", "CAFE"},   {"ß æ ø", "ß æ ø"},  {"i\u0307", "i"},        {"𝐀", "A"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(strip_accents(input), expected) << input;
}

struct PhoneCase {
  const char* what;
  Text input;
  Text stored;
  Text normalized;
};

const std::vector<PhoneCase> kPhoneCases = {
    {"absent", nullopt, nullopt, nullopt},
    {"empty", "", nullopt, nullopt},
    {"mobile international form", "+54 9 11 4567-8901", "541145678901", "1145678901"},
    {"trunk zero", "011 4567-8901", "541145678901", "1145678901"},
    // The last ten digits, whatever they are: no "0" or "15" rule.
    {"zero and fifteen kept", "(0351) 15-123-4567", "541151234567", "1151234567"},
    {"seven digits", "4567-890", nullopt, nullopt},
    {"eight digits", "12345678", "5412345678", "12345678"},
    // Length tested before "549" loses its "9".
    {"eight digits starting 549", "549 1234 5", "545412345", "5412345"},
    {"international mobile with area code", "+549 351 123 4567", "543511234567", "3511234567"},
    {"too short", "5491", nullopt, nullopt},
    {"no digits", "tel: ---", nullopt, nullopt},
    {"Arabic-Indic digit dropped", "+54 ٩ 11 4567-8901", "541145678901", "1145678901"},
    {"Arabic-Indic digits only", "١١ ٤٥٦٧ ٨٩٠١", nullopt, nullopt},
    {"full-width digits only", "１１４５６７８９０１", nullopt, nullopt},
};

void PrintTo(const PhoneCase& c, std::ostream* os) { *os << c.what; }

class PhoneTest : public ::testing::TestWithParam<PhoneCase> {};

TEST_P(PhoneTest, GivesStoredAndNormalizedForms) {
  const PhoneCase& c = GetParam();
  const std::optional<std::string_view> input = c.input ? std::optional<std::string_view>(*c.input) : nullopt;
  const PhoneParts parts = crm_normalize_phone_parts(input);
  EXPECT_EQ(parts.stored, c.stored) << c.what;
  EXPECT_EQ(parts.normalized, c.normalized) << c.what;
  EXPECT_EQ(normalize_phone(input), c.normalized);
}

INSTANTIATE_TEST_SUITE_P(Cases, PhoneTest, ::testing::ValuesIn(kPhoneCases), case_name<PhoneCase>);

struct DomainCase {
  const char* what;
  Text input;
  Text expected;
};

const std::vector<DomainCase> kDomainCases = {
    {"absent", nullopt, nullopt},
    {"empty", "", nullopt},
    {"mixed case, www and path", "https://WWW.Ejemplo.COM.ar/contacto", "ejemplo.com.ar"},
    {"bare host in capitals", "WWW.EJEMPLO.COM.AR", "ejemplo.com.ar"},
    {"port kept", "http://ejemplo.com:8080/menu", "ejemplo.com:8080"},
    {"user information kept", "https://Usuario:Clave@Ejemplo.com/", "usuario:clave@ejemplo.com"},
    {"www only at the start", "https://user@www.ejemplo.com", "user@www.ejemplo.com"},
    {"only one www removed", "www.www.ejemplo.com", "www.ejemplo.com"},
    {"full URL in the query of a scheme-less text", "ejemplo.com/ir?a=https://otro.com", nullopt},
    {"host after // alone", "//ejemplo.com", nullopt},
    {"query and fragment end the authority", "ejemplo.com?x=1#y", "ejemplo.com"},
    {"fragment ends the authority", "ejemplo.com#arriba", "ejemplo.com"},
    {"any scheme", "ftp://Archivos.Ejemplo.com/x", "archivos.ejemplo.com"},
    {"scheme must start with a letter", "1http://ejemplo.com", nullopt},
    {"scheme with a blank", "ht tp://ejemplo.com", nullopt},
    {"no // after the scheme", "mailto:info@ejemplo.com", "mailto:info@ejemplo.com"},
    {"leading controls and blanks ignored", "\x01\x1f https://Ejemplo.com", "ejemplo.com"},
    {"tab, CR and LF removed anywhere", "https://ejem\tplo.\r\ncom/x", "ejemplo.com"},
    {"leading blank of a bare host trimmed", "  www.ejemplo.com", "ejemplo.com"},
    {"trailing no-break space trimmed", "https://ejemplo.com\u00a0/", "ejemplo.com"},
    {"trailing U+0085 trimmed", "https://ejemplo.com\u0085", "ejemplo.com"},
    {"trailing U+001C trimmed", "https://ejemplo.com\x1c", "ejemplo.com"},
    {"zero-width space is not trimmed", "https://ejemplo.com\u200b", "ejemplo.com\u200b"},
    {"nothing after the scheme", "https://", nullopt},
    {"nothing but www.", "https://www./", nullopt},
    {"non-ASCII host lower-cased", "https://BÜCHER.Ejemplo/", "bücher.ejemplo"},
    {"dotted capital I lowers to two characters", "https://İ.com", "i\u0307.com"},
    {"above U+FFFF kept", "https://𝐀𝐁.com", "𝐀𝐁.com"},
    {"bracketed IPv6 host", "https://[::1]:8080/", "[::1]:8080"},
    {"bracketed IPv6 with IPv4 tail", "http://[::FFFF:10.0.0.1]/", "[::ffff:10.0.0.1]"},
    {"bracketed future address", "https://[v1.fe]/", "[v1.fe]"},
    {"bracket in the path only", "https://ejemplo.com/[x", "ejemplo.com"},
    // Malformed authorities give absent instead of failing the caller.
    {"unbalanced [", "https://[::1/x", nullopt},
    {"unbalanced ]", "https://ejemplo.com]", nullopt},
    {"bracketed name", "https://[ejemplo.com]/", nullopt},
    {"bracketed IPv4", "https://[127.0.0.1]/", nullopt},
    {"bracketed host with NUL", std::string("https://[::1\0zz]/", 17), nullopt},
};

void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.what; }

class ExtractDomainTest : public ::testing::TestWithParam<DomainCase> {};

TEST_P(ExtractDomainTest, GivesTheAuthority) {
  const DomainCase& c = GetParam();
  const std::optional<std::string_view> input = c.input ? std::optional<std::string_view>(*c.input) : nullopt;
  EXPECT_EQ(extract_domain(input), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractDomainTest, ::testing::ValuesIn(kDomainCases),
                         case_name<DomainCase>);

TEST(WhitespaceTest, FollowsCategoryZsAndBidiClassesWsBS) {
  const std::vector<char32_t> spaces = {U' ',      U'\t',     U'\n',     U'\r',     U'\v',     U'\f',
                                        U'\x1c',   U'\x1d',   U'\x1e',   U'\x1f',   U'\u0085', U'\u00a0',
                                        U'\u1680', U'\u2002', U'\u2028', U'\u2029', U'\u202f', U'\u3000'};
  for (char32_t c : spaces) EXPECT_TRUE(util::text::is_whitespace(c)) << static_cast<unsigned>(c);
  const std::vector<char32_t> others = {U'a', U'\0', U'\x1b', U'\u200b', U'\u180e', U'\ufeff', U'\U0001F600'};
  for (char32_t c : others) EXPECT_FALSE(util::text::is_whitespace(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(util::text::trim_whitespace("\x1c\u0085\u00a0 a b\u3000\t"), "a b");
  EXPECT_EQ(util::text::trim_whitespace("\u200ba\u200b"), "\u200ba\u200b");
}

TEST(LowerCaseTest, UsesFullRootLocaleMapping) {
  EXPECT_EQ(util::text::to_lower("İ"), "i\u0307");
  EXPECT_EQ(util::text::to_lower("I"), "i");  // not the Turkish dotless ı
  EXPECT_EQ(util::text::to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(util::text::to_lower("𐐀"), "𐐨");
}

}  // namespace
}  // namespace glants::services::normalization
