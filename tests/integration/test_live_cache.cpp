// The live endpoint keeps its answers between polls. Over real HTTP, on a
// SQLite file and on MariaDB: after every kind of write (a new lead, a scan
// event, a status change, a review and a group merge through their routes, a
// lead deleted by another process) the next answer is byte for byte the one
// made afresh from the database. Writes of another process show at once on
// SQLite and within the bounded staleness on MySQL. The live statements read
// the job's own leads through indexes, never the whole lead table.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/storage/database.h"
#include "app/services/jobs/service.h"
#include "app/config/config.h"
#include "app/web/app.h"
#include "app/web/job_views.h"
#include "app/web/live_cache.h"
#include "app/web/server.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/process_engine.h"
#include "tests/support/sqlite_statements.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/job_context.h"
#include "app/services/jobs/job_store.h"
#include "app/services/jobs/lead_store.h"

namespace glants::web {
namespace {

using testing::DbKind;
using testing::SqliteStatements;

class LiveCacheTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    SqliteStatements::install();
    GLANTS_REQUIRE_DATABASE(database_);
    database_.create_schema();
    process_engine_ = std::make_unique<testing::ScopedProcessEngine>(database_.engine());
    live_answer_cache().clear();
    app_ = create_web_application(database_.engine(), config::get_settings());
    ServerOptions options;
    options.port = 0;
    options.static_dir = app_->static_dir;
    server_ = std::make_unique<WebServer>(app_->router, options);
    ASSERT_TRUE(server_->bind());
    thread_ = std::thread([this] { server_->serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    job_id_ = store_job_with_leads();
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    live_answer_cache().clear();
    process_engine_.reset();
  }

  // A job with coordinates (so it has scan centres), two scan events and
  // three leads on the map, two of them one duplicate group.
  long long store_job_with_leads() {
    storage::UnitOfWork uow(database_.engine());
    services::jobs::SearchJobService service(uow);
    auto job = testing::store_job(uow, "Bares \"del\" <Centro>");
    job->latitude = -32.9468;
    job->longitude = -60.6393;
    job->radius_meters = 12000;
    job->status = "running";
    services::jobs::JobStore(service.context())
        ._append_scan_event(*job, "subzona_inicio", "Escaneando centro", "centro", "bar");
    services::jobs::JobStore(service.context())
        ._append_scan_event(*job, "lead_nuevo", "Nuevo lead: Bar Uno", "centro", "bar");
    uow.commit();
    for (int i = 0; i < 3; ++i) {
      testing::LeadFields fields;
      fields.name = "Bar " + std::to_string(i);
      fields.phone = "34155500" + std::to_string(i);
      fields.latitude = -32.94 - i * 0.01;
      fields.longitude = -60.63;
      fields.created_second = i;
      lead_ids_.push_back(testing::store_lead(uow, job->id, fields));
    }
    uow.execute("UPDATE glants SET duplicate_group_key = 'phone:grupo' WHERE id IN (?, ?)",
                {lead_ids_[0], lead_ids_[1]});
    return job->id;
  }

  std::string served() {
    auto answer = client_->Get("/api/jobs/" + std::to_string(job_id_) + "/live");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? answer->body : "";
  }

  // The live data made afresh, past the cache.
  std::string fresh() {
    storage::UnitOfWork uow(database_.engine());
    services::jobs::SearchJobService service(uow);
    auto job = service.get_job(job_id_);
    return job ? live_data(service, *job) : "";
  }

  // Runs `write`, then checks that the next answer changed and is the fresh one.
  void expect_seen_after(const std::string& what, const std::function<void()>& write) {
    SCOPED_TRACE(what);
    std::string before = served();
    write();
    std::string after = served();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, fresh());
  }

