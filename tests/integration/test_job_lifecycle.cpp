// Job creation, cancel and resume of every status, the scan event feed and
// the save retry, on SQLite and MariaDB.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services/jobs/service.h"
#include "app/util/json_text.h"
#include "tests/support/service_fixture.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/job_context.h"
#include "app/services/jobs/job_store.h"
#include "app/services/jobs/lead_store.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;

// Runs each lifecycle case once per database dialect. A test makes a job through the service, puts
// the row into the state it needs by writing to the object and committing, calls one service or
// store method and then looks at the result. Where the stored row matters, a second unit of work
// reads it, because the object held by uow_ would show only what is in memory.
class JobLifecycleTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so whatever is added below
    // has to stay behind this check.
    if (IsSkipped()) return;
  }
  // The text carries outer spaces, a capital letter and a repeated keyword. "bar\ncafe\n bar \n"
  // holds three entries, and trimming makes the third equal to the first, so two keywords remain.
  models::schemas::SearchJobCreate request() {
    models::schemas::SearchJobCreate payload;
    payload.name = "  Bares de Rosario ";
    payload.zone_mode = " City ";
    payload.city = "  Rosario ";
    payload.keywords_raw = "bar\ncafe\n bar \n";
    payload.max_results_per_keyword = 120;
    payload.search_socials = false;
    return payload;
  }
  // Sets the status directly on the row, so "running" or "completed" is reached without a worker.
  // The job stays tracked by uow_: later changes to the returned object are stored by the next
  // commit.
  std::shared_ptr<models::SearchJob> job_with_status(const std::string& status) {
    auto job = service_->create_job(request());
    job->status = status;
    uow_->commit();
    return job;
  }
  // Parses the text held by the given object at each call, so it shows appended events even before
  // a commit.
  nlohmann::json events(const models::SearchJob& job) { return util::parse_json(job.scan_events_json).value(); }

};

TEST_P(JobLifecycleTest, CreateStoresTheNormalizedQueuedJob) {
  auto job = service_->create_job(request());
  ASSERT_GT(job->id, 0);
  storage::UnitOfWork other(database_->engine());
  auto stored = other.get<models::SearchJob>(job->id);
  EXPECT_EQ(stored->name, "Bares de Rosario");
  EXPECT_EQ(stored->zone_mode, "city");
  EXPECT_EQ(stored->city, "Rosario");
  // Compared as text, so the space after the comma is part of the expected stored form.
  EXPECT_EQ(stored->keywords_json, R"(["bar", "cafe"])");
  EXPECT_EQ(stored->total_keywords, 2);
  EXPECT_EQ(stored->max_results_per_keyword, 120);
  // The request leaves search_emails unset, so this 1 comes from the default.
  EXPECT_EQ(stored->search_emails, 1);
  EXPECT_EQ(stored->search_socials, 0);
  EXPECT_EQ(stored->status, "queued");
  EXPECT_EQ(stored->progress_message, "En cola");
  EXPECT_EQ(stored->source_scope, "paginas_amarillas");
  EXPECT_EQ(stored->scan_events_json, "[]");
  EXPECT_EQ(stored->resume_state_json, "{}");
}

TEST_P(JobLifecycleTest, InvalidRequestStoresNothing) {
  auto payload = request();
  payload.source_scope = "google";
  EXPECT_THROW(service_->create_job(payload), models::schemas::SchemaError);
  // The refusal has to come before the insert, otherwise a half-valid job would be listed here.
  EXPECT_TRUE(service_->list_jobs().empty());
}

struct CancelCase {
  const char* status;
  const char* status_after;
  const char* event;
};

TEST_P(JobLifecycleTest, CancelOfEveryStatus) {
  // Only a queued job ends at once, since no worker holds it. A running job keeps its status and
  // gets just the flag and a "cancel_solicitado" event. Finished jobs also get the flag, but their
  // status is not rewritten.
  const CancelCase cases[] = {{"queued", "canceled", "cancelado"},
                              {"running", "running", "cancel_solicitado"},
                              {"completed", "completed", "cancel_solicitado"},
                              {"failed", "failed", "cancel_solicitado"},
                              {"canceled", "canceled", "cancel_solicitado"}};
  for (const auto& c : cases) {
    auto job = job_with_status(c.status);
    auto after = service_->cancel_job(job->id);
    ASSERT_TRUE(after) << c.status;
    EXPECT_EQ(after->status, c.status_after) << c.status;
    EXPECT_EQ(after->cancel_requested, 1) << c.status;
    // New events go to the end of the feed, so back() is the one this cancel wrote.
    EXPECT_EQ(events(*after).back()["type"], c.event) << c.status;
    if (std::string(c.status) == "queued") {
      EXPECT_EQ(after->progress_message, "Cancelado antes de iniciar");
      EXPECT_EQ(events(*after).back()["message"], "Trabajo cancelado antes de iniciar");
    }
  }
  // An unknown id gives an empty result, not an exception.
  EXPECT_FALSE(service_->cancel_job(9999));
}

