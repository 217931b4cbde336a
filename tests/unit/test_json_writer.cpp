// The JSON text writer of the live data: what it writes parses back to the
// same values, in the written key order, whatever the strings hold.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/web/json_writer.h"

namespace glants::web {
namespace {

TEST(JsonWriter, NestedValuesParseBackInOrder) {
  JsonWriter out;
  out.begin_object()
      .field("id", 7)
      .field("name", std::string("Panadería \"La Nueva\"\\ 1°"))
      .field("missing", std::optional<std::string>())
      .field("lat", -32.9468)
      .field("flag", true)
      .key("list")
      .begin_array()
      .value(1LL)
      .begin_object()
      .field("x", std::optional<double>(2.5))
      .end_object()
      .begin_array()
      .end_array()
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .end_object();
  auto parsed = nlohmann::ordered_json::parse(out.text());
  EXPECT_EQ(parsed.dump(), R"({"id":7,"name":"Panadería \"La Nueva\"\\ 1°","missing":null,"lat":-32.9468,)"
                           R"("flag":true,"list":[1,{"x":2.5},[]],"empty":{}})");
}

TEST(JsonWriter, ControlCharactersAndNonFiniteNumbersStayValidJson) {
  std::string hostile = "línea\n\ttab\r\b\f\x01</script>";
  JsonWriter out;
  out.begin_array().value(hostile).value(std::nan("")).value(INFINITY).end_array();
  EXPECT_EQ(out.text().find('\n'), std::string::npos);
  auto parsed = nlohmann::json::parse(out.text());
  EXPECT_EQ(parsed[0], hostile);
  EXPECT_TRUE(parsed[1].is_null());
  EXPECT_TRUE(parsed[2].is_null());
}

// Every way JSON leaves for a browser replaces bytes that are not UTF-8 (a
// stored name from an old import) instead of failing or passing them on.
TEST(JsonWriter, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string stored = "Caf\xE9 \xC3\xB1 \xFF\xFE \xF0\x9F\x8D\x95 \xED\xA0\x80 <b>&";
  const std::string expected = "Caf\uFFFD \u00F1 \uFFFD\uFFFD \U0001F355 \uFFFD\uFFFD\uFFFD <b>&";
  JsonWriter out;
  out.begin_array().value(stored).end_array();
  EXPECT_EQ(nlohmann::json::parse(out.text())[0], expected);

  nlohmann::ordered_json value = {{"name", stored}};
  EXPECT_EQ(nlohmann::json::parse(json_text(value))["name"], expected);
  EXPECT_EQ(nlohmann::json::parse(json_answer(nlohmann::json(value), 201).body)["name"], expected);
  std::string page = page_json(value);
  EXPECT_EQ(page.find('<'), std::string::npos) << "safe inside a <script> element";
  EXPECT_EQ(nlohmann::json::parse(page)["name"], expected);

  std::string script;
  append_json_string(script, stored, true);
  EXPECT_EQ(script.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(script), expected);
}

}  // namespace
}  // namespace glants::web
