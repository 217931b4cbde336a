// The pickers of website enrichment: e-mail, phone, social links and the same-site test.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/services/enrichment.h"
#include "app/services/enrichment_internal.h"

namespace {

namespace enr = glants::services::enrichment;
using Strings = std::vector<std::string>;

struct EmailCase {
  std::string name;
  Strings candidates;
  std::optional<std::string> expected;
};

void PrintTo(const EmailCase& c, std::ostream* out) { *out << c.name; }

class PickFirstEmail : public ::testing::TestWithParam<EmailCase> {};

TEST_P(PickFirstEmail, ReturnsFirstWholeAddress) {
  EXPECT_EQ(enr::_pick_first_email(GetParam().candidates), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PickFirstEmail,
    ::testing::Values(
        EmailCase{"capitals_and_full_stop", {"INFO@Ejemplo.COM."}, "info@ejemplo.com"},
        EmailCase{"trimmed_then_punctuation_stripped", {" \t(<'ventas@x.com.ar'>);\n"}, "ventas@x.com.ar"},
        EmailCase{"blank_after_punctuation_stays", {"(a@b.com )"}, std::nullopt},
        EmailCase{"query_part_fails", {"Ventas@Tienda.com.ar?subject=Consulta", "otro@x.com"}, "otro@x.com"},
        EmailCase{"skips_empty_and_invalid", {"", "...", "sin arroba", "a@b.c", "a@b.co"}, "a@b.co"},
        // File names and the addresses of placeholders and embedded error reporting are no contact.
        EmailCase{"image_names_refused", {"logo@2x.png", "Banner@3X.WEBP", "estilos@1.0.css", "x@y.js", "ok@a.com.ar"},
                  "ok@a.com.ar"},
        EmailCase{"telemetry_and_placeholders_refused",
                  {"605a7baede844d27@sentry-next.wixpress.com", "abc@o450.ingest.sentry.io", "a@sentry.empresa.com",
                   "usuario@example.com", "tu@ejemplo.example.org", "info@tudominio.com", "ventas@negocio.com.ar"},
                  "ventas@negocio.com.ar"},
        // Labels that only contain such words are real domains.
        EmailCase{"look_alikes_kept", {"info@sentido.com.ar"}, "info@sentido.com.ar"},
        EmailCase{"extension_inside_a_label_kept", {"info@png.com.ar"}, "info@png.com.ar"},
        EmailCase{"kelvin_sign_lower_cased", {"\xE2\x84\xAA@x.com"}, "k@x.com"},
        EmailCase{"none", {"nada", "@x.com"}, std::nullopt}),
    [](const ::testing::TestParamInfo<EmailCase>& info) { return info.param.name; });

struct PhoneCase {
  std::string name;
  Strings candidates;
  std::optional<std::string> stored;
  std::optional<std::string> normalized;
};

void PrintTo(const PhoneCase& c, std::ostream* out) { *out << c.name; }

class PickFirstPhone : public ::testing::TestWithParam<PhoneCase> {};

TEST_P(PickFirstPhone, ReturnsFirstUsablePhone) {
  auto [stored, normalized] = enr::_pick_first_phone(GetParam().candidates);
  EXPECT_EQ(stored, GetParam().stored);
  EXPECT_EQ(normalized, GetParam().normalized);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PickFirstPhone,
    ::testing::Values(PhoneCase{"mobile_tel_link", {"+54 9 351 555-1234"}, "543515551234", "3515551234"},
                      PhoneCase{"short_ones_skipped", {"4567-890", "(011) 4567-8901"}, "541145678901", "1145678901"},
                      PhoneCase{"date_like_run", {"2024-01-15 10:30"}, "542401151030", "2401151030"},
                      PhoneCase{"none", {"", "tel: ---", "1234567"}, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<PhoneCase>& info) { return info.param.name; });

// Every match of a pattern, the way enrichment collects them.
Strings all_matches(std::string_view pattern, bool case_sensitive, const std::string& text) {
  RE2::Options options;
  options.set_case_sensitive(case_sensitive);
  RE2 regex(pattern, options);
  EXPECT_TRUE(regex.ok()) << regex.error();
  Strings out;
  re2::StringPiece input(text), match;
  size_t pos = 0;
  while (regex.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    out.emplace_back(match.data(), match.size());
    pos = static_cast<size_t>(match.data() - text.data()) + match.size();
  }
  return out;
}

TEST(Patterns, PhonePatternTakesUnicodeDigitsAndSpaces) {
  // "(0351)" opens with a parenthesis, so the match starts at its first digit.
  EXPECT_EQ(all_matches(enr::PHONE_REGEX, true, "Tel: (0351) 155-123456. Fax 12345678 o 123456789."),
            (Strings{"0351) 155-123456", "123456789"}));
  // Arabic-Indic digits and a no-break space between groups.
  EXPECT_EQ(all_matches(enr::PHONE_REGEX, true, "\xD9\xA3\xD9\xA5\xD9\xA1\xC2\xA0\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA1\xD9\xA2"),
            (Strings{"\xD9\xA3\xD9\xA5\xD9\xA1\xC2\xA0\xD9\xA5\xD9\xA5\xD9\xA5\xD9\xA1\xD9\xA2"}));
  // A date and time: the colon ends the run.
  EXPECT_EQ(all_matches(enr::PHONE_REGEX, true, "2024-01-15 10:30"), (Strings{"2024-01-15 10"}));
  EXPECT_EQ(all_matches(enr::PHONE_REGEX, true, "+54 9 351 555-1234"), (Strings{"+54 9 351 555-1234"}));
}

TEST(Patterns, EmailPatternIsCaseInsensitive) {
  EXPECT_EQ(all_matches(enr::EMAIL_REGEX, false, "<a href=\"mailto:Ventas@Tienda.com.ar?subject=x\">INFO@X.COM."),
            (Strings{"Ventas@Tienda.com.ar", "INFO@X.COM"}));
}

struct LinkCase {
  std::string name;
  std::string html;
  Strings links;
  std::string hint;
  std::optional<std::string> expected;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class PickLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PickLink, ReturnsLinkOrTextRun) {
  const LinkCase& c = GetParam();
  EXPECT_EQ(enr::_pick_link(c.html, c.links, c.hint), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PickLink,
    ::testing::Values(
        LinkCase{"anchor_as_written_first",
                 "https://facebook.com/de-texto",
                 {"/contacto", "//WWW.FaceBook.com/Pagina?ref=1"},
                 "facebook.com",
                 "//WWW.FaceBook.com/Pagina?ref=1"},
        LinkCase{"share_link_taken",
                 "",
                 {"https://www.facebook.com/sharer/sharer.php?u=https://x.com"},
                 "facebook.com",
                 "https://www.facebook.com/sharer/sharer.php?u=https://x.com"},
        LinkCase{"script_only_up_to_quote",
                 R"(<script>var fb = "https://www.facebook.com/PanaderiaLaEsquina";</script>)",
                 {},
                 "facebook.com",
                 "https://www.facebook.com/PanaderiaLaEsquina"},
        LinkCase{"whole_run_from_its_start",
                 "ver http://a.com/?u=https://instagram.com/x' y",
                 {},
                 "instagram.com",
                 "http://a.com/?u=https://instagram.com/x"},
        LinkCase{"case_insensitive_text", "HTTPS://WWW.LINKEDIN.COM/company/X<br>", {}, "linkedin.com",
                 "HTTPS://WWW.LINKEDIN.COM/company/X"},
        LinkCase{"stops_at_unicode_space", "https://facebook.com/x\xC2\xA0y", {}, "facebook.com",
                 "https://facebook.com/x"},
        LinkCase{"dot_is_literal", "https://facebookXcom/x ftp://facebook.com/y", {}, "facebook.com", std::nullopt},
        LinkCase{"hint_must_be_inside_the_run", "https://x.com/ facebook.com", {"/facebook"}, "facebook.com",
                 std::nullopt}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

struct SiteCase {
  std::string url;
  std::string base;
  bool same;
};

TEST(IsSameSite, ComparesExtractedDomain) {
  std::vector<SiteCase> cases = {
      {"https://www.panaderia.com.ar/contacto", "panaderia.com.ar", true},
      {"http://PANADERIA.com.ar", "panaderia.com.ar", true},
      {"https://panaderia.com.ar:8080/", "panaderia.com.ar", false},
      {"https://sucursal.panaderia.com.ar/", "panaderia.com.ar", false},
      {"https://otra.com/panaderia.com.ar", "panaderia.com.ar", false},
      {"", "panaderia.com.ar", false},
      {"https://panaderia.com.ar/", "", false},
  };
  for (const SiteCase& c : cases) {
    EXPECT_EQ(enr::_is_same_site(c.url, c.base), c.same) << c.url << " vs " << c.base;
  }
}

TEST(EnrichFromWebsite, AbsentOrEmptyWebsiteGivesEmptyRecordAtOnce) {
  for (const std::optional<std::string>& website : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    enr::WebsiteEnrichment result = enr::enrich_from_website(website, 0.1);
    EXPECT_FALSE(result.email || result.phone || result.normalized_phone || result.facebook_url ||
                 result.instagram_url || result.linkedin_url);
  }
}

}  // namespace
