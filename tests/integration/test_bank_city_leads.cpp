// The name-in-city look-up kept between results gives exactly what reading it
// again gives, whatever changes the bank meanwhile: one database (a SQLite
// file, a MariaDB database), changed step by step through the job's own
// connection, another connection of this process and another process (the
// sqlite3 or mariadb program). SQLite proves the kept rows by its connection's
// account of changes, MariaDB by the bank's versions (bank_versions.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "app/models/bank_keys.h"
#include "app/models/bank_versions.h"
#include "app/services/jobs/bank_city_leads.h"
#include "app/services/jobs/service.h"
#include "app/storage/inspection.h"
#include "tests/support/job_fixtures.h"
#include "app/services/jobs/lead_bank.h"
#include "app/services/jobs/lead_store.h"
#include "tests/support/test_db.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;

// What a step does to the result of the look-up.
enum class Expect {
  // Checked by counting loads: loads_ must read the same before and after the cache is asked, so a
  // needless second read fails the step even though the rows are equal.
  kept,     // the result stays and the kept rows serve it without reading again
  same,     // the result stays (read again or not)
  changed,  // the result changes
};

// Three jobs share one database: bank_job_ owns the bulk of the leads, other_job_ starts with a
// single lead that has no city, and job_ is the current job, whose own leads the look-up leaves
// out.
class BankCityLeadsTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    GLANTS_REQUIRE_DATABASE(database_);
    database_.create_schema();
    uow_ = std::make_unique<storage::UnitOfWork>(database_.engine());
    service_ = std::make_unique<SearchJobService>(*uow_, clock_);
    bank_job_ = testing::store_job(*uow_, "Banco")->id;
    other_job_ = testing::store_job(*uow_, "Otro job")->id;
    job_ = testing::store_job(*uow_, "Job actual")->id;
    // More than the 120 the look-up takes, with the city in several letter cases.
    const char* forms[] = {"Rosario", "ROSARIO", "rosario"};
    uow_->begin();
    // Created seconds run from 0 to 129, so the look-up first lists "negocio 129" down to "negocio
    // 10". The ten older ones wait outside the limit and come in when a listed lead goes.
    for (int i = 0; i < 130; ++i) insert_lead(*uow_, bank_job_, "negocio " + std::to_string(i), forms[i % 3], i);
    for (int i = 0; i < 5; ++i) insert_lead(*uow_, bank_job_, "negocio cordobes " + std::to_string(i), "Cordoba", i);
    // Second 3000 is later than the leads stored by the steps before the merge (at most 2001), so
    // this lead sorts first once the merge gives it a city.
    no_city_lead_ = insert_lead(*uow_, other_job_, "panaderia la espiga", std::nullopt, 3000);
    uow_->commit();
  }

  // Takes the unit of work as a parameter so that a step can write through a second connection.
  // The steps that call it without begin() count on the insert being seen at once by other
  // readers.
  static long long insert_lead(storage::UnitOfWork& uow, long long job_id, const std::string& name,
                               const std::optional<std::string>& city, int created_second,
                               const std::string& category = "gastronomia") {
    uow.execute(
        "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, category_group, "
        "matched_keywords_json, score, created_at, updated_at) VALUES (?, 'pending', 'pan', ?, ?, ?, ?, '[]', 10, ?, ?)",
        {job_id, name, name, city ? storage::Value(*city) : storage::Value(), category, created(created_second),
         created(created_second)});
    // The highest id is the new row's only while ids grow and nobody else inserts in between. Just
    // SetUp uses the result, for no_city_lead_.
    return storage::as_integer(*uow.scalar("SELECT max(id) FROM glants")).value_or(0);
  }
  // Seconds are an offset from one fixed base, so the order of leads does not depend on the real
  // clock. A negative offset such as -100 gives a lead older than all the seeded ones.
  static storage::Value created(int second) { return storage::DateTime{std::chrono::seconds{1700000000 + second}}; }

  bool mysql() const { return GetParam() == DbKind::mysql; }
  std::string city_equals() const { return models::bank_keys::city_equals(database_.engine()->dialect()); }

  // The look-up read the plain way.
  CityLeads read_lookup() {
    // This is the reference the kept rows are compared with, and also what the cache loads. Ties
    // in created_at are settled by id, so the cut at 120 is the same on each reading. A row whose
    // job_id is NULL is left out too, since NULL <> ? is not true in SQL.
    CityLeads leads;
    for (const auto& row : uow_->query(
             "SELECT id, normalized_name, category_group FROM glants WHERE " + city_equals() + " AND job_id <> ? "
             "ORDER BY created_at DESC, id DESC LIMIT 120",
             {std::string("rosario"), job_})) {
      leads.push_back({storage::as_integer(row[0]).value_or(0), storage::as_text(row[1]).value_or(""),
                       storage::as_text(row[2]).value_or(""), std::nullopt});
    }
    return leads;
  }

  // On MariaDB the bank's version is read first, as the service reads it.
  CityLeadsCache::Lookup lookup() {
    CityLeadsCache::Lookup lookup;
    // On SQLite the version stays as Lookup sets it by default, because there the connection's own
    // account of changes does the proving.
    if (mysql()) {
      lookup.version = storage::as_integer(
          *uow_->scalar("SELECT " + models::bank_versions::other_jobs_version(), {std::string("rosario"), job_}));
    }
    lookup.load = [this] {
      // Counted here and not in read_lookup(), so the test's direct readings, including those made
      // by listed(), do not disturb the count.
      ++loads_;
      return read_lookup();
    };
    // Answers for one lead whether it meets the look-up's city and job conditions. Place and limit
    // play no part: a Rosario lead of the bank job beyond the newest 120 still matches.
    lookup.matches = [this](long long id) {
      return !uow_->query("SELECT id FROM glants WHERE id = ? AND " + city_equals() + " AND job_id <> ?",
                          {id, std::string("rosario"), job_})
                  .empty();
    };
    return lookup;
  }

  // A listed lead, by its place in the look-up (0: the newest).
  long long listed(size_t place) { return read_lookup().at(place).id; }

  // The statement run by the engine's own command-line program, another process.
  void run_in_another_process(const std::string& sql) {
    // The SQL ends up between double quotes in a shell command, so it may hold single quotes, but
    // not double quotes, backticks or a dollar sign.
    std::string command;
    if (mysql()) {
      auto settings = database_.program_environment();
      command = "MYSQL_PWD='" + settings["DB_PASS"] + "' mariadb -h " + settings["DB_HOST"] + " -P " +
                settings["DB_PORT"] + " -u " + settings["DB_USER"] + " --default-character-set=utf8mb4 " + settings["DB_NAME"] +
                " -e \"" + sql + "\"";
    } else {
      std::string path = database_.url().substr(std::string("sqlite:///").size());
      // The timeout makes the program wait up to 30 seconds for a lock held by the test's
      // connections, where it would otherwise fail at once as busy.
      command = "sqlite3 -cmd '.timeout 30000' '" + path + "' \"" + sql + "\"";
    }
    // A failed assertion leaves only this helper: the step that called it goes on, and its
    // expectations are still checked.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Members are destroyed in reverse order, so the service goes first, then the unit of work it
  // was built on, and the database last.
  testing::TestDatabase database_{GetParam()};
  util::FakeClock clock_;
  std::unique_ptr<storage::UnitOfWork> uow_;
  // A part of the service (app/services/jobs/*.h) on the service's context.
  template <class Part>
  Part part() {
    // A new part is made at each call, so anything the service keeps from one call to the next has
    // to live in the context and not in the part.
    return Part(service_->context());
  }
  std::unique_ptr<SearchJobService> service_;
  long long bank_job_ = 0, other_job_ = 0, job_ = 0, no_city_lead_ = 0;
  int loads_ = 0;
};

