// Company searches turned into jobs on SQLite and MariaDB: the job of one
// city, enqueueing batches (limits, reuse, no pending city), the due run, the
// state hooks, the company-lead action rows and two enqueues at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/services/jobs/service.h"
#include "app/util/json_text.h"
#include "tests/support/service_fixture.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/company_hooks.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;
using testing::SearchFields;

// Turns stored company searches into jobs through the job service, then checks the rows that were
// written. The tests play the worker themselves by changing a job's status and calling the hooks
// that carry it over to the search, the daily run or the lead action. Results are mostly read back
// through a separate unit of work, which sees only committed data, so the place of each commit is
// part of what is tested. Most tests run once per database kind; the search limit cases use a
// SQLite database of their own.
std::vector<std::string> cities(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back("Ciudad " + std::to_string(i));
  return out;
}

// The test parameter is the database kind. Each test works through the inherited uow_ and
// service_, which share one unit of work, and uses the helpers below to look at the data from
// outside it.
class CompanyExecutionTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
  }
  // Fields left out take the fixture's defaults, and some tests rely on them, such as the name
  // "Panaderias" and the company "E1".
  std::shared_ptr<models::CompanySearchConfig> search(SearchFields fields = {}) {
    return testing::store_company_search(*uow_, fields);
  }
  // The row as stored, read on a unit of work of its own.
  template <class Row>
  std::shared_ptr<Row> stored(long long id) {
    // Reading through uow_ could return the object already held in memory, and a change that was
    // never stored would then pass.
    storage::UnitOfWork other(database_->engine());
    return other.get<Row>(id);
  }
  // Counts the whole table, including jobs a test stored by hand.
  long long job_count() {
    storage::UnitOfWork other(database_->engine());
    return storage::as_integer(other.scalar("SELECT COUNT(*) FROM glants_jobs").value()).value();
  }

};

TEST_P(CompanyExecutionTest, JobOfOneCityCarriesTheSearch) {
  auto saved = search({.empresa_id = "E1", .nombre = "Panaderias", .provincia = "Cordoba"});
  saved->solo_nuevos = 1;
  uow_->commit();
  auto job = service_->create_job_from_company_search(*saved, "Rio Cuarto");
  auto row = stored<models::SearchJob>(job->id);
  EXPECT_EQ(row->name, "Panaderias - Rio Cuarto");
  // The job's city is completed with province and country, while source_city keeps the name
  // exactly as the search lists it.
  EXPECT_EQ(row->city, "Rio Cuarto, Cordoba, Argentina");
  EXPECT_EQ(row->source_city, "Rio Cuarto");
  EXPECT_EQ(row->source_scope, "company_search");
  EXPECT_EQ(row->company_id, "E1");
  EXPECT_EQ(row->company_search_id, saved->id);
  EXPECT_EQ(row->status, "queued");
  EXPECT_EQ(row->progress_message, "En cola");
  EXPECT_EQ(row->search_emails, 1);
  EXPECT_EQ(row->search_socials, 1);
  EXPECT_FALSE(row->latitude);
  // Compared as text, so key order and the blanks after colons and commas count as well.
  EXPECT_EQ(row->source_meta_json, R"({"provincia": "Cordoba", "solo_nuevos": 1, "search_name": "Panaderias"})");
  // Creating the job also updates the search: it points to the new job as its last run, with no
  // finish time yet.
  auto after = stored<models::CompanySearchConfig>(saved->id);
  EXPECT_EQ(after->last_job_id, job->id);
  EXPECT_EQ(after->last_run_status, "queued");
  EXPECT_EQ(after->last_run_city, "Rio Cuarto");
  EXPECT_FALSE(after->last_finished_at);
}

TEST_P(CompanyExecutionTest, RadiusCapAndKeywordsAreCleanedUp) {
  // Trimming gives "pan", "pan", "" and "facturas"; dropping the blank and the repeat leaves two.
  // The radius 0 becomes 10000 and the 500 results are cut to 120.
  auto saved = search({.keywords = {" pan ", "pan", "", " facturas"}, .radio_metros = 0, .max_resultados_keyword = 500});
  auto job = service_->create_job_from_company_search(*saved, "Rio Cuarto");
  EXPECT_EQ(job->radius_meters, 10000);
  EXPECT_EQ(job->max_results_per_keyword, 120);
  EXPECT_EQ(job->keywords_json, R"(["pan", "facturas"])");
  EXPECT_EQ(job->total_keywords, 2);
}

