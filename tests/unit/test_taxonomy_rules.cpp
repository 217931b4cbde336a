/*
 * Checks how free texts are mapped to a category group through alias substrings, and how the alias
 * list is cached. The rule tests run the same values against the default aliases in two orders,
 * because the order of the list can decide between several matching aliases. The cache tests share
 * a fixture whose fake clock moves time and whose loaders count their calls, which shows whether a
 * list came from memory or from a new load. A loaded list lives for 600 seconds, and a failed load
 * falls back to the previous list or, without one, to the default aliases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services/normalization.h"
#include "app/services/taxonomy.h"
#include "app/util/clock.h"

namespace glants::services::taxonomy {
namespace {

using Values = std::vector<std::optional<std::string_view>>;

// The order in which the database hands the aliases back: by group, then alias.
ClassificationList database_order(ClassificationList list) {
  // An AliasPair holds the alias first and the group second, so the comparison names the fields to
  // put the group ahead.
  std::sort(list.begin(), list.end(), [](const AliasPair& a, const AliasPair& b) {
    return std::tie(a.category_group, a.alias) < std::tie(b.category_group, b.alias);
  });
  return list;
}

TEST(DefaultAliasesTest, HoldSevenGroupsAndThirtyFiveNormalizedAliases) {
  ASSERT_EQ(DEFAULT_CATEGORY_ALIASES.size(), 7u);
  const ClassificationList fallback = fallback_classification_list();
  // An assertion that ends the test, since the checks below index into the list.
  ASSERT_EQ(fallback.size(), 35u);
  EXPECT_EQ(fallback.front(), (AliasPair{"odontologo", "odontologia"}));
  EXPECT_EQ(fallback[6], (AliasPair{"restaurante", "gastronomia"}));
  EXPECT_EQ(fallback.back(), (AliasPair{"propiedades", "inmobiliario"}));
  // Normalizing an alias must leave it unchanged: one with an accent or a capital would not be
  // found in a text that has been normalized.
  for (const AliasPair& pair : fallback) EXPECT_EQ(services::normalization::normalize_text(pair.alias), pair.alias);
}

// The values are views of string literals, which stay valid for as long as the suite keeps its
// parameters. An expectation of nullopt means that no usable value was given, since a value
// without a matching alias yields its own normalized text.
struct ClassifyCase {
  const char* what;
  Values values;
  std::optional<std::string> from_database;
  std::optional<std::string> from_fallback;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.what; }

class ClassifyRuleTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyRuleTest, FollowsSubstringAndOrderRules) {
  const ClassifyCase& c = GetParam();
  // Values are tried in turn, and the whole alias list is searched for each one. With "gimnasio"
  // before "Peluquería" the answer is "fitness", although "belleza" sorts ahead of it in this
  // order.
  EXPECT_EQ(classify_with(database_order(fallback_classification_list()), c.values), c.from_database) << c.what;
  EXPECT_EQ(classify_with(fallback_classification_list(), c.values), c.from_fallback) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyRuleTest,
    ::testing::Values(
        // "belleza" sorts before "gastronomia"; the default table puts "bar" first.
        ClassifyCase{"barberia", {"Barbería"}, "belleza", "gastronomia"},
        ClassifyCase{"longer alias of an earlier group", {"clinica dental"}, "odontologia", "odontologia"},
        ClassifyCase{"estetica dental", {"Centro de estética dental"}, "belleza", "belleza"},
        ClassifyCase{"no alias anywhere: the keyword", {"veterinaria", "Veterinarias y pet shops", "Dr. Pérez"},
                     "veterinaria", "veterinaria"},
        ClassifyCase{"absent and empty values skipped", {std::nullopt, "", "Pizzería Napoli"}, "gastronomia",
                     "gastronomia"},
        ClassifyCase{"no values", {}, std::nullopt, std::nullopt},
        ClassifyCase{"absent and blanks", {std::nullopt, "   "}, std::nullopt, std::nullopt},
        ClassifyCase{"the keyword beats the category text", {"gimnasio", "Peluquería"}, "fitness", "fitness"},
        ClassifyCase{"a later value decides when earlier ones match nothing", {"zapatos", "Taller mecánico"},
                     "automotor", "automotor"},
        ClassifyCase{"substring inside a word", {"Club de embarcaciones"}, "gastronomia", "gastronomia"},
        ClassifyCase{"spa inside espacio", {"Espacio Verde"}, "belleza", "belleza"}));

TEST(ClassifyRuleTest, IgnoresEmptyAliases) {
  // Every text contains the empty string, so without the skip the first pair would claim both
  // texts as "vacio".
  const ClassificationList list = {{"", "vacio"}, {"bar", "gastronomia"}};
  EXPECT_EQ(classify_with(list, Values{"Heladería"}), "heladeria");
  EXPECT_EQ(classify_with(list, Values{"Bar"}), "gastronomia");
}

class ClassificationCacheTest : public ::testing::Test {
 protected:
  // Declared before cache_, which is constructed with it.
  util::FakeClock clock_;
  ClassificationCache cache_{clock_};
  int loads_ = 0;
  ClassificationList database_{{"parrilla", "gastronomia"}};

  // Copies database_ when the load runs, so a later change to it is seen only after another load.
  ClassificationCache::Loader loader() {
    return [this] {
      ++loads_;
      return database_;
    };
  }
  ClassificationCache::Loader failing_loader() {
    return [this]() -> ClassificationList {
      // Counted before the throw, so loads_ includes failed attempts.
      ++loads_;
      throw std::runtime_error("database is locked");
    };
  }
};

TEST_F(ClassificationCacheTest, LoadsOncePerLifetime) {
  EXPECT_EQ(*cache_.get(loader()), database_);
  // At 599 seconds the list with one alias is still served; one second more makes 600, and the
  // list has expired.
  clock_.advance(599);
  database_.push_back({"asado", "gastronomia"});
  EXPECT_EQ(cache_.get(loader())->size(), 1u);
  EXPECT_EQ(loads_, 1);
  clock_.advance(1);
  EXPECT_EQ(cache_.get(loader())->size(), 2u);
  EXPECT_EQ(loads_, 2);
}

TEST_F(ClassificationCacheTest, InvalidateForcesTheNextLoad) {
  cache_.get(loader());
  database_.clear();
  // The clock does not move, so only the invalidation can cause the second load. Its empty result
  // is served as it is, not replaced by the default aliases.
  cache_.invalidate();
  EXPECT_TRUE(cache_.get(loader())->empty());
  EXPECT_EQ(loads_, 2);
}

TEST_F(ClassificationCacheTest, FailureWithNothingCachedServesTheFallbackForALifetime) {
  EXPECT_EQ(*cache_.get(failing_loader()), fallback_classification_list());
  clock_.advance(599);
  // A working loader is not even called here: the fallback is held for the full 600 seconds, as a
  // loaded list would be.
  EXPECT_EQ(*cache_.get(loader()), fallback_classification_list());
  EXPECT_EQ(loads_, 1);
  clock_.advance(1);
  EXPECT_EQ(*cache_.get(loader()), database_);
}

TEST_F(ClassificationCacheTest, FailureKeepsTheStaleListAndRetriesNextTime) {
  const auto first = cache_.get(loader());
  clock_.advance(3600);
  EXPECT_EQ(cache_.get(failing_loader()), first);
  EXPECT_EQ(cache_.get(failing_loader()), first);
  EXPECT_EQ(loads_, 3);  // the stale list's load time was not renewed
  // No time passes after the failures, yet the next working load replaces the stale list at once.
  database_.push_back({"asado", "gastronomia"});
  EXPECT_EQ(cache_.get(loader())->size(), 2u);
}

TEST_F(ClassificationCacheTest, LoadOverlappingAnInvalidationIsNotCached) {
  // An alias added while a load was reading must not be hidden for a lifetime.
  const auto overlapped = cache_.get([this] {
    ++loads_;
    ClassificationList before = database_;
    database_.push_back({"asado", "gastronomia"});
    cache_.invalidate();
    return before;
  });
  EXPECT_EQ(overlapped->size(), 1u);
  EXPECT_EQ(cache_.get(loader())->size(), 2u);
  EXPECT_EQ(loads_, 2);
}

}  // namespace
}  // namespace glants::services::taxonomy
