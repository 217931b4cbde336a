// The verdict on a phone as an Argentine number, read from the phone as its
// source wrote it.
#include <gtest/gtest.h>

#include "app/services/phone_verdict.h"

namespace glants {
namespace {

TEST(PhoneVerdict, LineTypeAndValidityOfWrittenPhones) {
  struct Case {
    const char* written;
    const char* type;
    int valid;
  };
  const Case cases[] = {
      {"0341 155 550101", "movil", 1},      // national form with the "15" of a mobile
      {"+54 9 351 555-1234", "movil", 1},   // international form with the "9"
      {"(0351) 15-555-1234", "movil", 1},
      {"0341 455-1001", "fijo", 1},
      {"+54 11 4567-8901", "fijo", 1},
      {"0800 333 4444", "otro", 1},         // toll free: neither fixed nor mobile
      {"2024-01-15 10:30", "otro", 0},      // a date is no number
      {"+598 2 901 2345", "otro", 0},       // Uruguay: not a number of Argentina
      {"12345678", "otro", 0},
      {"tel: ---", "otro", 0},
  };
  for (const Case& item : cases) {
    auto verdict = services::judge_argentine_phone(item.written);
    ASSERT_TRUE(verdict) << item.written;
    EXPECT_EQ(verdict->type, item.type) << item.written;
    EXPECT_EQ(verdict->valid, item.valid) << item.written;
  }
  EXPECT_FALSE(services::judge_argentine_phone(""));
  EXPECT_FALSE(services::judge_argentine_phone("   "));
}

}  // namespace
}  // namespace glants
