// The live figures of a job, its map points and scan event feed, the home
// page's counts and remembered form, and the bound on queued jobs, on SQLite
// and MariaDB.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services/jobs/service.h"
#include "app/util/json_text.h"
#include "tests/support/service_fixture.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/job_store.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;

// Each test runs once per database kind, storing rows through `uow_` and reading the resulting
// figures back through `service_`. The helpers below set only the fields that the figures depend
// on.
class JobTelemetryTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip raised inside the base SetUp only returns from that function, so set-up added for
    // this class has to stand after this check.
    if (IsSkipped()) return;
  }

  // An absent scope or phone and an empty one are different inputs here: the defaults leave the
  // field null, while "" stores an empty text.
  long long add_lead(long long job_id, const std::string& review_status = "pending",
                     std::optional<std::string> duplicate_scope = {}, std::optional<std::string> phone = {}) {
    testing::LeadFields fields;
    fields.review_status = review_status;
    fields.duplicate_scope = duplicate_scope;
    fields.phone = phone;
    return testing::store_lead(*uow_, job_id, fields);
  }
  // `created_second` places the lead in time, so a test can choose the newest one or make two
  // leads share a second. Leaving out one coordinate stores half a point.
  long long add_located(long long job_id, std::optional<double> latitude, std::optional<double> longitude,
                        int created_second) {
    testing::LeadFields fields;
    fields.latitude = latitude;
    fields.longitude = longitude;
    fields.created_second = created_second;
    return testing::store_lead(*uow_, job_id, fields);
  }

};

// Builds the JSON text of one finished-subzone event. The time is fixed, so two calls with the
// same keyword and label give identical events, which is what the distinct count needs.
std::string subzone_done(const std::string& keyword, const std::string& label) {
  return nlohmann::json{{"type", "subzona_fin"}, {"message", "Subzona"}, {"label", label},
                        {"keyword", keyword},    {"created_at", "2025-03-04T12:15:02"}}
      .dump();
}

TEST_P(JobTelemetryTest, LiveFiguresCountStatusesScopesAndPhones) {
  auto job = testing::store_job(*uow_);
  auto other = testing::store_job(*uow_, "Otro job");
  add_lead(job->id, "pending", std::nullopt, "3415550001");
  add_lead(job->id, "pending", "historical", "");
  add_lead(job->id, "approved", "current", "3415550002");
  add_lead(job->id, "discarded", "historical");
  add_lead(job->id, "merged", std::nullopt, "3415550003");
  // Belongs to the other job: if the figures were not limited to one job, the total would be 6 and
  // the approved count 2.
  add_lead(other->id, "approved", std::nullopt, "3415550004");

  LiveMetrics m = service_->job_live_metrics(job->id);
  // The merged lead is in the total but in none of the status counts: 2 pending + 1 approved + 1
  // discarded make 4 of the 5.
  EXPECT_EQ(m.total, 5);
  EXPECT_EQ(m.new_count, 3);  // null and "current" scopes are new
  EXPECT_EQ(m.historical_count, 2);
  EXPECT_EQ(m.approved_count, 1);
  EXPECT_EQ(m.discarded_count, 1);
  EXPECT_EQ(m.pending_count, 2);
  EXPECT_EQ(m.with_phone_count, 3);  // an empty phone is no phone
}

TEST_P(JobTelemetryTest, SubzonesNeedCoordinatesAndCountDistinctFinishedPairs) {
  auto job = testing::store_job(*uow_);
  job->keywords_json = R"(["bar", "cafe"])";
  // Three events but only two distinct pairs, because bar/ciudad is stored twice.
  job->scan_events_json = "[" + subzone_done("bar", "ciudad") + ", " + subzone_done("bar", "ciudad") + ", " +
                          subzone_done("cafe", "ciudad") + "]";
  uow_->commit();
  LiveMetrics without = service_->job_live_metrics(job->id);
  EXPECT_EQ(without.subzones_total, 0);
  // The finished events are already stored, yet none is counted while the job has no coordinates.
  EXPECT_EQ(without.subzones_completed, 0);

  job->latitude = -32.95;
  job->longitude = -60.65;
  job->radius_meters = 10000;
  job->max_results_per_keyword = 50;  // five centres
  uow_->commit();
  LiveMetrics with = service_->job_live_metrics(job->id);
  // Two keywords times five centres.
  EXPECT_EQ(with.subzones_total, 10);
  // The repeated bar/ciudad event counts once, which leaves bar/ciudad and cafe/ciudad.
  EXPECT_EQ(with.subzones_completed, 2);

  job->keywords_json = "[]";  // no keyword still counts one per centre
  uow_->commit();
  EXPECT_EQ(service_->job_live_metrics(job->id).subzones_total, 5);
}