TEST_P(CompanyExecutionTest, SearchWithoutKeywordsCreatesNoJob) {
  // A single blank is not empty as stored, but nothing is left of it after trimming.
  auto saved = search({.keywords = {" "}});
  try {
    service_->enqueue_company_search(saved->id);
    // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW because
    // the message is checked too.
    FAIL() << "enqueue should fail";
  } catch (const models::schemas::SchemaError& error) {
    EXPECT_STREQ(error.what(), "keywords_raw debe tener al menos 2 caracteres");
  }
  EXPECT_EQ(job_count(), 0);
  // An unknown search id is an error, not an empty batch.
  EXPECT_THROW(service_->enqueue_company_search(987654), std::runtime_error);
}

TEST_P(CompanyExecutionTest, BatchTakesTheFirstPendingCitiesAndIsReusedWhileQueued) {
  auto saved = search({.cities = cities(10)});
  auto first = service_->enqueue_company_search(saved->id);
  EXPECT_EQ(first.jobs_created, 4);
  // No limit was passed, so the requested one is reported as 0 and the mode as "auto"; the service
  // picked 4 of the 10 cities.
  EXPECT_EQ(first.effective_city_limit, 4);
  EXPECT_EQ(first.requested_city_limit, 0);
  EXPECT_EQ(first.city_limit_mode, "auto");
  EXPECT_EQ(first.cities, (std::vector<std::string>{"Ciudad 1", "Ciudad 2", "Ciudad 3", "Ciudad 4"}));
  EXPECT_EQ(first.search_name, "Panaderias");
  EXPECT_FALSE(first.next_run_at);
  EXPECT_EQ(first.created_job_ids, first.job_ids);
  auto second = service_->enqueue_company_search(saved->id);
  // The four cities still have queued jobs, so the same ids come back and created_job_ids stays
  // empty. That list is how a caller tells new jobs from reused ones.
  EXPECT_EQ(second.job_ids, first.job_ids);
  EXPECT_TRUE(second.created_job_ids.empty());
  EXPECT_EQ(job_count(), 4);

  // Once the first two are done, the next batch takes the following cities and keeps the running ones.
  storage::UnitOfWork other(database_->engine());
  // Changed through another unit of work, as a worker would do, so the next enqueue has to notice
  // statuses that uow_ did not write.
  other.get<models::SearchJob>(first.job_ids[0])->status = "completed";
  other.get<models::SearchJob>(first.job_ids[1])->status = "completed";
  other.get<models::SearchJob>(first.job_ids[2])->status = "running";
  other.commit();
  auto third = service_->enqueue_company_search(saved->id, 2);
  EXPECT_EQ(third.city_limit_mode, "manual");
  EXPECT_EQ(third.requested_city_limit, 2);
  EXPECT_EQ(third.effective_city_limit, 2);
  // Cities 1 and 2 are done, so 3 to 10 are pending and the limit of 2 takes 3 and 4. Both already
  // have a job, one running and one queued, so their ids are reused.
  EXPECT_EQ(third.cities, (std::vector<std::string>{"Ciudad 3", "Ciudad 4"}));
  EXPECT_EQ(third.job_ids, (std::vector<long long>{first.job_ids[2], first.job_ids[3]}));
}

TEST_P(CompanyExecutionTest, NoPendingCityChangesNothing) {
  auto saved = search({.cities = {"A"}});
  testing::store_company_job(*uow_, *saved, "A", "completed");
  // Set two days back so that any write that touches the row would show clearly, even if the time
  // is stored in whole seconds.
  saved->updated_at = storage::local_now() - std::chrono::hours(48);
  uow_->commit();
  // Read from the database rather than from saved, so both sides of the later comparison went
  // through the same storage.
  auto before = stored<models::CompanySearchConfig>(saved->id)->updated_at;
  auto result = service_->enqueue_company_search(saved->id, 3);
  EXPECT_EQ(result.jobs_created, 0);
  // Three cities were allowed but none is pending, so the effective limit drops to 0 while the
  // request is still reported as 3.
  EXPECT_EQ(result.effective_city_limit, 0);
  EXPECT_EQ(result.requested_city_limit, 3);
  EXPECT_TRUE(result.job_ids.empty());
  EXPECT_EQ(stored<models::CompanySearchConfig>(saved->id)->updated_at, before);
  EXPECT_EQ(job_count(), 1);
}

