// Several processes of the real program on one MariaDB database, as a team
// shares the CRM's: a job that every process is handed runs once; searches
// that run at the same moment in three processes store each business once as
// new and lose no lead; the first jobs posted at once to a fresh database are
// all stored.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/storage/engine.h"
#include "app/storage/unit_of_work.h"
#include "app/storage/value.h"
#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/app_under_test.h"
#include "app/services/jobs/service.h"
#include "app/util/clock.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/job_fixtures.h"
#include "app/services/jobs/job_context.h"
#include "app/services/jobs/lead_store.h"
#include "tests/support/test_db.h"

namespace glants {
namespace {

using testing::AppUnderTest;
using testing::FakeDirectory;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::vector<std::string> kKeywords = {"panaderia", "confiteria", "rotiseria"};
constexpr int kPerKeyword = 24;

// A name of its own for business `number`: twelve letters that share little
// with any other's, so no two businesses are similar names in one city.
std::string business_name(size_t owner, int number) {
  unsigned long long state = 1000003ULL * (owner * 100 + static_cast<unsigned>(number) + 1);
  std::string letters;
  for (int i = 0; i < 12; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    letters.push_back(static_cast<char>('a' + (state >> 33) % 26));
  }
  letters[0] = static_cast<char>(letters[0] - 'a' + 'A');
  return "Comercio " + letters;
}

// Each keyword's listings: a third of them also listed under the previous
// keyword (the same business, name and phone), every fourth without a phone
// (it is known by its name in the city only).
std::set<std::string> serve_listings(FakeDirectory& directory) {
  std::set<std::string> businesses;
  for (size_t k = 0; k < kKeywords.size(); ++k) {
    std::vector<testing::FakeListing> listings;
    for (int i = 0; i < kPerKeyword; ++i) {
      // The first third repeats the previous keyword's last third.
      size_t owner = i < kPerKeyword / 3 && k > 0 ? k - 1 : k;
      int number = i < kPerKeyword / 3 && k > 0 ? i + kPerKeyword - kPerKeyword / 3 : i;
      std::string name = business_name(owner, number);
      char phone[32];
      std::snprintf(phone, sizeof phone, "0341 4%02zu-%04d", owner, number);
      listings.push_back({name, number % 4 == 3 ? std::string() : std::string(phone)});
      businesses.insert(name);
    }
    testing::FakeDirectoryAnswer answer;
    answer.body = FakeDirectory::results_page(listings);
    directory.serve("/b/" + kKeywords[k] + "/rosario", answer);
  }
  return businesses;
}

class SharedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = std::make_unique<testing::TestDatabase>(testing::DbKind::mysql);
    GLANTS_REQUIRE_DATABASE(*database_);
    database_->create_schema();
    businesses_ = serve_listings(directory_);
    for (auto* server : {&osm_.nominatim, &osm_.primary, &osm_.mirror}) server->set_mode(testing::FakeOsmMode::empty);
  }
  void TearDown() override {
    for (auto& app : apps_) app->stop();
  }

  // Starts `count` processes on the database, one after the other.
  void start_processes(int count) {
    auto environment = database_->program_environment();
    environment["GLANTS_PA_BASE_URL"] = directory_.base_url();
    environment["GLANTS_NOMINATIM_URL"] = osm_.nominatim.url();
    environment["GLANTS_OVERPASS_URLS"] = osm_.primary.url() + "," + osm_.mirror.url();
    for (int i = 0; i < count; ++i) {
      apps_.push_back(std::make_unique<AppUnderTest>(dir_.path() / ("app" + std::to_string(i)), environment));
      ASSERT_TRUE(apps_.back()->start(60)) << apps_.back()->output();
    }
  }

  // Runs `request(i)` for every process at the same moment.
  template <class Result>
  std::vector<Result> at_once(const std::function<Result(AppUnderTest&, size_t)>& request) {
    std::vector<Result> results(apps_.size());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < apps_.size(); ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(apps_.size())) std::this_thread::yield();
        results[i] = request(*apps_[i], i);
      });
    }
    for (auto& thread : threads) thread.join();
    return results;
  }

  long long count(const std::string& sql, const storage::Params& params = {}) {
    storage::UnitOfWork uow(database_->engine());
    return storage::as_integer(*uow.scalar(sql, params)).value_or(-1);
  }

  static Fields job_form(const std::string& name, const std::vector<std::string>& keywords) {
    std::string lines;
    for (const auto& keyword : keywords) lines += keyword + "\n";
    return {{"name", name}, {"city", "Rosario"}, {"keywords_raw", lines}, {"max_results_per_keyword", "60"},
            {"radius_meters", "10000"}, {"zone_mode", "city"}};
  }

  std::unique_ptr<testing::TestDatabase> database_;
  testing::TempDir dir_;
  FakeDirectory directory_;
  testing::FakeOsm osm_;
  std::set<std::string> businesses_;
  std::vector<std::unique_ptr<AppUnderTest>> apps_;
};

