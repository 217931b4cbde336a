#include "app/util/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace glants::util {
namespace {

TEST(StorageJson, WritesSeparatorsAndEscapesNonAscii) {
  nlohmann::ordered_json value = {{"nombre", "Panadería"}, {"lista", {1, 2.5, nullptr, true}}};
  EXPECT_EQ(to_storage_json(value), R"({"nombre": "Panader\u00eda", "lista": [1, 2.5, null, true]})");
}

TEST(StorageJson, WritesSurrogatePairsAboveBmp) {
  nlohmann::json value = "ok 😀";
  EXPECT_EQ(to_storage_json(value), R"("ok \ud83d\ude00")");
}

TEST(StorageJson, RoundTripsAccentedTextAndAstralCharacters) {
  nlohmann::json value = {{"k", "Córdoba – 𝄞 ñ"}, {"a", nlohmann::json::array({"ü", "x"})}};
  auto parsed = parse_json(to_storage_json(value));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, value);
}

TEST(StorageJson, EscapesControlCharactersAndQuotes) {
  nlohmann::json value = std::string("a\"b\\c\n\x01");
  EXPECT_EQ(to_storage_json(value), R"("a\"b\\c\n\u0001")");
}

TEST(StorageJson, ParseRejectsInvalidAndEmptyText) {
  EXPECT_FALSE(parse_json("").has_value());
  EXPECT_FALSE(parse_json("{oops").has_value());
  EXPECT_TRUE(parse_json("[]").has_value());
}

TEST(JsonValues, TextAndTruthinessOfEveryKindOfValue) {
  struct Case {
    const char* json;
    const char* text;
    bool truthy;
  };
  const Case cases[] = {
      {"null", "", false},        {"false", "false", false}, {"true", "true", true},   {"0", "0", false},
      {"0.0", "0.0", false},      {"12", "12", true},        {"-1.5", "-1.5", true},   {"\"\"", "", false},
      {"\"0\"", "0", true},     {"\" a \"", " a ", true},  {"[]", "[]", false},     {"[0]", "[0]", true},
      {"{}", "{}", false},        {"{\"a\":1}", "{\"a\":1}", true},
  };
  for (const auto& c : cases) {
    auto value = nlohmann::ordered_json::parse(c.json);
    EXPECT_EQ(json_value_text(value), c.text) << c.json;
    EXPECT_EQ(json_truthy(value), c.truthy) << c.json;
  }
}

}  // namespace
}  // namespace glants::util