TEST_P(JobLifecycleTest, ResumeOnlyFailedAndCanceledJobs) {
  for (const char* status : {"queued", "running", "completed"}) {
    auto job = job_with_status(status);
    // A copy of the text, needed because resume_job may hand back the same object as job, and
    // comparing that with itself would prove nothing.
    auto before = job->scan_events_json;
    auto after = service_->resume_job(job->id);
    EXPECT_EQ(after->status, status);
    EXPECT_EQ(after->scan_events_json, before);
  }
  for (const char* status : {"failed", "canceled"}) {
    auto job = job_with_status(status);
    job->error_message = "boom";
    job->cancel_requested = 1;
    job->progress_percent = 42;
    // Resuming clears the error and the cancel flag but must leave the percentage and this state
    // alone, as they record how far the scan had come.
    job->resume_state_json = R"({"keywords": {"bar": {"new_count": 3}}})";
    uow_->commit();
    auto after = service_->resume_job(job->id);
    EXPECT_EQ(after->status, "queued") << status;
    EXPECT_EQ(after->cancel_requested, 0);
    EXPECT_FALSE(after->error_message);
    EXPECT_EQ(after->progress_message, "Reanudando trabajo");
    EXPECT_EQ(after->progress_percent, 42);
    EXPECT_EQ(after->resume_state_json, R"({"keywords": {"bar": {"new_count": 3}}})");
    EXPECT_EQ(events(*after).back()["type"], "reanudar");
    EXPECT_EQ(events(*after).back()["message"], "Trabajo reanudado");
  }
  EXPECT_FALSE(service_->resume_job(9999));
}

TEST_P(JobLifecycleTest, FeedKeepsTheFortyNewestEventsWithTheirShape) {
  auto job = service_->create_job(request());
  // A new job starts with an empty feed, so the 41st event is one over the limit of 40. "evento 1"
  // drops out and "evento 2" becomes the oldest.
  for (int i = 1; i <= 41; ++i) {
    part<services::jobs::JobStore>()._append_scan_event(*job, "subzona_inicio", "evento " + std::to_string(i),
                                              std::string("Centro"), std::string("bar"));
  }
  uow_->commit();
  auto feed = events(*job);
  ASSERT_EQ(feed.size(), 40u);
  EXPECT_EQ(feed.front()["message"], "evento 2");
  EXPECT_EQ(feed.back()["message"], "evento 41");
  EXPECT_EQ(feed.back()["label"], "Centro");
  std::string stamp = feed.back()["created_at"];
  // Date, "T" and time to the second make 10 + 1 + 8 = 19 characters, which leaves no room for a
  // fraction or a zone.
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[10], 'T');
  part<services::jobs::JobStore>()._append_scan_event(*job, "fin", "Escaneo completado");
  EXPECT_TRUE(events(*job).back()["label"].is_null());
  // Checks the raw text because parsing into nlohmann::json sorts the keys and loses the spacing.
  // Label and keyword are written as null when not given, not left out.
  EXPECT_NE(job->scan_events_json.find(R"({"type": "fin", "message": "Escaneo completado", "label": null, "keyword": null, "created_at": ")"),
            std::string::npos);
}

TEST_P(JobLifecycleTest, ShouldCancelReadsTheRowAfresh) {
  auto job = service_->create_job(request());
  job->status = "running";
  uow_->commit();
  EXPECT_FALSE(part<services::jobs::JobStore>()._should_cancel(job->id));
  {
    // Plays a web request that cancels the job on its own unit of work, while uow_ still holds the
    // older copy with the flag unset.
    storage::UnitOfWork request_uow(database_->engine());
    SearchJobService(request_uow).cancel_job(job->id);
  }
  std::shared_ptr<models::SearchJob> held = job;
  // With a second argument the caller's pointer is replaced by the newly read job. The old object
  // stays stale, so the work that follows has to go on with held.
  EXPECT_TRUE(part<services::jobs::JobStore>()._should_cancel(job->id, &held));
  EXPECT_NE(held.get(), job.get());
  EXPECT_EQ(held->cancel_requested, 1);
  part<services::jobs::JobStore>()._mark_job_canceled(*held, "Cancelado por el usuario");
  // The test makes no commit after _mark_job_canceled, so finding the status here shows that the
  // method commits by itself.
  storage::UnitOfWork check(database_->engine());
  auto stored = check.get<models::SearchJob>(job->id);
  EXPECT_EQ(stored->status, "canceled");
  EXPECT_EQ(stored->progress_message, "Cancelado por el usuario");
}