// One value for the limit on searches, and how many searches should run with it.
struct SearchLimitCase {
  const char* label;
  std::optional<int> search_limit;
  size_t runs;
};

class DueRuns : public ::testing::TestWithParam<SearchLimitCase> {};

TEST_P(DueRuns, SearchLimitKeepsTheFirstDueSearches) {
  testing::TestDatabase database(DbKind::sqlite);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  SearchJobService service(uow);
  // Three daily searches that have never run are due. The one added after them keeps the default
  // frequency and must not be picked, so no limit gives 3 results, not 4.
  for (const char* name : {"Una", "Dos", "Tres"}) testing::store_company_search(uow, {.nombre = name, .frecuencia = "daily"});
  testing::store_company_search(uow, {.nombre = "Manual"});
  auto results = service.run_due_company_searches(std::nullopt, GetParam().search_limit);
  EXPECT_EQ(results.size(), GetParam().runs) << GetParam().label;
  for (const auto& result : results) EXPECT_EQ(result.jobs_created, 1);
}

// Zero and negative limits still run one search: the limit is raised to 1 rather than read as
// "none" or "no limit".
INSTANTIATE_TEST_SUITE_P(Limits, DueRuns,
                         ::testing::Values(SearchLimitCase{"absent", std::nullopt, 3}, SearchLimitCase{"one", 1, 1},
                                           SearchLimitCase{"zero", 0, 1}, SearchLimitCase{"negative", -1, 1},
                                           SearchLimitCase{"two", 2, 2}));

TEST_P(CompanyExecutionTest, FinishedJobRecordsItsResultAndTheNextRun) {
  auto saved = search({.frecuencia = "daily"});
  saved->hora_programada = "09:00";
  uow_->commit();
  auto job = service_->create_job_from_company_search(*saved, "Rio Cuarto");
  // A failed job is used on purpose: it must still record its result and schedule the next run.
  job->status = "failed";
  job->error_message = "El directorio no respondio";
  job->total_raw = 3;
  job->progress_percent = 40;
  uow_->commit();
  part<services::jobs::CompanyHooks>()._sync_company_search_job_state(*job);
  auto after = stored<models::CompanySearchConfig>(saved->id);
  EXPECT_EQ(after->last_run_status, "failed");
  ASSERT_TRUE(after->last_finished_at);
  EXPECT_EQ(after->ultima_ejecucion_at, after->last_finished_at);
  // Computed from the stored finish time with the service's own rule. The check that it lies after
  // the finish is separate, since an error in that rule would affect both sides here.
  auto expected_next = SearchJobService::next_company_search_run(*after, *after->last_finished_at);
  EXPECT_EQ(after->proxima_ejecucion_at, expected_next);
  EXPECT_GT(*after->proxima_ejecucion_at, *after->last_finished_at);
  auto record = util::parse_json(after->last_result_json.value()).value();
  EXPECT_EQ(record["job_id"], job->id);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["city"], "Rio Cuarto");
  EXPECT_EQ(record["total_raw"], 3);
  EXPECT_EQ(record["progress_percent"], 40);
  EXPECT_EQ(record["error_message"], "El directorio no respondio");
  std::string finished = record["finished_at"];
  // Date, T and time to the second, as in "2024-05-06T09:00:00": 19 characters with the T at index
  // 10, so no fraction and no time zone.
  EXPECT_EQ(finished.size(), 19u);
  EXPECT_EQ(finished[10], 'T');
}

TEST_P(CompanyExecutionTest, DailyRunFollowsItsJob) {
  auto job = testing::store_job(*uow_);
  job->source_scope = "company_daily";
  job->company_id = "E1";
  job->status = "running";
  models::CompanyDailyRun run;
  run.empresa_id = "E1";
  run.run_date = "2024-05-06";
  run.city = "Rosario";
  run.job_id = job->id;
  auto held = uow_->add(run);
  uow_->commit();
  part<services::jobs::CompanyHooks>()._sync_company_daily_job_state(*job);
  // There is no commit between the hook and this check, so the hook's change has to be stored by
  // the time it returns.
  EXPECT_EQ(stored<models::CompanyDailyRun>(held->id)->status, "running");
  // With another scope the hook must leave the daily run alone: the job is completed now, but the
  // run still says "running".
  job->source_scope = "company_search";
  job->status = "completed";
  part<services::jobs::CompanyHooks>()._sync_company_daily_job_state(*job);
  EXPECT_EQ(stored<models::CompanyDailyRun>(held->id)->status, "running");
}

