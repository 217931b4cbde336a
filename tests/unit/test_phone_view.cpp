// A stored phone as a seller dials it.
#include <gtest/gtest.h>

#include "app/web/phone_view.h"

namespace glants::web {
namespace {

TEST(PhoneView, StoredPhonesReadAsPeopleDialThem) {
  struct Case {
    const char* stored;
    const char* display;
    const char* national;
    const char* tel;
    const char* line;
    bool whatsapp;
  };
  // Row one traces the forms: 54 is the country code, 9 marks a mobile, 341 is the area and
  // 555-0101 the rest. The national form drops 54 and 9, then puts 0 before the area and 15 after
  // it. Row three starts from that national writing and must give the same results.
  const Case cases[] = {
      {"5493415550101", "+54 9 341 555-0101", "0341 15-555-0101", "tel:+5493415550101", "móvil", true},
      {"543414400000", "+54 341 440-0000", "0341 440-0000", "tel:+543414400000", "fijo", false},
      {"0341 155 550101", "+54 9 341 555-0101", "0341 15-555-0101", "tel:+5493415550101", "móvil", true},
      {"5491145550101", "+54 9 11 4555-0101", "011 15-4555-0101", "tel:+5491145550101", "móvil", true},
      {"34912345678", "+34 912 34 56 78", "", "tel:+34912345678", "fijo", false},  // not dialled as Argentine
      {"12", "12", "", "tel:12", "", false},  // no number: shown as stored
  };
  for (const auto& c : cases) {
    auto view = phone_view(std::string(c.stored));
    // The checks below dereference view, so a missing one has to end the test here.
    ASSERT_TRUE(view) << c.stored;
    EXPECT_EQ(view->display, c.display) << c.stored;
    EXPECT_EQ(view->national, c.national) << c.stored;
    EXPECT_EQ(view->tel_url, c.tel) << c.stored;
    EXPECT_EQ(view->line, c.line) << c.stored;
    EXPECT_EQ(!view->whatsapp_url.empty(), c.whatsapp) << c.stored;
  }
  // An absent or empty phone gives no view at all, unlike "12" above.
  EXPECT_FALSE(phone_view(std::nullopt));
  EXPECT_FALSE(phone_view(std::string()));
}

}  // namespace
}  // namespace glants::web