TEST_P(JobLifecycleTest, NonOperationalSaveErrorIsPassedOnWithoutPause) {
  models::CompanyDailyRun run;
  run.empresa_id = "1";
  run.run_date = "2026-01-01";
  run.city = "A";
  uow_->add(run);
  uow_->commit();
  // The same run added again is refused by the database. Such an error would come back on every
  // attempt, so it is thrown at once and the fake clock records no pause.
  uow_->add(run);
  EXPECT_THROW(part<services::jobs::JobPart>()._commit_with_retry(), storage::DatabaseError);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_P(JobLifecycleTest, FormatsUnexpectedErrors) {
  // The type name loses its namespace and the message its outer spaces. With an empty message the
  // colon goes too.
  EXPECT_EQ(services::jobs::format_unexpected_error(std::runtime_error("  algo fallo ")), "runtime_error: algo fallo");
  EXPECT_EQ(services::jobs::format_unexpected_error(std::logic_error("")), "logic_error");
}

INSTANTIATE_TEST_SUITE_P(Dialects, JobLifecycleTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

// A save whose connection dies before the commit succeeds on the second
// attempt after the fixed pause, and nothing it held is lost.
TEST(SaveRetry, KilledConnectionIsRetriedAndEveryChangeIsStored) {
  testing::TestDatabase database(DbKind::mysql);
  // Has to precede create_schema, which needs a database server to talk to.
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  util::FakeClock clock;
  SearchJobService service(uow, clock);
  auto job = testing::store_job(uow);
  // Left uncommitted, like the event below, so both exist only in memory when the connection dies.
  job->progress_percent = 55;
  services::jobs::JobStore(service.context())
      ._append_scan_event(*job, "subzona_fin", "Subzona Centro completada para 'bar'");
  auto lead_candidate = testing::candidate("Bar Central");
  JobKeyMap keys;
  // Asks the server for the id of the session that uow is using, which is the one to kill.
  auto connection_id = storage::as_integer(*uow.scalar("SELECT CONNECTION_ID()")).value();
  {
    // A separate engine gives the KILL its own connection, so it does not end the session it runs
    // in.
    storage::UnitOfWork killer(database.another_engine());
    killer.execute("KILL CONNECTION " + std::to_string(connection_id));
  }
  // The look-ups of the store retry on their own; the lead's save then commits the job too.
  auto [inserted, duplicated] =
      services::jobs::LeadStore(service.context())._store_candidate(*job, lead_candidate, "bar", keys);
  EXPECT_TRUE(inserted);
  EXPECT_FALSE(duplicated);
  auto sleeps = clock.sleeps();
  // The fake clock records pauses without waiting. One pause of 1.0 second means the first attempt
  // failed and the second succeeded.
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_DOUBLE_EQ(sleeps[0], 1.0);
  storage::UnitOfWork check(database.engine());
  EXPECT_EQ(check.get<models::SearchJob>(job->id)->progress_percent, 55);
  EXPECT_EQ(check.select<models::Lead>("WHERE job_id = ?", {job->id}).size(), 1u);
}

TEST(SaveRetry, KilledConnectionDuringCommitIsRetried) {
  testing::TestDatabase database(DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  util::FakeClock clock;
  SearchJobService service(uow, clock);
  auto job = testing::store_job(uow);
  // Keep the connection leased inside an open transaction, then kill it.
  job->progress_percent = 12;
  // Sends 12 inside a transaction that is not committed, so the server discards it when the
  // connection is killed.
  uow.flush();
  auto connection_id = storage::as_integer(*uow.scalar("SELECT CONNECTION_ID()")).value();
  // The retry has to write this value and the lead on a new connection. Finding 12 or no lead
  // afterwards would mean that pending changes were lost with the first attempt.
  job->progress_percent = 13;
  models::Lead lead;
  lead.job_id = job->id;
  lead.source_keyword = "bar";
  lead.name = "Bar";
  lead.normalized_name = "bar";
  uow.add(lead);
  {
    storage::UnitOfWork killer(database.another_engine());
    killer.execute("KILL CONNECTION " + std::to_string(connection_id));
  }
  services::jobs::JobPart(service.context())._commit_with_retry();
  ASSERT_EQ(clock.sleeps().size(), 1u);
  storage::UnitOfWork check(database.engine());
  EXPECT_EQ(check.get<models::SearchJob>(job->id)->progress_percent, 13);
  EXPECT_EQ(check.select<models::Lead>("WHERE job_id = ?", {job->id}).size(), 1u);
}

}  // namespace
}  // namespace glants::services::jobs
