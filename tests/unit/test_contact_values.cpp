// What contact links and attributes say: mail and phone links decoded, the
// hosting proxies' e-mail protection, WhatsApp chat links, character
// references of page text, and Argentine numbers as libphonenumber judges them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/services/contact_values.h"
#include "app/util/html_entities.h"
#include "app/util/phone_numbers.h"

namespace {

namespace enr = glants::services::enrichment;
using Strings = std::vector<std::string>;

TEST(ContactLinks, MailAndPhoneLinksArePercentDecoded) {
  EXPECT_EQ(enr::mailto_addresses("%69nfo@pizzeria.com.ar"), Strings{"info@pizzeria.com.ar"});
  EXPECT_EQ(enr::mailto_addresses("a@x.com.ar, b%40x.com.ar,,%20?cc=c@x.com.ar&subject=Hola"),
            (Strings{"a@x.com.ar", "b@x.com.ar"}));
  EXPECT_EQ(enr::mailto_addresses("?subject=Hola"), Strings{});
  EXPECT_EQ(enr::tel_number("+54%20351%20555%201234"), "+54 351 555 1234");
  EXPECT_EQ(enr::tel_number("0351-555-1234"), "0351-555-1234");
}

TEST(ContactLinks, ProtectedEmails) {
  // "ab@c.de" with the key 0x42.
  EXPECT_EQ(enr::decode_protected_email("42232002216c2627"), "ab@c.de");
  EXPECT_EQ(enr::decode_protected_email("42232002216C2627"), "ab@c.de");
  EXPECT_EQ(enr::decode_protected_email("42232"), std::nullopt) << "odd length";
  EXPECT_EQ(enr::decode_protected_email("42zz"), std::nullopt) << "not hexadecimal";
  EXPECT_EQ(enr::decode_protected_email("4242"), std::nullopt) << "a NUL is no character of an address";
  EXPECT_EQ(enr::protected_email_hex("/cdn-cgi/l/email-protection#4223"), "4223");
  EXPECT_EQ(enr::protected_email_hex("https://sitio.com.ar/CDN-CGI/l/email-protection#ab"), "ab");
  EXPECT_EQ(enr::protected_email_hex("/cdn-cgi/l/email-protection"), std::nullopt);
}

TEST(ContactLinks, WhatsappNumbers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://wa.me/5493515551234", "5493515551234"},
      {"https://wa.me/5493515551234?text=Hola", "5493515551234"},
      {"http://WA.ME/+54-9-351-555-1234/", "5493515551234"},
      {"wa.me/5493515551234", "5493515551234"},
      {"https://api.whatsapp.com/send?phone=5493515551234&text=Hola", "5493515551234"},
      {"https://api.whatsapp.com/send/?text=Hola&phone=%2B54%209%20351%20555-1234", "5493515551234"},
      {"https://web.whatsapp.com/send?phone=5493515551234", "5493515551234"},
      {"whatsapp://send?phone=5493515551234", "5493515551234"},
      // The national form, which WhatsApp cannot dial, becomes the international one.
      {"https://wa.me/03515551234", "543515551234"},
      {"https://wa.me/0351155551234", "5493515551234"},
      {"https://wa.me/34612345678", "34612345678"},  // a foreign number stays as written
      {"https://wa.me/123", std::nullopt},
      {"https://wa.me/", std::nullopt},
      {"https://www.whatsapp.com/download", std::nullopt},
      {"https://api.whatsapp.com/send?text=Hola", std::nullopt},
      {"https://wa.me.evil.com/5493515551234", std::nullopt},
      {"https://facebook.com/5493515551234", std::nullopt},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(enr::whatsapp_number(link), expected) << link;
}

TEST(CharacterReferences, DecodedAsABrowserShowsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ventas&#64;entidades&#46;com&#46;ar", "ventas@entidades.com.ar"},
      {"ventas&#x40;x&period;com&commat;", "ventas@x.com@"},
      {"a&#64b", "a@b"},  // without the ";", as browsers read it
      {"&amp;&ampx &nbsp;", "&&x \xC2\xA0"},
      {"&commat sin punto y coma", "&commat sin punto y coma"},
      {"&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#128;", "\xE2\x82\xAC"},  // windows-1252
      {"&copy; &#; &", "&copy; &#; &"},
  };
  for (const auto& [html, expected] : cases) {
    EXPECT_EQ(glants::util::decode_character_references(html), expected) << html;
  }
}

TEST(ArgentineNumbers, ValidityTypeAndDisplayForm) {
  namespace pn = glants::util::phone_numbers;
  auto mobile = pn::parse_ar_number("0341 155 550101");
  ASSERT_TRUE(mobile);
  EXPECT_TRUE(mobile->valid);
  EXPECT_TRUE(mobile->argentine);
  EXPECT_EQ(mobile->line_type, pn::LineType::mobile);
  EXPECT_EQ(mobile->international, "+54 9 341 555-0101");
  EXPECT_EQ(mobile->e164_digits, "5493415550101");
  auto fixed = pn::parse_ar_number("(0351) 433-2211");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->line_type, pn::LineType::fixed_line);
  EXPECT_EQ(fixed->international, "+54 351 433-2211");

  // What the page text search must not take for a phone.
  for (const char* junk : {"2024-01-15 10", "30-71234567-9", "1234-5678", "+1 212 555 0100", "15-5555-1234"}) {
    EXPECT_FALSE(pn::is_valid_ar_number(junk)) << junk;
  }
  for (const char* real : {"0351 422-0000", "+54 9 351 555-1234", "011 4567-8901", "0800-555-1234"}) {
    EXPECT_TRUE(pn::is_valid_ar_number(real)) << real;
  }
  EXPECT_FALSE(pn::parse_ar_number("sin numero"));
}

}  // namespace
