// Two jobs swept at once on the worker pool while another thread polls their
// rows and leads, as the live pages do: both finish, no read or save fails
// (no "database is locked"), and every result is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/services/jobs/service.h"
#include "app/util/json_text.h"
#include "app/queue/worker_queue.h"
#include "tests/support/process_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/stub_lead_sources.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_db.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;

// Runs two sweep jobs at once against stub lead sources while a reader thread polls the same
// database. The sources are filled and both jobs stored first; then the reader starts, the queue
// runs both jobs, and the reader is stopped and joined before its notes are examined. A final unit
// of work compares the stored jobs and leads with the expected counts.
class ConcurrentJobsTest : public ::testing::TestWithParam<DbKind> {};

// Businesses per source and keyword. With two keywords and three sources a job should store 2 * 3
// * 20 = 120 leads.
constexpr int kPerSource = 20;

long long store_job(storage::UnitOfWork& uow, const std::vector<std::string>& keywords) {
  return testing::store_sweep_job(uow, keywords, "Rosario", 120, "Barrido concurrente");
}

TEST_P(ConcurrentJobsTest, TwoJobsWhileTheirRowsAreRead) {
  testing::TestDatabase database(GetParam());
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  testing::ScopedProcessEngine process_engine(database.engine());

  testing::StubSourcesState sources;
  const std::vector<std::vector<std::string>> keywords = {{"alfa", "beta"}, {"gamma", "delta"}};
  int phone = 1000;
  for (const auto& job_keywords : keywords) {
    for (const std::string& keyword : job_keywords) {
      for (int i = 0; i < kPerSource; ++i) {
        std::string suffix = keyword + " " + std::to_string(i);
        sources.maps[keyword].push_back(testing::maps_business("Local " + suffix, "0341 555-" + std::to_string(phone++)));
        sources.directory[keyword].push_back(
            testing::directory_business("Comercio " + suffix, "0341 555-" + std::to_string(phone++)));
        int osm_phone = phone++;
        sources.osm[keyword].push_back(
            testing::osm_business("Negocio " + suffix, osm_phone, "0341 555-" + std::to_string(osm_phone)));
      }
    }
  }
  const size_t expected_leads = 2 * 3 * kPerSource;

  storage::UnitOfWork setup(database.engine());
  std::vector<long long> ids = {store_job(setup, keywords[0]), store_job(setup, keywords[1])};

  std::atomic<bool> done{false};
  std::vector<std::string> read_errors;
  std::map<long long, size_t> last_seen;
  int polls = 0;
  std::thread reader([&] {
    while (!done) {
      try {
        storage::UnitOfWork uow(database.engine());
        for (long long id : ids) {
          auto job = uow.get<models::SearchJob>(id);
          size_t count = uow.select<models::Lead>("WHERE job_id = ?", {id}).size();
          if (count < last_seen[id]) read_errors.push_back("lead count went down");
          last_seen[id] = count;
          if (!job) read_errors.push_back("job row missing");
        }
        ++polls;
      } catch (const std::exception& error) {
        read_errors.push_back(error.what());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  util::FakeClock clock;
  WorkerOptions options;
  options.service.lead_sources = sources.factory();
  options.clock = &clock;
  testing::TempDir base;
  options.base_dir = base.path();
  {
    queue::WorkerQueue queue(2, [options](long long job_id) { process_job_in_worker(job_id, options); });
    auto first = queue.submit_job(ids[0]);
    auto second = queue.submit_job(ids[1]);
    EXPECT_TRUE(first->wait_for(std::chrono::seconds(120)));
    EXPECT_TRUE(second->wait_for(std::chrono::seconds(120)));
    EXPECT_FALSE(first->error());
    EXPECT_FALSE(second->error());
  }
  done = true;
  reader.join();

  EXPECT_TRUE(read_errors.empty()) << read_errors.front();
  EXPECT_GE(polls, 1);
  EXPECT_EQ(testing::read_file(base.path() / "logs" / "worker_errors.log"), "");
  EXPECT_TRUE(clock.sleeps().empty()) << "a save was retried";
  storage::UnitOfWork check(database.engine());
  for (long long id : ids) {
    auto job = check.get<models::SearchJob>(id);
    EXPECT_EQ(job->status, "completed") << job->error_message.value_or("");
    EXPECT_EQ(job->total_raw, static_cast<int>(expected_leads));
    EXPECT_EQ(job->total_processed, static_cast<int>(expected_leads));
    EXPECT_EQ(check.select<models::Lead>("WHERE job_id = ?", {id}).size(), expected_leads);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, ConcurrentJobsTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