  testing::TestDatabase database_{GetParam()};
  std::unique_ptr<testing::ScopedProcessEngine> process_engine_;  // for what runs beside the routes (worker entry)
  std::shared_ptr<WebApplication> app_;
  std::unique_ptr<WebServer> server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
  long long job_id_ = 0;
  std::vector<long long> lead_ids_;
};

TEST_P(LiveCacheTest, EveryWriteOfThisProcessShowsInTheNextAnswer) {
  EXPECT_EQ(served(), fresh());
  if (GetParam() == DbKind::sqlite) {  // a poll without writes is answered without reading the leads
    SqliteStatements::clear();
    served();
    EXPECT_EQ(SqliteStatements::count("FROM glants "), 0);
  }

  storage::UnitOfWork uow(database_.engine());
  services::jobs::SearchJobService service(uow);
  auto job = service.get_job(job_id_);
  // What the worker does for a result, an event and the end of the sweep.
  expect_seen_after("a new lead", [&] {
    services::jobs::JobKeyMap keys;
    auto result = testing::candidate("Cervecería Nueva");
    result.latitude = -32.95;
    result.longitude = -60.64;
    services::jobs::LeadStore(service.context())._store_candidate(*job, result, "bar", keys);
    job->total_raw += 1;
    services::jobs::JobPart(service.context())._commit_with_retry();
  });
  expect_seen_after("a scan event", [&] {
    services::jobs::JobStore(service.context())
        ._append_scan_event(*job, "subzona_fin", "Centro terminado", "centro", "bar");
    services::jobs::JobPart(service.context())._commit_with_retry();
  });
  expect_seen_after("a status change", [&] {
    job->status = "completed";
    job->progress_percent = 100;
    services::jobs::JobPart(service.context())._commit_with_retry();
  });
  // What the review and merge routes write.
  expect_seen_after("a review", [&] {
    auto answer = client_->Post("/api/leads/" + std::to_string(lead_ids_[2]) + "/review",
                                R"({"review_status": "discarded"})", "application/json");
    ASSERT_TRUE(answer && answer->status == 200);
  });
  expect_seen_after("a group merge", [&] {
    auto answer = client_->Post("/groups/" + std::to_string(lead_ids_[0]) + "/merge", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer && answer->status == 303);
  });
  // A statement of a hand-made transaction shows once it is committed.
  expect_seen_after("a hand-committed update", [&] {
    uow.execute("BEGIN");
    uow.execute("UPDATE glants_jobs SET progress_message = 'Revisado a mano' WHERE id = ?", {job_id_});
    EXPECT_EQ(served(), fresh());  // not committed yet: nobody sees it
    uow.execute("COMMIT");
  });
}

TEST_P(LiveCacheTest, WritesOfAnotherProcessShowWithinTheBound) {
  EXPECT_EQ(served(), fresh());
  auto other = database_.another_engine();  // its commits do not pass through this process's engine
  storage::UnitOfWork uow(other);
  std::string before = served();
  uow.execute("DELETE FROM glants WHERE id = ?", {lead_ids_[1]});
  if (GetParam() == DbKind::sqlite) {
    EXPECT_EQ(served(), fresh());  // the data version moved
    EXPECT_NE(served(), before);
    // A real second process on the same file.
    std::string path = database_.url().substr(std::string("sqlite:///").size());
    std::string command = "sqlite3 '" + path + "' \"UPDATE glants_jobs SET status = 'failed' WHERE id = " +
                          std::to_string(job_id_) + "\"";
    before = served();
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(served(), fresh());
    EXPECT_NE(served(), before);
  } else {
    // MySQL tells nothing of another session's commits: the kept answer lives 1 s at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(served(), fresh());
    EXPECT_NE(served(), before);
  }
}

TEST_P(LiveCacheTest, AJobThatIsGoneAnswers404AndIsNotKept) {
  EXPECT_EQ(served(), fresh());
  storage::UnitOfWork uow(database_.engine());
  uow.execute("DELETE FROM glants WHERE job_id = ?", {job_id_});
  uow.execute("DELETE FROM glants_jobs WHERE id = ?", {job_id_});
  for (int i = 0; i < 2; ++i) {
    auto answer = client_->Get("/api/jobs/" + std::to_string(job_id_) + "/live");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_NE(answer->body.find("Job no encontrado"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, LiveCacheTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

// Every statement of one live answer, on a file where another job holds far
// more leads, is planned on an index: none scans a table.
TEST(LiveQueryPlan, LiveStatementsReadTheJobsOwnLeadsThroughIndexes) {
  SqliteStatements::install();
  testing::TestDatabase database(DbKind::sqlite);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  auto other = testing::store_job(uow, "Otro");
  auto job = testing::store_job(uow, "Actual");
  job->latitude = -32.9;
  job->longitude = -60.6;
  uow.commit();
  uow.execute("BEGIN");
  for (int i = 0; i < 2000; ++i) {
    uow.execute(
        "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, latitude, longitude, "
        "matched_keywords_json, score, created_at, updated_at) VALUES (?, 'pending', 'bar', ?, ?, -32.9, -60.6, "
        "'[\"bar\"]', 10, '2025-01-01 00:00:00', '2025-01-01 00:00:00')",
        {i % 100 ? other->id : job->id, "Negocio " + std::to_string(i), "negocio " + std::to_string(i)});
  }
  uow.execute("COMMIT");

  services::jobs::SearchJobService service(uow);
  SqliteStatements::clear();
  std::string live = live_data(service, *service.get_job(job->id));
  ASSERT_NE(live.find("\"total\":20,"), std::string::npos);
  int checked = 0;
  for (const std::string& sql : SqliteStatements::recorded()) {
    if (sql.rfind("SELECT", 0) != 0) continue;
    ++checked;
    for (const auto& row : uow.query("EXPLAIN QUERY PLAN " + sql)) {
      std::string detail = storage::as_text(row.back()).value_or("");
      bool scans_a_table = detail.rfind("SCAN ", 0) == 0 && detail != "SCAN CONSTANT ROW";
      EXPECT_FALSE(scans_a_table) << sql << "\n  plan: " << detail;
    }
  }
  EXPECT_GE(checked, 3);  // the counts, the newest leads, the map points
}

}  // namespace
}  // namespace glants::web
