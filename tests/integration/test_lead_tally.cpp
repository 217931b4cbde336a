// The leads index's counts, top lists and filter choices, and a job's figures,
// counts, filter choices and duplicate groups, on SQLite and MariaDB, read
// from the tallies that the database keeps: after every kind of write (stored
// results, reviews, a bulk approval, a merge, contact verdicts, moved cities,
// regrouped and renamed leads, deletes, a rolled-back write, another process's
// writes, an upgraded bank) they equal a recount of the leads themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "app/models/group_tally.h"
#include "app/models/lead_tally.h"
#include "app/models/models.h"
#include "app/services/jobs/lead_query.h"
#include "app/services/jobs/lead_store.h"
#include "app/services/jobs/service.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/service_fixture.h"

namespace glants::services::jobs {
namespace {

using testing::candidate;
using testing::DbKind;

// SQL NULL reads as 0. SUM over no rows gives NULL where COUNT gives 0, so a filter that matches
// no lead still yields comparable zeros.
long long number(const storage::Value& value) { return storage::as_integer(value).value_or(0); }

// Works on two jobs that share one lead table. The tests write through uow_, service_ or plain
// SQL, then call expect_exact, which asks service_ for its figures and sets them against SQL run
// on the same uow_.
class LeadTallyTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip in the base SetUp ends that function alone, so without this check the seeding below
    // would still run.
    if (IsSkipped()) return;
    job_ = testing::store_job(*uow_, "Barrido");
    other_job_ = testing::store_job(*uow_, "Otro barrido");
    // Cities that fold together on MySQL ("Córdoba", "CORDOBA") or only by case, an
    // empty and a missing city; groups, statuses and contacts of every kind.
    const char* cities[] = {"Rosario", "Córdoba", "CORDOBA", "córdoba", "", nullptr, "Funes"};
    const char* groups[] = {"gastronomia", "belleza", "", nullptr};
    // The cycles have different lengths so that values mix: cities repeat every 7 leads and groups
    // every 4, so the 28 pairs of city and group all come up within 40 candidates.
    for (int i = 0; i < 40; ++i) {
      LeadCandidate c = candidate("Negocio " + std::to_string(i), "Rosario");
      // A null entry must reset the field, because candidate() was given "Rosario". So i = 4 gets
      // an empty city and i = 5 none, two cases the lists treat differently.
      if (const char* city = cities[i % 7]) c.city = city; else c.city.reset();
      if (const char* group = groups[i % 4]) c.category_group = group; else c.category_group.reset();
      // Adding 1000 keeps the suffix at four digits and the phones distinct: i = 3 gives
      // 543415551003.
      if (i % 3 == 0) c.normalized_phone = "54341555" + std::to_string(1000 + i);
      if (i % 4 == 0) c.email = "hola" + std::to_string(i) + "@negocio.com.ar";
      // Every fifth candidate goes to the other job: 8 of the 40, against 32 for job_.
      store(i % 5 == 0 ? *other_job_ : *job_, c);
    }
    uow_->commit();
  }

  // Takes the LeadStore's own path instead of a bare INSERT. It does not commit, so the caller
  // must. The key map is new for each call and carries nothing over from earlier candidates.
  void store(models::SearchJob& job, const LeadCandidate& c) {
    JobKeyMap keys;
    part<services::jobs::LeadStore>()._store_candidate(job, c, c.source_keyword, keys);
  }

  // The order by id gives the positions used below a fixed meaning: all[3] is the lead with the
  // fourth lowest id. Positions shift once leads are deleted, so the list is loaded again for each
  // write.
  std::vector<std::shared_ptr<models::Lead>> leads() { return uow_->select<models::Lead>("ORDER BY id"); }

