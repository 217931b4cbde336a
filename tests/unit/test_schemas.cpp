// The job creation request: field rules, record rules and keyword splitting.
#include "app/models/schemas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace glants::models::schemas {
namespace {

// Baseline that passes validate(), so a case fails only through what it changes. The zone mode is
// left at its default, which requires a city: blanking the city alone is enough to trigger the
// city rule.
SearchJobCreate valid() {
  SearchJobCreate payload;
  payload.name = "Panaderias Rosario";
  payload.city = "Rosario";
  payload.keywords_raw = "panaderia";
  return payload;
}

struct RuleCase {
  const char* label;
  // A plain function pointer: the lambdas in the table convert to it because they capture nothing,
  // so a change can work only on the payload it is handed.
  void (*change)(SearchJobCreate&);
  const char* message;  // nullptr: accepted
};

// Lengths count characters, not bytes: 180 "ñ" take 360 bytes in UTF-8 and pass. The row of
// exactly 20000 has 100 lines of 196 letters, three digits and a line feed, 200 each; the digits
// keep the keywords distinct and each stays at 199, under its own limit of 200. The 20001 and 5 MB
// rows break both length rules and show that the total is checked first. The 201 repeated lines
// pass because duplicates go before counting. NaN needs its own row, since it compares false
// against both bounds.
const RuleCase kRuleCases[] = {
    {"two letters", [](SearchJobCreate& p) { p.name = "ab"; }, "name debe tener entre 3 y 180 caracteres"},
    {"blanks count before trimming", [](SearchJobCreate& p) { p.name = "   ab"; }, nullptr},
    {"180 accented characters", [](SearchJobCreate& p) { p.name = std::string(); for (int i = 0; i < 180; ++i) p.name += "ñ"; }, nullptr},
    {"181 characters", [](SearchJobCreate& p) { p.name = std::string(181, 'x'); }, "name debe tener entre 3 y 180 caracteres"},
    {"city of 161", [](SearchJobCreate& p) { p.city = std::string(161, 'c'); }, "city debe tener como maximo 160 caracteres"},
    {"radius 999", [](SearchJobCreate& p) { p.radius_meters = 999; }, "radius_meters debe estar entre 1000 y 50000"},
    {"keywords of one character", [](SearchJobCreate& p) { p.keywords_raw = "a"; }, "keywords_raw debe tener al menos 2 caracteres"},
    {"max results 121", [](SearchJobCreate& p) { p.max_results_per_keyword = 121; }, "max_results_per_keyword debe estar entre 1 y 120"},
    {"max results 120", [](SearchJobCreate& p) { p.max_results_per_keyword = 120; }, nullptr},
    {"zone mode in capitals", [](SearchJobCreate& p) { p.zone_mode = "  CITY "; }, nullptr},
    {"zone mode other", [](SearchJobCreate& p) { p.zone_mode = "zone"; }, "zone_mode debe ser city o coords"},
    {"city mode without city", [](SearchJobCreate& p) { p.city = "   "; }, "La ciudad es obligatoria cuando zone_mode es city"},
    {"coords mode without city", [](SearchJobCreate& p) { p.zone_mode = "coords"; p.city.reset(); },
     "Sin APIs pagas, para buscar por coordenadas tambien tenes que indicar una ciudad"},
    {"only blank keyword lines", [](SearchJobCreate& p) { p.keywords_raw = "  \n \n"; }, "Debes ingresar al menos una keyword"},
    {"scope google", [](SearchJobCreate& p) { p.source_scope = "google"; }, "source_scope debe ser paginas_amarillas"},
    {"scope company in capitals", [](SearchJobCreate& p) { p.source_scope = " Company_Search "; }, nullptr},
    {"zone rule comes before the city rule", [](SearchJobCreate& p) { p.zone_mode = "x"; p.city.reset(); }, "zone_mode debe ser city o coords"},
    {"keywords of exactly 20000 characters", [](SearchJobCreate& p) { p.keywords_raw.clear(); for (int i = 100; i < 200; ++i) p.keywords_raw += std::string(196, 'k') + std::to_string(i) + "\n"; }, nullptr},
    {"keywords of 20001 characters", [](SearchJobCreate& p) { p.keywords_raw = std::string(20001, 'k'); }, "keywords_raw debe tener como maximo 20000 caracteres"},
    {"one 5 MB keyword", [](SearchJobCreate& p) { p.keywords_raw = std::string(5000000, 'k'); }, "keywords_raw debe tener como maximo 20000 caracteres"},
    {"200 keywords", [](SearchJobCreate& p) { p.keywords_raw.clear(); for (int i = 0; i < 200; ++i) p.keywords_raw += "k" + std::to_string(i) + "\n"; }, nullptr},
    {"201 keywords", [](SearchJobCreate& p) { p.keywords_raw.clear(); for (int i = 0; i < 201; ++i) p.keywords_raw += "k" + std::to_string(i) + "\n"; }, "Podes ingresar como maximo 200 keywords"},
    {"201 lines of one repeated keyword", [](SearchJobCreate& p) { p.keywords_raw.clear(); for (int i = 0; i < 201; ++i) p.keywords_raw += "bar\n"; }, nullptr},
    {"keyword of 200 accented characters", [](SearchJobCreate& p) { p.keywords_raw.clear(); for (int i = 0; i < 200; ++i) p.keywords_raw += "ñ"; }, nullptr},
    {"keyword of 201 characters", [](SearchJobCreate& p) { p.keywords_raw = "bar\n" + std::string(201, 'k'); }, "Cada keyword debe tener como maximo 200 caracteres"},
    {"latitude -90 and longitude 180", [](SearchJobCreate& p) { p.latitude = -90; p.longitude = 180; }, nullptr},
    {"latitude 90.5", [](SearchJobCreate& p) { p.latitude = 90.5; }, "latitude debe ser un numero entre -90 y 90"},
    {"latitude NaN", [](SearchJobCreate& p) { p.latitude = std::nan(""); }, "latitude debe ser un numero entre -90 y 90"},
    {"longitude -180.01", [](SearchJobCreate& p) { p.longitude = -180.01; }, "longitude debe ser un numero entre -180 y 180"},
    {"longitude infinite", [](SearchJobCreate& p) { p.longitude = std::numeric_limits<double>::infinity(); }, "longitude debe ser un numero entre -180 y 180"},
    {"latitude minus infinity", [](SearchJobCreate& p) { p.latitude = -std::numeric_limits<double>::infinity(); }, "latitude debe ser un numero entre -90 y 90"},
};

TEST(SearchJobCreateRules, FirstFailingRuleGivesItsMessage) {
  for (const RuleCase& c : kRuleCases) {
    // A fresh payload for each row, so no change carries over into the next one.
    SearchJobCreate payload = valid();
    c.change(payload);
    // Rows with a null message end here, so the comparison below always has a text to compare
    // with.
    if (!c.message) {
      EXPECT_NO_THROW(payload.validate()) << c.label;
      continue;
    }
    try {
      payload.validate();
      // Reached only if validate() returned without throwing. It records the failure without
      // leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const SchemaError& error) {
      // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(error.what(), c.message) << c.label;
    }
  }
}

TEST(SearchJobCreateRules, ScopeIsNormalized) {
  SearchJobCreate payload = valid();
  payload.source_scope = " Company_Search ";
  // validate() also rewrites the payload: the scope is trimmed and lower-cased in place, so code
  // that reads it afterwards gets the normalized word.
  payload.validate();
  EXPECT_EQ(payload.source_scope, "company_search");
}

TEST(SearchJobCreateRules, KeywordLinesAreTrimmedAndDeduplicatedInOrder) {
  SearchJobCreate payload = valid();
  // Trimmed, the lines read bar, Bar, empty, bar, cafe, bar and empty. Empty ones are dropped and
  // the first of each spelling stays in its place; case is significant, so "Bar" is a keyword of
  // its own. The "\r" before a line feed must go too, or "bar\r" would count as a different
  // keyword.
  payload.keywords_raw = "  bar \nBar\n\nbar\r\n cafe\n\tbar\t\n";
  EXPECT_EQ(payload.keywords(), (std::vector<std::string>{"bar", "Bar", "cafe"}));
}

// Text pasted from other systems and editors ends its lines in other ways;
// each break is one line end (CR LF too), never part of a keyword.
TEST(SearchJobCreateRules, KeywordLinesSplitAtEveryKindOfLineBreak) {
  struct Case {
    const char* name;
    const char* raw;
  };
  // The literals are cut after the hex escapes because an escape takes in every hex digit that
  // follows: without the cut, the "f" of "ferreteria" would become part of "\x85". C2 85, E2 80 A8
  // and E2 80 A9 are the UTF-8 bytes of U+0085, U+2028 and U+2029. Doubled breaks such as "\r\r"
  // or "\n\r" leave at most empty lines, which are dropped, and the second "panaderia" of the
  // mixed case is a duplicate.
  for (const Case& c : {Case{"bare CR", "panaderia\rferreteria\r\rkiosco"},
                        Case{"CR LF", "panaderia\r\nferreteria\r\n\r\nkiosco\r\n"},
                        Case{"form feed and vertical tab", "panaderia\fferreteria\vkiosco"},
                        Case{"NEL", "panaderia\xC2\x85" "ferreteria\xC2\x85" "kiosco"},
                        Case{"line and paragraph separators", "panaderia\xE2\x80\xA8" "ferreteria\xE2\x80\xA9" "kiosco"},
                        Case{"mixed", "panaderia\n\rferreteria\xE2\x80\xA8" "\r\nkiosco\rpanaderia"}}) {
    // Adds the case name to a failure message, as the compared lists look alike in every case.
    SCOPED_TRACE(c.name);
    SearchJobCreate payload = valid();
    payload.keywords_raw = c.raw;
    EXPECT_EQ(payload.keywords(), (std::vector<std::string>{"panaderia", "ferreteria", "kiosco"}));
  }
  // Other characters, non-ASCII letters included, stay inside the keyword.
  SearchJobCreate payload = valid();
  // The tab inside "pañales comida" stays, while the blanks on both sides of the separator are
  // trimmed. The bytes of "ñ" and "é" must come through whole, so a splitter may not break on
  // single bytes of a longer character.
  payload.keywords_raw = "pa\xC3\xB1" "ales\tcomida \xE2\x80\xA8 caf\xC3\xA9";
  EXPECT_EQ(payload.keywords(), (std::vector<std::string>{"pa\xC3\xB1" "ales\tcomida", "caf\xC3\xA9"}));
}

TEST(LeadReviewUpdateRules, LengthsOfStatusAndNotes) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  // Notes may be absent; when present, 2000 characters pass and 2001 do not. A status of two
  // characters is too short and one of 25 too long.
  EXPECT_NO_THROW((LeadReviewUpdate{"approved", std::nullopt}.validate()));
  EXPECT_THROW((LeadReviewUpdate{"ok", std::nullopt}.validate()), SchemaError);
  EXPECT_THROW((LeadReviewUpdate{std::string(25, 'x'), std::nullopt}.validate()), SchemaError);
  EXPECT_NO_THROW((LeadReviewUpdate{"pending", std::string(2000, 'n')}.validate()));
  EXPECT_THROW((LeadReviewUpdate{"pending", std::string(2001, 'n')}.validate()), SchemaError);
}

}  // namespace
}  // namespace glants::models::schemas
