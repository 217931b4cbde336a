// The search plan of a job with coordinates: centres, ring distances, sector
// radii, the flat-earth offset and which centre a progress line names.
#include <gtest/gtest.h>

#include <cmath>

#include "app/services/jobs/search_plan.h"

namespace glants::services::jobs {
namespace {

struct PlanCase {
  int radius;
  int results;
  size_t centers;
  int inner_distance;  // metres from the centre to "norte"; 0 for the centre alone
  int outer_distance;  // metres to "norte exterior"; 0 without an outer ring
  int sector_radius;
};

class SearchPlanTest : public ::testing::TestWithParam<PlanCase> {};

// Distance north of (0, 0), recovered from the latitude of a point due north.
int metres_north(const SearchCenter& center) { return static_cast<int>(std::lround(center.latitude * 111320.0)); }

TEST_P(SearchPlanTest, CentresRingsAndSectorRadius) {
  const PlanCase& c = GetParam();
  SearchPlan plan = build_search_plan(0, 0, c.radius, c.results);
  ASSERT_EQ(plan.centers.size(), c.centers);
  EXPECT_EQ(plan.sector_radius_meters, c.sector_radius);
  EXPECT_EQ(plan.centers[0].label, "centro");
  EXPECT_EQ(plan.centers[0].latitude, 0);
  if (c.inner_distance) {
    EXPECT_EQ(plan.centers[1].label, "norte");
    EXPECT_EQ(metres_north(plan.centers[1]), c.inner_distance);
  }
  if (c.outer_distance) {
    EXPECT_EQ(plan.centers[9].label, "norte exterior");
    EXPECT_EQ(metres_north(plan.centers[9]), c.outer_distance);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, SearchPlanTest,
                         ::testing::Values(PlanCase{3000, 20, 1, 0, 0, 3000},
                                           PlanCase{3000, 30, 5, 1260, 0, 1650},
                                           PlanCase{10000, 50, 5, 4200, 0, 5500},
                                           PlanCase{2000, 100, 9, 1200, 0, 1500},
                                           PlanCase{15000, 130, 13, 5400, 10200, 4500},
                                           PlanCase{50000, 20, 13, 18000, 34000, 15000},
                                           PlanCase{18000, 100, 9, 6480, 0, 6840}));

TEST(SearchPlan, LabelsFollowTheBearingsInPlanOrder) {
  std::vector<std::string> labels;
  for (const auto& center : build_search_plan(-31.4, -64.2, 15000, 130).centers) {
    labels.push_back(center.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"centro", "norte", "noreste", "este", "sudeste", "sur", "sudoeste",
                                              "oeste", "noroeste", "norte exterior", "este exterior",
                                              "sur exterior", "oeste exterior"}));
  auto medium = build_search_plan(-31.4, -64.2, 10000, 50).centers;
  EXPECT_EQ(medium[2].label, "este");
  EXPECT_EQ(medium[4].label, "oeste");
  EXPECT_GT(medium[2].longitude, -64.2);  // east of the centre
  EXPECT_DOUBLE_EQ(medium[2].latitude, -31.4 + 4200 * std::cos(M_PI / 2) / 111320.0);
}

TEST(SearchPlan, OffsetPointOnTheFlatEarth) {
  struct Case {
    double latitude, longitude;
    int distance, bearing;
    double expected_latitude, expected_longitude;
  };
  const Case cases[] = {
      {0, 0, 111320, 0, 1, 0},
      {0, 0, 111320, 90, 0, 1},
      {0, 0, 111320, 180, -1, 0},
      // At 85° the cosine (0.087) is below the floor of 0.2.
      {85, 10, 1000, 90, 85, 10 + 1000 / (111320 * 0.2)},
      // At 60° the cosine (0.5) itself is used.
      {60, 0, 1000, 90, 60, 1000 / (111320 * 0.5)},
  };
  for (const Case& c : cases) {
    auto [lat, lng] = offset_point(c.latitude, c.longitude, c.distance, c.bearing);
    EXPECT_NEAR(lat, c.expected_latitude, 1e-9) << c.latitude << " " << c.bearing;
    EXPECT_NEAR(lng, c.expected_longitude, 1e-9) << c.latitude << " " << c.bearing;
  }
}

TEST(SearchPlan, InferredLabelIsTheFirstCentreNamedInTheMessage) {
  auto centers = build_search_plan(-32.95, -60.65, 15000, 130).centers;
  struct Case {
    std::optional<std::string> message;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"Buscando 'pizzeria' en norte exterior", "norte"},  // inner "norte" comes first
      // Labels are read as whole words: "este" sits inside these three words.
      {"Barrido en SUDOESTE para 'bar'", "sudoeste"},
      {"Barrido en noroeste para 'bar'", "noroeste"},
      {"Barrido en sudeste exterior", "sudeste"},
      {"Barrido en este", "este"},
      {"Buscando en el Centro", "centro"},
      {"Barrido en ciudad para 'bar'", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infer_current_scan_label(c.message, centers), c.label) << c.message.value_or("-");
  }
}

}  // namespace
}  // namespace glants::services::jobs