// The comparison covers order as well as content, because the vectors are compared place by place.
// CityLead's fourth value is not compared.
std::vector<std::tuple<long long, std::string, std::string>> fields(const CityLeads& leads) {
  std::vector<std::tuple<long long, std::string, std::string>> out;
  for (const CityLead& lead : leads) out.emplace_back(lead.id, lead.normalized_name, lead.category_group);
  return out;
}

// Matches are compared as text because the two services load their leads through different units
// of work: the ids can be equal where the pointers are not.
std::string described(const std::optional<HistoricalMatch>& match) {
  if (!match) return "none";
  return std::to_string(match->lead->id) + " " + match->reason + " " + std::to_string(match->confidence) + " " +
         match->group_key;
}

// The steps build on each other: each starts from the database the one before left, and listed()
// finds its lead when the step runs. Moving or removing a step changes which leads the later ones
// touch.
TEST_P(BankCityLeadsTest, KeptLookupEqualsReadingAgainAfterEveryChange) {
  struct Step {
    const char* what;
    Expect expect;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"own leads stored in the city, newest of all", Expect::kept,
       [&] {
         // These leads are newer than the seeded ones and in the right city, so only the job
         // condition keeps them out. Each is committed by itself, as separate writes the kept rows
         // must outlive.
         for (int i = 0; i < 30; ++i) {
           models::Lead lead;
           lead.job_id = job_;
           lead.name = lead.normalized_name = "panaderia la espiga " + std::to_string(i);
           lead.city = i % 2 ? "Rosario" : "ROSARIO";
           lead.created_at = std::get<storage::DateTime>(created(1000 + i));
           uow_->add(std::move(lead));
           uow_->commit();
         }
       }},
      {"an own lead renamed and moved", Expect::kept,
       [&] {
         // Without an ORDER BY either city spelling may come back; any own lead serves, since none
         // is in the look-up.
         auto own = uow_->select<models::Lead>("WHERE job_id = ? LIMIT 1", {job_});
         own.at(0)->normalized_name = "panaderia la espiga";
         own.at(0)->city = "Cordoba";
         uow_->commit();
       }},
      {"another job stores a lead through the same connection", Expect::changed,
       [&] { insert_lead(*uow_, other_job_, "panaderia la espiga", "Rosario", 2000); }},
      {"another job stores a lead through another connection", Expect::changed,
       [&] {
         storage::UnitOfWork other(database_.engine());  // the first one holds its connection
         insert_lead(other, other_job_, "panaderia espiga", "rosario", 2001, "otro");
       }},
      {"another process renames a listed lead", Expect::changed,
       [&] {
         // The two leads just stored hold places 0 and 1 and "negocio 129" place 2, so place 5 is
         // "negocio 126".
         run_in_another_process("UPDATE glants SET normalized_name = 'la espiga' WHERE id = " +
                                std::to_string(listed(5)));
       }},
      // Equal for MariaDB's accent-folding collation, another name byte for byte.
      {"another process puts an accent in a listed lead's name", Expect::changed,
       [&] {
         // The lead without a city has the same name and job at this point, so the condition on
         // city is what limits the update to the listed one.
         run_in_another_process(
             "UPDATE glants SET normalized_name = 'panaderia la espigá' WHERE "
             "normalized_name = 'panaderia la espiga' AND city IS NOT NULL AND job_id = " +
             std::to_string(other_job_));
       }},
      {"a listed lead renamed through the unit of work", Expect::changed,
       [&] {
         uow_->get<models::Lead>(listed(7))->normalized_name = "panaderia la espigas";
         uow_->commit();
       }},
      {"a listed lead changes category", Expect::changed,
       [&] {
         uow_->get<models::Lead>(listed(8))->category_group = "comercio";
         uow_->commit();
       }},
      {"a listed lead moves to another city", Expect::changed,
       [&] {
         // The list shrinks by one and refills: "negocio 11", until now just past the limit, takes
         // the last place.
         uow_->get<models::Lead>(listed(0))->city = "Cordoba";
         uow_->commit();
       }},
      {"a listed lead deleted: the next one comes in", Expect::changed,
       [&] { uow_->execute("DELETE FROM glants WHERE id = ?", {listed(3)}); }},
      {"a lead without a city gets one by a merge", Expect::changed,
       [&] {
         auto lead = uow_->get<models::Lead>(no_city_lead_);
         part<services::jobs::LeadStore>()._merge_candidate_into_lead(
             *lead, testing::candidate("Panaderia La Espiga", "Rosario"), "pan");
         uow_->commit();
       }},
      {"a keyword merged into a listed lead", Expect::same,
       [&] {
         // The merge may write the row, but id, name and category stay equal, so reading again is
         // allowed and a different result is not.
         part<services::jobs::LeadStore>()._merge_candidate_keyword_into_lead(*uow_->get<models::Lead>(listed(2)),
                                                                              "pan");
         uow_->commit();
       }},
      {"a listed lead passes to the current job", Expect::changed,
       [&] {
         uow_->execute("UPDATE glants SET job_id = ? WHERE id = ?", {job_, listed(1)});
       }},
      {"an own lead passes to another job", Expect::changed,
       [&] {
         // The highest id of the current job belongs to the lead the step before passed to it,
         // which was stored after the 30 own ones. So that lead goes back to another job and
         // returns to the list.
         auto newest = uow_->scalar("SELECT max(id) FROM glants WHERE job_id = ?", {job_});
         uow_->execute("UPDATE glants SET job_id = ? WHERE id = ?", {other_job_, *newest});
       }},
      {"a lead of another job given a new id", Expect::changed,
       [&] { uow_->execute("UPDATE glants SET id = 900000, city = 'Cordoba' WHERE id = ?", {listed(4)}); }},
      {"another job's lead stored and rolled back", Expect::same,
       [&] {
         // At second 5000 the lead would have been the newest of all, so rows read inside the
         // transaction and kept after the rollback would show up as a difference.
         uow_->begin();
         insert_lead(*uow_, other_job_, "panaderia la espiga", "Rosario", 5000);
         uow_->rollback();
       }},
      {"another job's lead older than the newest 120", Expect::same,
       [&] { insert_lead(*uow_, other_job_, "panaderia la espiga", "Rosario", -100); }},
      {"another job's lead in another city", Expect::same,
       [&] { insert_lead(*uow_, other_job_, "panaderia la espiga", "Cordoba", 6000); }},
      {"the schema changes", Expect::same,
       [&] { uow_->execute("CREATE INDEX ix_glants_test_probe ON glants (source_keyword)"); }},
      {"another process deletes the newest lead of another job", Expect::changed,
       [&] { run_in_another_process("DELETE FROM glants WHERE id = " + std::to_string(listed(0))); }},
      {"every lead deleted at once", Expect::changed, [&] { uow_->execute("DELETE FROM glants"); }},
  };

  // This cache is asked directly with the test's own look-up, while the service keeps its rows
  // separately; the loop checks both after each step.
  CityLeadsCache cache;
  auto probe = testing::candidate("Panaderia La Espiga", " ROSARIO ");
  probe.category_group = "gastronomia";
  // The first call fills the empty cache. It must come before the steps, as the first of them
  // expects no load.
  ASSERT_EQ(fields(*cache.leads(*uow_, job_, "rosario", lookup())), fields(read_lookup()));
  ASSERT_EQ(read_lookup().size(), 120u);
  part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_);  // the service keeps its rows from here on
  CityLeads before = read_lookup();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Taken after the change, so that only the call to the cache below can raise the count.
    int loads_before = loads_;
    CityLeads expected = read_lookup();
    EXPECT_EQ(fields(*cache.leads(*uow_, job_, "rosario", lookup())), fields(expected));
    if (step.expect == Expect::kept) {
      EXPECT_EQ(loads_, loads_before);
    }
    if (step.expect == Expect::changed) {
      // Checks the step itself: a change that touched nothing would let a stale cache pass
      // unnoticed.
      EXPECT_NE(fields(expected), fields(before));
    } else {
      EXPECT_EQ(fields(expected), fields(before));
    }
    before = expected;

    // The service's kept look-up matches as a service that reads everything anew
    // (its unit of work forgetting the rows it holds, as the sweep's before every result).
    uow_->expunge_all();
    // Made anew in each round, so this service starts with nothing kept and its answer comes from
    // the database as it stands.
    storage::UnitOfWork fresh_uow(database_.engine());
    SearchJobService fresh(fresh_uow, clock_);
    EXPECT_EQ(described(part<services::jobs::LeadBank>()._find_historical_duplicate(probe, job_)),
              described(services::jobs::LeadBank(fresh.context())._find_historical_duplicate(probe, job_)));
  }
}