  // The recount: the leads' own rows under the filters, counted by the database.
  LeadMetrics recount(const LeadFilters& filters) {
    // The where text is appended directly after the table name, so it has to bring its own leading
    // space and keyword, or be empty.
    LeadCondition condition = lead_condition(filters, uow_->dialect());
    auto is = [&](const std::string& column, const char* word) { return exact_is(column, word, uow_->dialect()); };
    // A NULL phone or email makes the <> '' test unknown, which falls to ELSE 0. Missing and empty
    // values are therefore both left out of the with_phone and with_email sums.
    auto rows = uow_->query("SELECT COUNT(*), SUM(CASE WHEN " + is("review_status", "approved") +
                                " THEN 1 ELSE 0 END), SUM(CASE WHEN " + is("review_status", "pending") +
                                " THEN 1 ELSE 0 END), SUM(CASE WHEN " + is("review_status", "discarded") +
                                " THEN 1 ELSE 0 END), SUM(CASE WHEN normalized_phone <> '' THEN 1 ELSE 0 END), "
                                "SUM(CASE WHEN email <> '' THEN 1 ELSE 0 END), SUM(CASE WHEN " +
                                is("duplicate_scope", "historical") + " THEN 1 ELSE 0 END) FROM glants" +
                                condition.where,
                            condition.params);
    // An aggregate without GROUP BY returns one row even when no lead matches, so at(0) holds on
    // an empty selection.
    const auto& row = rows.at(0);
    // The values are matched by position, so the SELECT list above must keep the order of the
    // LeadMetrics members. Two swapped columns would still compile and give wrong figures.
    return {number(row[0]), number(row[1]), number(row[2]), number(row[3]),
            number(row[4]), number(row[5]), number(row[6])};
  }

  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : uow_->query(sql)) out.push_back(storage::as_text(row[0]).value_or(""));
    return out;
  }

  std::vector<std::pair<std::string, long long>> counts(const std::vector<NamedCount>& named) {
    std::vector<std::pair<std::string, long long>> out;
    for (const auto& item : named) out.emplace_back(item.name, item.count);
    return out;
  }
  // Expects the name in the first column and its count in the second. A NULL name would read as an
  // empty one, so the queries passed here exclude NULL and the two cannot be confused.
  std::vector<std::pair<std::string, long long>> counts(const std::string& sql) {
    std::vector<std::pair<std::string, long long>> out;
    for (const auto& row : uow_->query(sql)) out.emplace_back(storage::as_text(row[0]).value_or(""), number(row[1]));
    return out;
  }

  // Every figure of the index equals its recount, under each filter the tally serves.
  void expect_exact(const std::string& after) {
    // Stops here if the tallies are missing, since the comparisons below are about them. ASSERT
    // leaves this function alone; the calling test goes on.
    ASSERT_TRUE(models::lead_tally::present(*uow_));
    // A default LeadFilters stands for the only_new case below, so the filters meant to cover
    // older duplicates too start from none, which switches that off.
    LeadFilters none;
    none.only_new = false;
    LeadFilters only_new;
    LeadFilters approved = none;
    approved.review_status = "approved";
    LeadFilters in_cordoba = none;
    // Spaces around the name and another case than the stored spellings: the service must read the
    // filter text just as the recount does. The "BELL" fragment below does the same for groups.
    in_cordoba.city = " córdoba ";
    LeadFilters beauty = only_new;
    beauty.category_group = "BELL";
    LeadFilters verified = none;
    verified.verified_email = true;
    LeadFilters mobile = only_new;
    mobile.mobile_phone = true;
    int index = 0;
    for (const LeadFilters& filters : {none, only_new, approved, in_cordoba, beauty, verified, mobile}) {
      LeadMetrics got = service_->lead_metrics(filters), want = recount(filters);
      // The number is the position in the list above, counted from 0: a failure at filters #3 is
      // in_cordoba.
      SCOPED_TRACE(after + ", filters #" + std::to_string(index++));
      EXPECT_EQ(got.total, want.total);
      EXPECT_EQ(got.approved, want.approved);
      EXPECT_EQ(got.pending, want.pending);
      EXPECT_EQ(got.discarded, want.discarded);
      EXPECT_EQ(got.with_phone, want.with_phone);
      EXPECT_EQ(got.with_email, want.with_email);
      EXPECT_EQ(got.historical_duplicates, want.historical_duplicates);
    }
    SCOPED_TRACE(after);
    // The recount has no LIMIT, so the two sides can match only while there are at most 20
    // different cities. The test data stays below that. An empty city is listed here; a NULL one
    // is not.
    expect_same_groups(counts(service_->top_cities(20)),
                       counts("SELECT city, COUNT(*) FROM glants WHERE city IS NOT NULL GROUP BY city "
                              "ORDER BY COUNT(*) DESC, city ASC"));
    expect_same_groups(counts(service_->top_categories(20)),
                       counts("SELECT category_group, COUNT(*) FROM glants WHERE category_group IS NOT NULL "
                              "GROUP BY category_group ORDER BY COUNT(*) DESC, category_group ASC"));
    // Pairs each name with the count 0, so that plain lists can go through expect_same_groups too.
    // Names and order are then what is compared.
    auto as_groups = [](const std::vector<std::string>& values) {
      std::vector<std::pair<std::string, long long>> out;
      for (const auto& value : values) out.emplace_back(value, 0);
      return out;
    };
    // Unlike the top lists, the filter choices leave out the empty name as well as NULL.
    expect_same_groups(
        as_groups(service_->distinct_cities()),
        as_groups(texts("SELECT DISTINCT city FROM glants WHERE city IS NOT NULL AND city <> '' ORDER BY city")));
    expect_same_groups(as_groups(service_->distinct_categories()),
                       as_groups(texts("SELECT DISTINCT category_group FROM glants WHERE category_group IS NOT NULL "
                                       "AND category_group <> '' ORDER BY category_group")));
    // Both jobs are checked, so a lead that changes jobs must leave one job's figures and enter
    // the other's. Once the other job's leads are deleted, its figures must fall to zero.
    for (long long job_id : {job_->id, other_job_->id}) {
      SCOPED_TRACE("job " + std::to_string(job_id));
      expect_job_exact(job_id, as_groups);
    }
  }

  // A job's figures, list counts, filter choices and duplicate groups equal their recounts.
  template <typename AsGroups>
  void expect_job_exact(long long job_id, AsGroups as_groups) {
    // Begins with AND, so it can only follow a condition that is already there. The id is an
    // integer and is written straight into the SQL.
    const std::string of_job = " AND job_id = " + std::to_string(job_id);
    LiveMetrics got = service_->job_lead_counts(job_id);
    LeadFilters all_of_job;
    all_of_job.job_id = job_id;
    all_of_job.only_new = false;
    LeadMetrics want = recount(all_of_job);
    EXPECT_EQ(got.total, want.total);
    EXPECT_EQ(got.approved_count, want.approved);
    EXPECT_EQ(got.pending_count, want.pending);
    EXPECT_EQ(got.discarded_count, want.discarded);
    EXPECT_EQ(got.with_phone_count, want.with_phone);
    EXPECT_EQ(got.historical_count, want.historical_duplicates);
    auto is = [&](const std::string& column, const char* word) { return exact_is(column, word, uow_->dialect()); };
    // recount() has no figure for pending leads with a phone, so this one and its historical share
    // are counted by statements of their own.
    const std::string pending_with_phone = is("review_status", "pending") + " AND normalized_phone <> ''";
    auto scalar = [&](const std::string& condition) {
      // COUNT returns a row even when nothing matches, so there is a value to dereference.
      return number(*uow_->scalar("SELECT COUNT(*) FROM glants WHERE " + condition + of_job));
    };
    EXPECT_EQ(got.pending_with_phone_count, scalar(pending_with_phone));
    EXPECT_EQ(got.historical_pending_with_phone_count,
              scalar(pending_with_phone + " AND " + is("duplicate_scope", "historical")));
    LeadFilters only_new = all_of_job;
    only_new.only_new = true;
    LeadFilters pending = all_of_job;
    pending.review_status = "pending";
    LeadFilters in_cordoba = only_new;
    in_cordoba.city = "CÓRD";
    LeadFilters mobile = all_of_job;
    mobile.mobile_phone = true;
    // Only the totals are compared here, since count_leads returns a single number.
    for (const LeadFilters& filters : {all_of_job, only_new, pending, in_cordoba, mobile}) {
      EXPECT_EQ(service_->count_leads(filters), recount(filters).total);
    }
    expect_same_groups(as_groups(service_->distinct_cities(job_id)),
                       as_groups(texts("SELECT DISTINCT city FROM glants WHERE city IS NOT NULL AND city <> ''" +
                                       of_job + " ORDER BY city")));
    expect_same_groups(as_groups(service_->distinct_categories(job_id)),
                       as_groups(texts("SELECT DISTINCT category_group FROM glants WHERE category_group IS NOT NULL "
                                       "AND category_group <> ''" + of_job + " ORDER BY category_group")));
    // The groups byte for byte, largest first, then by their greatest name.
    std::vector<std::tuple<std::string, long long, std::string>> groups, regrouped;
    for (const auto& group : service_->duplicate_groups(job_id)) {
      groups.emplace_back(group.duplicate_group_key, group.lead_count, group.sample_name);
    }
    // Grouping by exact_key keeps keys apart that differ only in case, which a MySQL collation
    // would join. MIN then just names the one key of the group. HAVING drops keys held by a single
    // lead, and the last sort term settles ties on count and name, so both lists have one fixed
    // order.
    for (const auto& row : uow_->query(
             "SELECT MIN(duplicate_group_key), COUNT(*), MAX(name) FROM glants WHERE duplicate_group_key IS NOT NULL" +
             of_job + " GROUP BY " + exact_key("duplicate_group_key", uow_->dialect()) +
             " HAVING COUNT(*) > 1 ORDER BY COUNT(*) DESC, MAX(name) ASC, MIN(duplicate_group_key) ASC")) {
      regrouped.emplace_back(storage::as_text(row[0]).value_or(""), number(row[1]),
                             storage::as_text(row[2]).value_or(""));
    }
    EXPECT_EQ(groups, regrouped);
  }

  // The same groups with the same counts. MySQL's collation folds spellings
  // ("Córdoba", "CORDOBA") into one group and names it by any of them, there as here.
  void expect_same_groups(const std::vector<std::pair<std::string, long long>>& got,
                          const std::vector<std::pair<std::string, long long>>& want) {
    if (uow_->dialect() == storage::Dialect::sqlite) {
      EXPECT_EQ(got, want);
      return;
    }
    // The loop reads want at got's positions, so unequal lengths have to stop the check first.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].second, want[i].second) << want[i].first;
      // The database itself decides whether two spellings are one name: "CORDOBA" against
      // "Córdoba" gives 1, "Funes" against "Rosario" gives 0.
      auto same = uow_->query("SELECT CASE WHEN ? = ? COLLATE utf8mb4_general_ci THEN 1 ELSE 0 END",
                              {got[i].first, want[i].first});
      EXPECT_EQ(number(same.at(0).at(0)), 1) << got[i].first << " / " << want[i].first;
    }
  }

  std::shared_ptr<models::SearchJob> job_, other_job_;
};