TEST_P(JobTelemetryTest, MapPointsAreTheNewestLeadsWithBothCoordinates) {
  auto job = testing::store_job(*uow_);
  long long oldest = add_located(job->id, -32.9, -60.6, 1);
  add_located(job->id, -32.9, std::nullopt, 5);  // one coordinate only
  long long newest = add_located(job->id, -32.8, -60.7, 9);
  long long tie = add_located(job->id, -32.7, -60.5, 9);  // same second, higher id
  auto points = service_->job_map_points(job->id, 250);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].id, tie);
  EXPECT_EQ(points[1].id, newest);
  EXPECT_EQ(points[2].id, oldest);
  EXPECT_DOUBLE_EQ(points[1].latitude, -32.8);
  EXPECT_DOUBLE_EQ(points[1].longitude, -60.7);
  // The second argument caps the result: three leads have a point, and one is returned.
  EXPECT_EQ(service_->job_map_points(job->id, 1).size(), 1u);
}

TEST_P(JobTelemetryTest, RecentScanEventsAreTheLastOnesOldestFirst) {
  auto job = testing::store_job(*uow_);
  EXPECT_TRUE(SearchJobService::recent_scan_events(*job, 14).empty());
  for (int i = 0; i < 20; ++i)
    part<services::jobs::JobStore>()._append_scan_event(*job, "inicio", "evento " + std::to_string(i));
  // The 21st event. The last 14 are therefore "evento 7" to "evento 19", 13 of them, followed by
  // this one.
  part<services::jobs::JobStore>()._append_scan_event(*job, "subzona_fin", "fin", std::string("ciudad"),
                                                      std::string("bar"));
  auto events = SearchJobService::recent_scan_events(*job, 14);
  ASSERT_EQ(events.size(), 14u);
  EXPECT_EQ(events.front().message, "evento 7");
  EXPECT_EQ(events.back().type, "subzona_fin");
  EXPECT_EQ(events.back().label, "ciudad");
  EXPECT_EQ(events.back().keyword, "bar");
  // The "inicio" events were appended without a label, which must read back as absent and not as
  // an empty text.
  EXPECT_FALSE(events.front().label.has_value());
}

TEST_P(JobTelemetryTest, RememberedFormIsOneRowReplacedWhole) {
  EXPECT_TRUE(service_->get_demo_preferences().empty());
  service_->save_demo_preferences({{"name", "Primero"}, {"radius_meters", 3000}});
  // Leaves out `radius_meters` on purpose: a save that merged with the earlier form would keep the
  // 3000.
  service_->save_demo_preferences({{"name", "Segundo"}, {"search_emails", false}});
  // A second unit of work reads the stored row, not an object that the first one still holds.
  storage::UnitOfWork other(database_->engine());
  SearchJobService reader(other);
  EXPECT_EQ(reader.get_demo_preferences().dump(), R"({"name":"Segundo","search_emails":false})");
  auto count = other.scalar("SELECT COUNT(*) FROM app_settings WHERE setting_key = 'demo_search_preferences'");
  EXPECT_EQ(storage::as_integer(*count), 1);

  other.execute("UPDATE app_settings SET setting_value = NULL");
  storage::UnitOfWork fresh(database_->engine());
  // A row whose value is NULL reads as an empty form, just as the missing row did at the start.
  EXPECT_TRUE(SearchJobService(fresh).get_demo_preferences().empty());
}

TEST_P(JobTelemetryTest, HomeCountsCoverAllJobsAndLeads) {
  auto first = testing::store_job(*uow_);
  auto second = testing::store_job(*uow_, "Segundo");
  add_lead(first->id);
  add_lead(second->id);
  add_lead(second->id, "approved");
  // A merged lead falls under none of the counts checked below, so four leads give 2 pending, 1
  // approved and 0 discarded.
  add_lead(second->id, "merged");
  HomeCounts counts = service_->home_counts();
  EXPECT_EQ(counts.jobs, 2);
  EXPECT_EQ(counts.pending, 2);
  EXPECT_EQ(counts.approved, 1);
  EXPECT_EQ(counts.discarded, 0);
  EXPECT_EQ(counts.scheduled, 0);
}

TEST_P(JobTelemetryTest, QueueRoomEndsAtFiveHundredQueuedJobs) {
  for (int i = 0; i < 499; ++i) {
    // No status is set: the default one has to count as queued for the 499 below to hold.
    models::SearchJob job;
    job.name = "Cola";
    uow_->add(job);
  }
  uow_->commit();
  auto running = testing::store_job(*uow_);
  running->status = "running";  // only queued jobs count
  uow_->commit();
  EXPECT_EQ(service_->queued_job_count(), 499);
  // One more job makes exactly 500, which is still allowed; asking room for two would make 501 and
  // throws.
  EXPECT_NO_THROW(service_->ensure_queue_room());
  EXPECT_THROW(service_->ensure_queue_room(2), JobQueueFullError);
  // Takes the last free place, so the same call that passed at 499 must now throw.
  testing::store_job(*uow_);
  try {
    service_->ensure_queue_room();
    ADD_FAILURE() << "the 501st queued job was accepted";
  } catch (const JobQueueFullError& error) {
    // The message has to state the bound itself.
    EXPECT_NE(std::string(error.what()).find("500"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, JobTelemetryTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