// A bank that kept its counters without city totals (its triggers under the
// former names) gets the totals' triggers and loses the former ones; from
// then on a job's version moves with the other jobs' leads of the city only,
// and as much as before with any number of jobs in it.
TEST(BankVersionsTest, FormerCountersGiveWayToCityTotals) {
  testing::TestDatabase database(DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  // Together with the trigger created next, this rebuilds the former state: the city totals'
  // triggers are gone and one with a former name is in place.
  for (const char* event : {"insert", "update", "delete"}) {
    uow.execute(std::string("DROP TRIGGER glants_bank_city_versions_") + event);
  }
  uow.execute(
      "CREATE TRIGGER glants_bank_versions_insert AFTER INSERT ON glants FOR EACH ROW INSERT INTO "
      "glants_bank_versions (city_key, job_id, version) VALUES (COALESCE(NEW.city_key, ''), COALESCE(NEW.job_id, 0), "
      "1) ON DUPLICATE KEY UPDATE version = version + 1");
  EXPECT_FALSE(models::bank_versions::kept(uow));
  models::bank_versions::ensure(uow);
  EXPECT_TRUE(models::bank_versions::kept(uow));
  std::vector<std::string> triggers = storage::trigger_names(uow, "glants");
  EXPECT_EQ(std::count(triggers.begin(), triggers.end(), "glants_bank_versions_insert"), 0);

  std::vector<long long> jobs;
  for (int i = 0; i < 12; ++i) jobs.push_back(testing::store_job(uow, "Job " + std::to_string(i))->id);
  // Gives the version of Rosario as seen by one job, counting the other jobs' leads. The optional
  // is compared whole, so two missing values would count as equal.
  auto version = [&](long long job) {
    return storage::as_integer(
        *uow.scalar("SELECT " + models::bank_versions::other_jobs_version(), {std::string("rosario"), job}));
  };
  auto add_lead = [&](long long job, const std::string& city) {
    uow.execute(
        "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, matched_keywords_json, "
        "score, created_at, updated_at) VALUES (?, 'pending', 'pan', 'Pan', 'pan', ?, '[]', 10, ?, ?)",
        {job, city, storage::utc_now(), storage::utc_now()});
  };
  // Each of the twelve jobs gets a lead in the city first, so the later changes act on counters
  // that already exist.
  for (long long job : jobs) add_lead(job, "Rosario");
  auto mine = version(jobs[0]), theirs = version(jobs[1]);
  add_lead(jobs[0], "ROSARIO");  // the job's own lead
  // The same insert is an own lead for jobs[0] and another job's lead for jobs[1], so one version
  // stays and the other moves. The capitals also show that letter case does not split the city.
  EXPECT_EQ(version(jobs[0]), mine);
  EXPECT_NE(version(jobs[1]), theirs);
  mine = version(jobs[0]);
  add_lead(jobs[5], "Cordoba");  // another city
  EXPECT_EQ(version(jobs[0]), mine);
  // The value in mine still holds from before the Cordoba lead, as that one did not move it. A
  // rename leaves the number of leads as it was, so the version must follow updates and not a
  // count of rows.
  uow.execute("UPDATE glants SET normalized_name = 'pan dulce' WHERE job_id = ?", {jobs[7]});
  EXPECT_NE(version(jobs[0]), mine);
  mine = version(jobs[0]);
  uow.execute("DELETE FROM glants WHERE job_id = ?", {jobs[11]});
  EXPECT_NE(version(jobs[0]), mine);
}

// Runs the fixture's test once for each database, with the database's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Databases, BankCityLeadsTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