// Every process starts the same saved search at the same moment and hands its
// job to its workers: one job, run by one worker, stores each business once.
TEST_F(SharedDatabaseTest, SameSearchStartedInThreeProcessesRunsOnce) {
  std::shared_ptr<models::CompanySearchConfig> search;
  {
    storage::UnitOfWork uow(database_->engine());
    testing::SearchFields fields;
    fields.provincia = "Santa Fe";
    fields.cities = {"Rosario"};
    fields.keywords = kKeywords;
    fields.max_resultados_keyword = 60;
    search = testing::store_company_search(uow, fields);
  }
  start_processes(3);
  auto answers = at_once<int>([&](AppUnderTest& app, size_t) {
    return app.post_form("/scheduled/" + std::to_string(search->id) + "/run", {}).status;
  });
  for (int status : answers) EXPECT_EQ(status, 303);
  ASSERT_EQ(count("SELECT COUNT(*) FROM glants_jobs WHERE company_search_id = ?", {search->id}), 1);
  long long job_id = count("SELECT id FROM glants_jobs WHERE company_search_id = ?", {search->id});
  nlohmann::json job = apps_[0]->wait_for_job(job_id, AppUnderTest::finished, 120);
  ASSERT_EQ(job["status"], "completed") << job.dump(2);
  // Let a second runner, if any, show itself before counting.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  long long leads = count("SELECT COUNT(*) FROM glants WHERE job_id = ?", {job_id});
  EXPECT_EQ(leads, static_cast<long long>(businesses_.size()));
  EXPECT_EQ(job["total_processed"], leads);
  EXPECT_EQ(job["total_raw"], static_cast<int>(kKeywords.size()) * kPerKeyword);
  EXPECT_EQ(count("SELECT COUNT(*) FROM glants_empresas_acciones"), leads);
  // Every process's live data tells the same job.
  for (auto& app : apps_) {
    auto live = app->job(job_id);
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["total_processed"], leads);
  }
}

// Three processes run searches whose keywords overlap, at the same moment:
// each business becomes one new lead in one job and a historical duplicate of
// it in the others; no job loses a lead or fails on a lock.
TEST_F(SharedDatabaseTest, OverlappingSearchesInThreeProcessesStoreEachBusinessOnceAsNew) {
  start_processes(3);
  const std::vector<std::vector<std::string>> searches = {
      kKeywords, kKeywords, {kKeywords[2], kKeywords[1], kKeywords[0]}};
  auto job_ids = at_once<std::optional<long long>>([&](AppUnderTest& app, size_t i) {
    return app.create_job(job_form("Barrido compartido " + std::to_string(i + 1), searches[i]));
  });
  for (size_t i = 0; i < apps_.size(); ++i) {
    ASSERT_TRUE(job_ids[i]) << apps_[i]->app_log();
    nlohmann::json job = apps_[i]->wait_for_job(*job_ids[i], AppUnderTest::finished, 120);
    ASSERT_EQ(job["status"], "completed") << job.dump(2);
    long long leads = count("SELECT COUNT(*) FROM glants WHERE job_id = ?", {*job_ids[i]});
    EXPECT_EQ(leads, static_cast<long long>(businesses_.size())) << "job " << *job_ids[i];
    EXPECT_EQ(job["total_processed"], leads);
  }
  // Per business (its name), one lead stored as new; the others point at a lead of another job.
  storage::UnitOfWork uow(database_->engine());
  auto rows = uow.query(
      "SELECT name, SUM(duplicate_reason = 'initial_dedupe'), SUM(duplicate_scope = 'historical') FROM glants "
      "GROUP BY name");
  EXPECT_EQ(rows.size(), businesses_.size());
  for (const auto& row : rows) {
    EXPECT_EQ(storage::as_integer(row[1]).value_or(-1), 1) << storage::as_text(row[0]).value_or("");
    EXPECT_EQ(storage::as_integer(row[2]).value_or(-1), 2) << storage::as_text(row[0]).value_or("");
  }
}

// A fresh shared database: the first jobs posted to two processes at once
// both write the remembered job form; neither request fails.
TEST_F(SharedDatabaseTest, FirstJobsPostedAtOnceToTwoProcessesAreAllStored) {
  start_processes(2);
  std::vector<long long> created;
  for (int round = 0; round < 5; ++round) {
    {
      storage::UnitOfWork uow(database_->engine());
      uow.execute("DELETE FROM app_settings");
    }
    auto job_ids = at_once<std::optional<long long>>([&](AppUnderTest& app, size_t i) {
      return app.create_job(job_form("Primer barrido " + std::to_string(round) + "-" + std::to_string(i),
                                     {kKeywords[0]}));
    });
    for (size_t i = 0; i < job_ids.size(); ++i) {
      EXPECT_TRUE(job_ids[i]) << "round " << round << ", process " << i;
      if (job_ids[i]) created.push_back(*job_ids[i]);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM glants_jobs"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings"), 1);
  for (long long id : created) apps_[0]->wait_for_job(id, AppUnderTest::finished, 60);
}