TEST_P(CompanyExecutionTest, LeadActionRowIsInsertedOnceAndRefreshedOnlyOnMysql) {
  auto saved = search();
  auto job = service_->create_job_from_company_search(*saved, "Rio Cuarto");
  auto operator_job = testing::store_job(*uow_);
  // Uses its own unit of work, so a row still waiting in uow_ is not counted.
  auto count = [&] {
    storage::UnitOfWork other(database_->engine());
    return storage::as_integer(other.scalar("SELECT COUNT(*) FROM glants_empresas_acciones").value()).value();
  };
  part<services::jobs::CompanyHooks>()._touch_company_lead_action(*job, 77);
  EXPECT_EQ(count(), 0);  // waits for the caller's commit
  uow_->commit();
  EXPECT_EQ(count(), 1);
  // Gives the row an old date and a state set by hand, so the next call shows whether it
  // overwrites either of them.
  uow_->execute("UPDATE glants_empresas_acciones SET updated_at = ?, estado = 'contactado'",
                {storage::parse_datetime("2020-01-01 00:00:00").value()});
  part<services::jobs::CompanyHooks>()._touch_company_lead_action(*job, 77);
  // A job that did not come from a company search, and a lead id of 0, must both be ignored;
  // otherwise the count below would exceed 1.
  part<services::jobs::CompanyHooks>()._touch_company_lead_action(*operator_job, 78);
  part<services::jobs::CompanyHooks>()._touch_company_lead_action(*job, 0);
  uow_->commit();
  EXPECT_EQ(count(), 1);
  storage::UnitOfWork other(database_->engine());
  auto rows = other.query("SELECT empresa_id, glant_id, estado, created_at, updated_at FROM glants_empresas_acciones");
  EXPECT_EQ(storage::as_text(rows[0][0]), "E1");
  EXPECT_EQ(storage::as_integer(rows[0][1]), 77);
  EXPECT_EQ(storage::as_text(rows[0][2]), "contactado");
  std::string updated = storage::as_text(rows[0][4]).value();
  // On MySQL the repeated call renews updated_at, while on SQLite it leaves the existing row
  // untouched. The hand-set state survives on both.
  if (GetParam() == DbKind::mysql) EXPECT_NE(updated, "2020-01-01 00:00:00");
  else EXPECT_EQ(updated, "2020-01-01 00:00:00");
}

TEST_P(CompanyExecutionTest, TwoEnqueuesAtOnceCreateOneJobPerCity) {
  // The lower cap of 20 results per keyword allows a larger automatic batch, so all six cities fit
  // into one start.
  auto saved = search({.cities = cities(6), .max_resultados_keyword = 20});  // automatic limit 6
  std::vector<CompanyEnqueueResult> results(4);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop moves on while the thread runs. Each thread writes
    // only to its own slot of vectors sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] {
      try {
        // Each start as its own request would: a unit of work (and engine) of its own.
        auto engine = database_->another_engine();
        storage::UnitOfWork uow(engine);
        SearchJobService service(uow);
        results[i] = service.enqueue_company_search(saved->id);
      } catch (const std::exception& error) {
        // An exception that left the thread function would end the whole process, so its text is
        // kept and checked after the join.
        errors[i] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(job_count(), 6);
  size_t created = 0;
  for (const auto& result : results) {
    EXPECT_EQ(result.job_ids, results[0].job_ids);
    created += result.created_job_ids.size();
  }
  // If two starts had each created the full batch the sum would be 12. The equal job_ids above
  // show that the other starts returned the same jobs.
  EXPECT_EQ(created, 6u);  // one start created the jobs, the others found them
}

// The database kind becomes part of the test name, so a failure shows which database it happened
// on.
INSTANTIATE_TEST_SUITE_P(Databases, CompanyExecutionTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
