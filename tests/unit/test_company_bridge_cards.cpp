// The CRM's dashboard cards in bridge mode: totals, status items and whether a
// card offers a start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services/remote_bridge.h"
#include "app/web/company_bridge.h"

namespace glants::web {
namespace {

using nlohmann::ordered_json;

// Builds a raw card and sends it through normalize_bridge_card, so the tests work on normalized
// cards. A null summary leaves the key out altogether, which differs from sending an empty object.
// The keys of extra are written last and would replace a search or summary of the same name.
ordered_json card(ordered_json search, ordered_json summary, ordered_json extra = ordered_json::object()) {
  ordered_json raw = {{"search", std::move(search)}};
  if (!summary.is_null()) raw["summary"] = std::move(summary);
  for (auto& [key, value] : extra.items()) raw[key] = value;
  return services::remote_bridge::normalize_bridge_card(raw);
}

// Traces the sums over three cards: new_found is 4 + 0 + 6 = 10, and running_jobs is 1 + 0 + 0
// because "x" is not a number. The text "2" still counts as 2, and 10.0 compares equal to 10.
TEST(BridgeCards, TotalsSumTheSummariesAndCountMissingOnesAsZero) {
  ordered_json cards = ordered_json::array();
  cards.push_back(card({{"id", 1}}, {{"running_count", 1}, {"queued_count", "2"}, {"city_remaining_count", 3},
                                     {"total_new_found", 4}, {"total_raw_found", 10.0}, {"total_duplicate_hits", 5}}));
  cards.push_back(card({{"id", 2}}, nullptr));  // no summary at all
  cards.push_back(card({{"id", 3}}, {{"running_count", "x"}, {"total_new_found", 6}}));
  ordered_json totals = bridge_dashboard_totals(cards);
  EXPECT_EQ(totals, (ordered_json{{"search_count", 3}, {"running_jobs", 1}, {"queued_jobs", 2},
                                  {"pending_cities", 3}, {"new_found", 10}, {"raw_found", 10},
                                  {"duplicate_hits", 5}}));
  EXPECT_EQ(bridge_dashboard_totals(ordered_json::array())["search_count"], 0);
}

TEST(BridgeCards, StatusItemsReadSearchAndSummaryAndPassTheLatestJobAsSent) {
  // The key "extra" would be lost if the job were rebuilt field by field; comparing the whole
  // object further down catches that.
  ordered_json latest = {{"id", 90}, {"status", "running"}, {"progress_percent", 40}, {"extra", "del CRM"}};
  ordered_json item = bridge_status_item(
      card({{"id", "31"}, {"last_run_status", "running"}, {"last_job_id", 90}, {"activo", 1}},
           {{"city_remaining_count", 2}, {"total_raw_found", 9}, {"total_new_found", 4}, {"total_duplicate_hits", 1},
            {"insight", "Sigue la tanda"}, {"running_count", 1}},
           {{"latest_job", latest}}));
  // The id was sent as the text "31" and comes out as a number.
  EXPECT_EQ(item["id"], 31);
  EXPECT_EQ(item["last_run_status"], "running");
  EXPECT_EQ(item["last_job_id"], 90);
  EXPECT_EQ(item["city_remaining_count"], 2);
  EXPECT_EQ(item["total_raw_found"], 9);
  EXPECT_EQ(item["total_new_found"], 4);
  EXPECT_EQ(item["total_duplicate_hits"], 1);
  EXPECT_EQ(item["insight"], "Sigue la tanda");
  EXPECT_EQ(item["latest_job"], latest);
  EXPECT_FALSE(item["can_start"]);  // a job is running

  // With neither search nor summary, the item still has its keys: 0 for the id, empty text for
  // status and insight, null for the job.
  ordered_json bare = bridge_status_item(card(nullptr, nullptr));
  EXPECT_EQ(bare["id"], 0);
  EXPECT_EQ(bare["last_run_status"], "");
  EXPECT_EQ(bare["insight"], "");
  EXPECT_TRUE(bare["latest_job"].is_null());
}

// Starting from an active card with 2 cities left, the cases change one condition at a time. A
// queued job blocks the start just as a running one does.
TEST(BridgeCards, StartIsOfferedForActiveSearchesWithCitiesLeftAndNothingRunning) {
  ordered_json idle = {{"city_remaining_count", 2}};
  EXPECT_TRUE(bridge_card_can_start(card({{"activo", 1}}, idle)));
  EXPECT_FALSE(bridge_card_can_start(card({{"activo", 0}}, idle)));
  EXPECT_FALSE(bridge_card_can_start(card(ordered_json::object(), idle)));  // absent counts as paused
  EXPECT_FALSE(bridge_card_can_start(card({{"activo", 1}}, {{"city_remaining_count", 0}})));
  EXPECT_FALSE(bridge_card_can_start(card({{"activo", 1}}, {{"city_remaining_count", 2}, {"queued_count", 1}})));
  EXPECT_FALSE(bridge_card_can_start(card({{"activo", 1}}, idle, {{"can_start", false}})));  // the CRM decides
  // The CRM's can_start wins in both directions: here it allows a paused search, above it refuses
  // one that would qualify.
  EXPECT_TRUE(bridge_card_can_start(card({{"activo", 0}}, idle, {{"can_start", true}})));
}

}  // namespace
}  // namespace glants::web