TEST_P(LeadTallyTest, CountsEqualARecountAfterEveryKindOfWrite) {
  struct Write {
    const char* name;
    std::function<void()> run;
  };
  // The writes build on each other and run in this order. The ones that pick leads by position, up
  // to all[16], come before the delete, which empties the other job.
  const std::vector<Write> writes = {
      {"stored results",
       [&] {
         // Even numbers go to "CORDOBA", which the seeds hold, and odd ones to "Villa María",
         // which they do not. So known names must grow and new ones must appear, as must the group
         // "salud".
         for (int i = 0; i < 6; ++i) {
           LeadCandidate c = candidate("Nuevo " + std::to_string(i), i % 2 ? "Villa María" : "CORDOBA");
           c.category_group = "salud";
           c.email = "nuevo" + std::to_string(i) + "@x.com";
           store(*job_, c);
         }
         uow_->commit();
       }},
      {"a review", [&] { service_->update_review_status(*leads().at(3), "approved", std::nullopt); }},
      {"a bulk approval",
       [&] {
         // No job_id is set, so the approval is not confined to one job.
         LeadFilters filters;
         filters.only_new = false;
         service_->approve_filtered_with_phone(filters);
       }},
      {"a merge",
       [&] {
         auto all = leads();
         // The three leads are put into one job under one key, so that the merge below has a real
         // group to work on, with all[1] as its primary.
         for (size_t i : {1, 2, 8}) {
           all[i]->job_id = job_->id;
           all[i]->duplicate_group_key = "phone:grupo";
         }
         uow_->commit();
         service_->merge_group_into_primary(all[1]->id);
       }},
      {"contact verdicts and historical marks",
       [&] {
         auto all = leads();
         all[0]->email_status = "valido";
         all[4]->email_status = "valido";
         all[6]->phone_type = "movil";
         all[6]->phone_valid = 1;
         all[9]->phone_type = "movil";
         all[9]->phone_valid = 1;
         all[10]->duplicate_scope = "historical";
         // Differs from the mark above in case alone. A plain comparison under a case-insensitive
         // collation would count both, so the tally must apply the same exact test as the recount.
         all[11]->duplicate_scope = "HISTORICAL";
         // One contact becomes an empty string and the next one NULL: both forms must stop
         // counting as a contact.
         all[12]->email = "";
         all[15]->normalized_phone.reset();
         uow_->commit();
       }},
      {"regrouped and renamed leads",
       [&] {
         // Keys that differ in case alone are two groups; a lead moved to the other job takes its key along.
         auto all = leads();
         for (size_t i : {3, 4, 6}) all[i]->duplicate_group_key = "web:pizza.com.ar";
         for (size_t i : {7, 9}) all[i]->duplicate_group_key = "WEB:PIZZA.COM.AR";
         all[11]->duplicate_group_key = "web:pizza.com.ar";
         all[11]->job_id = other_job_->id;
         all[16]->duplicate_group_key = "web:pizza.com.ar";
         all[16]->job_id = other_job_->id;
         uow_->commit();
         // The first commit forms the groups, the second changes them. This name sorts last, so it
         // must become its group's sample name; "Aaa primero" sorts first, so that group's sample
         // must come from another lead. The lead that loses its key makes its group one smaller.
         all[4]->name = "Zzz último nombre";
         all[6]->duplicate_group_key.reset();
         all[9]->name = "Aaa primero";
         uow_->commit();
       }},
      {"moved cities and groups",
       [&] {
         auto all = leads();
         all[2]->city = "córdoba";
         all[3]->city.reset();
         all[5]->city = "";
         // Differs from "belleza" only in case: a group of its own on SQLite, part of the same one
         // under MySQL's folding. "Rosario " with its trailing space does the same for cities.
         all[7]->category_group = "Belleza";
         all[13]->category_group.reset();
         all[14]->city = "Rosario ";
         uow_->commit();
       }},
      {"deleted leads",
       [&] { uow_->execute("DELETE FROM glants WHERE job_id = ? OR id = ?", {other_job_->id, leads().at(0)->id}); }},
      {"a rolled-back write",
       [&] {
         // The tallies must roll back together with the leads. If a trigger's change outlived the
         // rollback, the city "Nunca" or the discarded counts would show up in the next check.
         uow_->begin();
         uow_->execute("UPDATE glants SET city = 'Nunca', review_status = 'discarded'");
         uow_->execute("DELETE FROM glants WHERE id % 2 = 1");
         uow_->rollback();
       }},
      {"another process's writes",
       [&] {
         // A separate engine on the same database, so nothing kept in uow_ or service_ learns of
         // these writes. The INSERT copies the leads with even ids but names no phone, email or
         // group column.
         storage::UnitOfWork other(database_->another_engine());
         other.execute("UPDATE glants SET review_status = 'discarded', city = 'Funes' WHERE id % 3 = 0");
         other.execute("INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, "
                       "matched_keywords_json, score, created_at, updated_at) SELECT job_id, review_status, "
                       "source_keyword, name, normalized_name, 'CÓRDOBA', matched_keywords_json, score, created_at, "
                       "updated_at FROM glants WHERE id % 2 = 0");
       }},
  };
  expect_exact("the stored bank");
  for (const Write& write : writes) {
    write.run();
    // Drops the loaded leads, so that the next step works from the rows as they now stand,
    // including those changed by plain SQL.
    uow_->expunge_all();
    expect_exact(std::string("after ") + write.name);
  }
}