// Leads "Lead 0", "Lead 1"... of the job; their ids.
std::vector<long long> store_leads(storage::UnitOfWork& uow, long long job_id, int count) {
  std::vector<long long> ids;
  for (int i = 0; i < count; ++i) {
    testing::LeadFields fields;
    fields.name = "Lead " + std::to_string(i);
    ids.push_back(testing::store_lead(uow, job_id, fields));
  }
  return ids;
}

// Two units of work lock the same leads in opposite orders: InnoDB rolls the
// lighter one (the save) back to break the deadlock, and the save is tried
// again as after a lost connection, storing every change.
TEST(SharedDatabaseLocks, DeadlockedSaveIsTriedAgainAndStoresEveryChange) {
  testing::TestDatabase database(testing::DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  storage::UnitOfWork saver(database.engine());
  auto job = testing::store_job(saver, "Bloqueos");
  std::vector<long long> ids = store_leads(saver, job->id, 40);
  util::FakeClock clock;
  services::jobs::SearchJobService service(saver, clock);
  auto first = saver.get<models::Lead>(ids[0]);
  auto second = saver.get<models::Lead>(ids[1]);
  first->notes = "del barrido";
  second->notes = "del barrido";

  // The other holds many rows, the second lead among them.
  storage::UnitOfWork other(database.another_engine());
  other.begin();
  other.execute("UPDATE glants SET notes = 'del otro' WHERE id <> ?", {ids[0]});
  std::exception_ptr failure;
  std::thread save([&] {
    try {
      services::jobs::JobPart(service.context())._commit_with_retry();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the save holds the first lead, waits for the second
  other.execute("UPDATE glants SET notes = 'del otro' WHERE id = ?", {ids[0]});  // the circle closes
  other.commit();
  save.join();
  ASSERT_FALSE(failure) << "the deadlocked save was not tried again";
  storage::UnitOfWork fresh(database.engine());
  EXPECT_EQ(fresh.get<models::Lead>(ids[0])->notes, "del barrido");
  EXPECT_EQ(fresh.get<models::Lead>(ids[1])->notes, "del barrido");
  EXPECT_EQ(fresh.get<models::Lead>(ids[2])->notes, "del otro");
}

// A result's lead and the job's counters are saved by one commit, and no id
// is handed out before it: when that commit is rolled back (here, as the
// victim of a deadlock) and tried again, the lead is stored under another id,
// and the job's keys and the company's action row name that id.
TEST(SharedDatabaseLocks, NewLeadOfARetriedSaveIsLinkedByTheIdItIsStoredUnder) {
  testing::TestDatabase database(testing::DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  storage::UnitOfWork saver(database.engine());
  store_leads(saver, testing::store_job(saver, "Banco")->id, 40);
  auto job = testing::store_job(saver, "Empresa");
  job->company_id = "12";
  saver.commit();
  long long newest_before = storage::as_integer(*saver.scalar("SELECT MAX(id) FROM glants")).value_or(0);
  util::FakeClock clock;
  services::jobs::SearchJobService service(saver, clock);

  // The other holds every lead (and the gap after them) and the action rows, then waits for the slots.
  storage::UnitOfWork other(database.another_engine());
  other.begin();
  other.execute("UPDATE glants SET notes = 'del otro'");
  other.query("SELECT id FROM glants_empresas_acciones WHERE empresa_id = '12' FOR UPDATE");
  services::jobs::JobKeyMap keys;
  auto candidate = testing::candidate("Local Nuevo", "Rosario");
  candidate.normalized_phone = "3415550101";
  std::exception_ptr failure;
  std::thread save([&] {
    try {
      auto staged = services::jobs::LeadStore(service.context())._stage_candidate(*job, candidate, "bar", keys);
      EXPECT_EQ(keys.at(staged.key), 0);  // no id before the commit
      job->total_raw += 1;
      services::jobs::JobPart(service.context())._commit_with_retry();
      services::jobs::LeadStore(service.context())._settle_stored_lead(staged, keys);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // The save's insert (its id taken) waits for the other's locks; then the circle closes.
  storage::UnitOfWork watcher(database.another_engine());
  for (int i = 0; i < 200; ++i) {
    auto waiting = watcher.scalar(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND COMMAND = 'Query' AND "
        "INFO LIKE 'INSERT INTO glants %' AND TIME_MS > 100");
    if (storage::as_integer(*waiting).value_or(0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  other.query("SELECT slot FROM glants_bank_locks ORDER BY slot FOR UPDATE");
  other.commit();
  save.join();
  ASSERT_FALSE(failure) << "the deadlocked save was not tried again";

  storage::UnitOfWork fresh(database.engine());
  auto stored = fresh.select<models::Lead>("WHERE name = 'Local Nuevo'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_GT(stored[0]->id, newest_before + 1) << "the first attempt's insert was not rolled back";
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->second, stored[0]->id);
  EXPECT_EQ(storage::as_integer(*fresh.scalar("SELECT glant_id FROM glants_empresas_acciones WHERE empresa_id = '12'")),
            stored[0]->id);
  EXPECT_EQ(fresh.get<models::SearchJob>(job->id)->total_raw, 1);
}

}  // namespace
}  // namespace glants