TEST_P(LeadTallyTest, AnUpgradedBankIsCountedOnceAndKeptFromThenOn) {
  // A bank of an earlier version: the leads are there, the tally is not.
  for (const char* trigger : {"glants_tally_insert", "glants_tally_update", "glants_tally_delete",
                              "glants_job_tally_insert", "glants_job_tally_update", "glants_job_tally_delete",
                              "glants_groups_insert", "glants_groups_update", "glants_groups_delete"}) {
    // The triggers go before the tables they fill. A trigger left behind would make the writes to
    // the leads below fail on a missing table.
    uow_->execute(std::string("DROP TRIGGER IF EXISTS ") + trigger);
  }
  for (const char* table : {models::lead_tally::kTable, models::lead_tally::kJobTable, models::group_tally::kTable}) {
    uow_->execute(std::string("DROP TABLE ") + table);
  }
  // Groups of the earlier version, counted by the upgrade.
  uow_->execute("UPDATE glants SET duplicate_group_key = 'phone:antes' WHERE id % 3 = 0");
  // Stored while there is neither trigger nor tally, so only the count made by ensure() can bring
  // this lead into the figures.
  store(*job_, candidate("Sin contar", "Funes"));
  uow_->commit();
  models::lead_tally::ensure(*uow_);
  expect_exact("the upgrade");
  models::lead_tally::ensure(*uow_);  // a second start changes nothing
  // This lead arrives after the count, so the triggers that ensure() put back must add it. The
  // check that follows would also show a second ensure() that had counted the earlier leads twice.
  store(*job_, candidate("Contado", "Funes"));
  uow_->commit();
  expect_exact("a result after the upgrade");
}

// Runs each test above once per database and adds the database's name to the test's name.
INSTANTIATE_TEST_SUITE_P(Databases, LeadTallyTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
