// The lead queries and the review operations, on SQLite and MariaDB: the list
// filters, groups, distinct values, counts, the review changes, the bulk
// approvals and the job totals they keep in step.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/services/jobs/service.h"
#include "tests/support/service_fixture.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/lead_review.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;

// Builds lead filters one condition at a time.
struct Filters {
  // Starts with no condition set, so `Filters()` alone selects every lead.
  LeadFilters value;
  // Like the other setters, returns the object itself so that calls chain, as in
  // `Filters().job(job_).search("351")`.
  Filters& job(long long id) { value.job_id = id; return *this; }
  Filters& status(std::string text) { value.review_status = std::move(text); return *this; }
  Filters& city(std::string text) { value.city = std::move(text); return *this; }
  Filters& category(std::string text) { value.category_group = std::move(text); return *this; }
  Filters& search(std::string text) { value.search = std::move(text); return *this; }
  Filters& only_new() { value.only_new = true; return *this; }
  Filters& verified_email() { value.verified_email = true; return *this; }
  Filters& mobile() { value.mobile_phone = true; return *this; }
  // Lets a finished chain be passed straight to the service methods that take `LeadFilters`. It
  // hands over a copy, so a stored `Filters` can be used again.
  operator LeadFilters() const { return value; }
};

// Each test stores leads in two jobs through `add_lead`, calls the service, and checks either the
// returned lists or the rows as a separate unit of work reads them. Many expected lists rely on
// the creation times that `add_lead` hands out.
class LeadReviewTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A skip in the base SetUp returns only from there; without this check the jobs below would be
    // stored although the test is being skipped.
    if (IsSkipped()) return;
    job_ = testing::store_job(*uow_, "Bares", "Rosario")->id;
    other_job_ = testing::store_job(*uow_, "Otros bares", "Cordoba")->id;
  }

  // Stores a lead of `job_id`; each lead is one second newer than the previous one.
  long long add_lead(long long job_id, const std::string& name,
                     const std::function<void(models::Lead&)>& change = [](models::Lead&) {}) {
    // These are only defaults: `change` runs after them and may override any field, the creation
    // time included.
    models::Lead lead;
    lead.job_id = job_id;
    lead.name = name;
    lead.normalized_name = name;
    lead.source_keyword = "bar";
    // The counter is raised before use, so the first lead gets 1'700'000'001. No two leads of a
    // test share a second unless `change` makes them.
    lead.created_at = storage::DateTime(std::chrono::seconds(1'700'000'000 + ++stamp_));
    change(lead);
    auto held = uow_->add(lead);
    // Every lead is committed at once, so other units of work can read it and its id is known on
    // return.
    uow_->commit();
    return held->id;
  }

  // Keeps the order of the leads, so comparing the result checks the sorting as well as the
  // selection.
  std::vector<std::string> names(const std::vector<std::shared_ptr<models::Lead>>& leads) {
    std::vector<std::string> out;
    for (const auto& lead : leads) out.push_back(lead->name);
    return out;
  }

  // The stored row, read by another unit of work.
  models::Lead stored(long long lead_id) {
    // The row must exist, since the result is dereferenced unchecked. It is returned by value
    // because the unit of work that loaded it ends with this function.
    storage::UnitOfWork other(database_->engine());
    return *other.get<models::Lead>(lead_id);
  }
  models::SearchJob stored_job(long long job_id) {
    storage::UnitOfWork other(database_->engine());
    return *other.get<models::SearchJob>(job_id);
  }

  long long job_ = 0;
  long long other_job_ = 0;
  // Shared by both jobs, so the order in which a test adds leads is their order in time across
  // jobs too.
  int stamp_ = 0;
};

TEST_P(LeadReviewTest, ListFiltersSelectTheMatchingLeadsNewestFirst) {
  // The text 351 is planted in a different field of four leads: the phone here, then a domain, a
  // name and an e-mail address.
  add_lead(job_, "Bar Cordobes", [](auto& l) { l.city = "Cordoba"; l.phone = "+54 351 400 1000"; });
  add_lead(job_, "Pizzeria Norte", [](auto& l) { l.city = "CORDOBA"; l.website_domain = "norte351.com.ar"; });
  add_lead(other_job_, "Cafe Viejo", [](auto& l) { l.city = "Rosario"; l.duplicate_scope = "historical"; });
  add_lead(other_job_, "Taller 351", [](auto& l) { l.review_status = "approved"; l.category_group = "automotor"; });
  add_lead(job_, "Sin ciudad", [](auto& l) { l.email = "hola351@correo.com"; l.category_group = "gastronomia"; });
  // The upper-case status must not match the filter "approved", which compares exactly, while the
  // city filter ignores case.
  add_lead(job_, "Rosarina", [](auto& l) { l.city = "Rosario"; l.review_status = "APPROVED"; });

  // `label` is printed on failure. `expected` is newest first, which is the reverse of the order
  // of the calls above.
  struct Case {
    const char* label;
    Filters filters;
    std::vector<std::string> expected;
  } cases[] = {
      {"no filter", Filters(), {"Rosarina", "Sin ciudad", "Taller 351", "Cafe Viejo", "Pizzeria Norte", "Bar Cordobes"}},
      {"only new hides historical duplicates",
       Filters().only_new(),
       {"Rosarina", "Sin ciudad", "Taller 351", "Pizzeria Norte", "Bar Cordobes"}},
      {"job", Filters().job(other_job_), {"Taller 351", "Cafe Viejo"}},
      {"job id zero is no condition",
       Filters().job(0),
       {"Rosarina", "Sin ciudad", "Taller 351", "Cafe Viejo", "Pizzeria Norte", "Bar Cordobes"}},
      {"city contains without case", Filters().city("  cord "), {"Pizzeria Norte", "Bar Cordobes"}},
      {"city of only new leads", Filters().city("rosario").only_new(), {"Rosarina"}},
      {"status equals exactly", Filters().status("approved"), {"Taller 351"}},
      {"category contains", Filters().category("GASTRO"), {"Sin ciudad"}},
      {"search in phone, name, domain and e-mail",
       Filters().search("351"),
       {"Sin ciudad", "Taller 351", "Pizzeria Norte", "Bar Cordobes"}},
      {"a lone percent matches every name",
       Filters().search("%"),
       {"Rosarina", "Sin ciudad", "Taller 351", "Cafe Viejo", "Pizzeria Norte", "Bar Cordobes"}},
      {"underscore is a wildcard", Filters().search("taller_3"), {"Taller 351"}},
      {"filters combine", Filters().job(job_).search("351"),
       {"Sin ciudad", "Pizzeria Norte", "Bar Cordobes"}},
      {"empty texts are no condition",
       Filters().status("").city("").category("").search(""),
       {"Rosarina", "Sin ciudad", "Taller 351", "Cafe Viejo", "Pizzeria Norte", "Bar Cordobes"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(service_->list_leads(c.filters)), c.expected) << c.label;
  }
}

TEST_P(LeadReviewTest, ContactFiltersKeepVerifiedAddressesAndValidMobiles) {
  // The first five leads each vary the address or its status. Only a non-empty address with
  // exactly "valido" counts as verified, so "sin_mx", a missing status, "VALIDO" and an empty
  // address all drop out.
  add_lead(job_, "Verificado", [](auto& l) { l.email = "a@a.com.ar"; l.email_status = "valido"; });
  add_lead(job_, "Sin correo", [](auto& l) { l.email = "b@b.com.ar"; l.email_status = "sin_mx"; });
  add_lead(job_, "Sin verificar", [](auto& l) { l.email = "c@c.com.ar"; });
  add_lead(job_, "Mayusculas", [](auto& l) { l.email = "d@d.com.ar"; l.email_status = "VALIDO"; });
  add_lead(job_, "Estado sin email", [](auto& l) { l.email = ""; l.email_status = "valido"; });
  // The only lead that meets both conditions: a verified address and a valid phone of type
  // "movil".
  add_lead(job_, "Celular", [](auto& l) {
    l.normalized_phone = "3415551234";
    l.phone_type = "movil";
    l.phone_valid = 1;
    l.email = "e@e.com.ar";
    l.email_status = "valido";
  });
  // From here each lead misses one part of the mobile condition: this one is not valid, the next
  // is a landline, and the last has a number but neither type nor validity.
  add_lead(job_, "Celular invalido", [](auto& l) { l.normalized_phone = "3415551235"; l.phone_type = "movil"; l.phone_valid = 0; });
  add_lead(job_, "Fijo", [](auto& l) { l.normalized_phone = "3414445566"; l.phone_type = "fijo"; l.phone_valid = 1; });
  add_lead(job_, "Telefono anterior", [](auto& l) { l.normalized_phone = "3414445567"; });

  EXPECT_EQ(names(service_->list_leads(Filters().verified_email())), (std::vector<std::string>{"Celular", "Verificado"}));
  EXPECT_EQ(names(service_->list_leads(Filters().mobile())), (std::vector<std::string>{"Celular"}));
  EXPECT_EQ(names(service_->list_leads(Filters().verified_email().mobile())), (std::vector<std::string>{"Celular"}));
  // The metrics apply the contact filter as the list does: "Verificado" and "Celular".
  EXPECT_EQ(service_->lead_metrics(Filters().verified_email()).total, 2);
  EXPECT_EQ(service_->list_leads(Filters()).size(), 9u);
}

TEST_P(LeadReviewTest, MetricsCountTheFilteredLeadsOfEveryJob) {
  add_lead(job_, "A", [](auto& l) { l.city = "Rosario"; l.normalized_phone = "5493414000000"; l.email = "a@x.com"; });
  // An empty phone here, and an empty e-mail on the next lead, must not count as contact data;
  // only lead A has both.
  add_lead(job_, "B", [](auto& l) { l.city = "Rosario"; l.review_status = "approved"; l.normalized_phone = ""; });
  add_lead(other_job_, "C", [](auto& l) {
    l.city = "Rosario";
    l.review_status = "discarded";
    l.duplicate_scope = "historical";
    l.email = "";
  });
  add_lead(other_job_, "D", [](auto& l) { l.city = "Cordoba"; l.review_status = "merged"; });

  // A, B and C are in Rosario. C belongs to the other job, so a total of 3 shows that the job
  // condition has no effect here.
  LeadMetrics all = service_->lead_metrics(Filters().job(job_).city("rosario"));  // job ignored
  EXPECT_EQ(all.total, 3);
  EXPECT_EQ(all.approved, 1);
  EXPECT_EQ(all.pending, 1);
  EXPECT_EQ(all.discarded, 1);
  EXPECT_EQ(all.with_phone, 1);
  EXPECT_EQ(all.with_email, 1);
  EXPECT_EQ(all.historical_duplicates, 1);

  // Drops C, the historical duplicate, which leaves A and B.
  LeadMetrics only_new = service_->lead_metrics(Filters().city("rosario").only_new());
  EXPECT_EQ(only_new.total, 2);
  EXPECT_EQ(only_new.historical_duplicates, 0);
  // No match gives zero, not an error.
  EXPECT_EQ(service_->lead_metrics(Filters().search("zzz")).total, 0);
}

TEST_P(LeadReviewTest, EveryCountComparesStatusesAndScopesAsTheListsDo) {
  // Spellings another program may have stored: only the exact words count, on every database.
  for (const char* status : {"pending", "Pending", "PENDING", "approved", "APPROVED", "discarded", "Discarded"}) {
    // The status doubles as the name. Capturing by reference is fine because `add_lead` runs the
    // change before it returns.
    add_lead(job_, status, [&](auto& l) { l.review_status = status; });
  }
  add_lead(job_, "historico", [](auto& l) { l.duplicate_scope = "historical"; });
  // Differs from the lead above only in its capital letter, so it is not a historical duplicate
  // and still counts as new.
  add_lead(job_, "Historico", [](auto& l) { l.duplicate_scope = "Historical"; });
  // The list's own size is the reference that the three counts are held against.
  auto listed = [&](const char* status) { return static_cast<long long>(service_->list_leads(Filters().job(job_).status(status)).size()); };
  LiveMetrics live = service_->job_live_metrics(job_);
  // This count and the next cover all jobs. They can be compared with a list of one job only
  // because every lead of this test is in `job_`.
  HomeCounts home = service_->home_counts();
  LeadMetrics index = service_->lead_metrics(Filters());
  struct Case {
    const char* status;
    long long live_count, home_count, index_count;
  } cases[] = {{"pending", live.pending_count, home.pending, index.pending},
               {"approved", live.approved_count, home.approved, index.approved},
               {"discarded", live.discarded_count, home.discarded, index.discarded}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.live_count, listed(c.status)) << c.status;
    EXPECT_EQ(c.home_count, listed(c.status)) << c.status;
    EXPECT_EQ(c.index_count, listed(c.status)) << c.status;
  }
  // Fixes the number itself, so the comparisons above cannot pass by all being wrong together: the
  // exact "pending" lead plus the two scope leads.
  EXPECT_EQ(listed("pending"), 3) << "the two scope leads are pending too";
  long long shown_as_new = static_cast<long long>(service_->list_leads(Filters().job(job_).only_new()).size());
  EXPECT_EQ(live.historical_count, 1);
  EXPECT_EQ(live.new_count, shown_as_new);
  EXPECT_EQ(index.historical_duplicates, 1);
}

TEST_P(LeadReviewTest, DuplicateGroupsHoldMoreThanOneLeadMostLeadsFirst) {
  for (const char* name : {"Bar Uno", "Bar Zeta", "Bar Medio"}) add_lead(job_, name, [](auto& l) { l.duplicate_group_key = "k1"; });
  for (const char* name : {"Cafe", "Cafe Sur"}) add_lead(job_, name, [](auto& l) { l.duplicate_group_key = "k2"; });
  for (const char* name : {"Alfa", "Alfa Bis"}) add_lead(job_, name, [](auto& l) { l.duplicate_group_key = "k0"; });
  // One k3 lead in each job: grouping across jobs would make a pair of them and return a fourth
  // group.
  add_lead(job_, "Solo", [](auto& l) { l.duplicate_group_key = "k3"; });
  add_lead(job_, "Sin clave");
  add_lead(other_job_, "Otro job", [](auto& l) { l.duplicate_group_key = "k3"; });

  auto groups = service_->duplicate_groups(job_);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].duplicate_group_key, "k1");
  EXPECT_EQ(groups[0].lead_count, 3);
  // The sample is the greatest name of the group, not the first or last stored: "Bar Zeta" was
  // added between the other two.
  EXPECT_EQ(groups[0].sample_name, "Bar Zeta");
  // Two groups of two: the greatest names "Alfa Bis" and "Cafe Sur" order them.
  EXPECT_EQ(groups[1].duplicate_group_key, "k0");
  EXPECT_EQ(groups[2].duplicate_group_key, "k2");
  EXPECT_EQ(groups[2].sample_name, "Cafe Sur");
}

TEST_P(LeadReviewTest, GroupAndRecentLeadsKeepTheirOrders) {
  // Shares its score of 10 with "Empate", so their order is settled by age: this one was stored
  // first and comes first.
  long long low = add_lead(job_, "Bajo", [](auto& l) { l.duplicate_group_key = "phone:1"; l.score = 10; });
  long long high = add_lead(job_, "Alto", [](auto& l) { l.duplicate_group_key = "phone:1"; l.score = 80; });
  long long tie = add_lead(job_, "Empate", [](auto& l) { l.duplicate_group_key = "phone:1"; l.score = 10; });
  // Has the highest score but belongs to the other job, so it must not head the group.
  add_lead(other_job_, "Ajeno", [](auto& l) { l.duplicate_group_key = "phone:1"; l.score = 99; });
  // The key is compared with case, so this lead stays out of the group although it is the newest
  // of the job.
  add_lead(job_, "Otra clave", [](auto& l) { l.duplicate_group_key = "PHONE:1"; });

  std::vector<long long> ids;
  for (const auto& lead : service_->group_leads("phone:1", job_)) ids.push_back(lead->id);
  EXPECT_EQ(ids, (std::vector<long long>{high, low, tie}));

  // Recent leads ignore the key. "Ajeno", stored between these two, is left out because it is of
  // the other job.
  EXPECT_EQ(names(service_->recent_leads(job_, 2)), (std::vector<std::string>{"Otra clave", "Empate"}));
  // An id without a job gives an empty list.
  EXPECT_TRUE(service_->recent_leads(job_ + 100, 5).empty());
}

TEST_P(LeadReviewTest, DistinctValuesAndTopListsComeFromTheDatabase) {
  add_lead(job_, "1", [](auto& l) { l.city = "Rosario"; l.category_group = "gastronomia"; });
  add_lead(job_, "2", [](auto& l) { l.city = "Rosario"; l.category_group = "gastronomia"; });
  // Empty texts are left out of the distinct values but kept in the top lists below.
  add_lead(job_, "3", [](auto& l) { l.city = ""; l.category_group = ""; });
  add_lead(other_job_, "4", [](auto& l) { l.city = "Cordoba"; l.category_group = "salud"; });
  add_lead(other_job_, "5", [](auto& l) { l.city = "Arroyito"; });

  EXPECT_EQ(service_->distinct_cities(), (std::vector<std::string>{"Arroyito", "Cordoba", "Rosario"}));
  EXPECT_EQ(service_->distinct_cities(job_), (std::vector<std::string>{"Rosario"}));
  // Zero means every job, the same as giving none.
  EXPECT_EQ(service_->distinct_cities(0), service_->distinct_cities());
  EXPECT_EQ(service_->distinct_categories(other_job_), (std::vector<std::string>{"salud"}));

  // Rosario has 2 leads; the empty text, Arroyito and Cordoba have 1 each. Equal counts are
  // ordered by name, so the limit of 3 cuts Cordoba.
  auto cities = service_->top_cities(3);
  ASSERT_EQ(cities.size(), 3u);
  EXPECT_EQ(cities[0].name, "Rosario");
  EXPECT_EQ(cities[0].count, 2);
  EXPECT_EQ(cities[1].name, "");  // an empty text is a value like any other
  EXPECT_EQ(cities[2].name, "Arroyito");
  auto categories = service_->top_categories();
  ASSERT_EQ(categories.size(), 3u);  // the lead without a group is not counted
  EXPECT_EQ(categories[0].name, "gastronomia");
}

TEST_P(LeadReviewTest, ReviewStoresStatusAndNotesAndRefreshesTheJobTotals) {
  long long first = add_lead(job_, "Uno", [](auto& l) { l.notes = "Llamar"; l.duplicate_group_key = "k"; });
  add_lead(job_, "Dos", [](auto& l) { l.duplicate_group_key = "k"; });
  add_lead(job_, "Tres");

  auto lead = service_->get_lead(first);
  // The notes given replace those stored, so keeping them means passing the lead's own notes back.
  auto updated = service_->update_review_status(*lead, "contactado", lead->notes);
  EXPECT_EQ(updated->review_status, "contactado");
  EXPECT_EQ(stored(first).review_status, "contactado");
  EXPECT_EQ(stored(first).notes, "Llamar");
  auto job = stored_job(job_);
  EXPECT_EQ(job.total_processed, 3);
  // "contactado" is no longer pending, so two of the three leads are left.
  EXPECT_EQ(job.total_review_pending, 2);
  // Two leads share the key "k", which counts as one duplicate, not two.
  EXPECT_EQ(job.total_duplicates, 1);

  // Passing no notes clears the stored "Llamar"; it does not mean leaving it alone.
  service_->update_review_status(*lead, "discarded", std::nullopt);
  EXPECT_FALSE(stored(first).notes.has_value());
  EXPECT_EQ(stored(first).review_status, "discarded");
  // An unknown id gives a null pointer, so callers have to check before using the lead.
  EXPECT_EQ(service_->get_lead(first + 100), nullptr);
  part<services::jobs::LeadReview>()._refresh_job_totals(job_ + 100);  // a missing job changes nothing
}

TEST_P(LeadReviewTest, ApproveRecentWithPhoneLooksAtTheNewestLeadsOnly) {
  // Stored first, so the 16 leads below push it out of the window of the newest 16, although it is
  // pending and has a phone.
  add_lead(job_, "Antiguo con telefono", [](auto& l) { l.normalized_phone = "5493410000000"; });
  // 16 recent leads: 5 pending, 3 of them with a phone; one pending has an empty phone.
  for (int i = 0; i < 16; ++i) {
    add_lead(job_, "Lead " + std::to_string(i), [i](auto& l) {
      // Leads 0 to 2 are pending with a phone, 3 has an empty phone and 4 has none. Leads 5 to 15
      // have a phone but are already reviewed, so they must be neither changed nor counted.
      if (i < 5) {
        if (i < 3) l.normalized_phone = "549341000000" + std::to_string(i);
        if (i == 3) l.normalized_phone = "";
      } else {
        l.review_status = i % 2 ? "approved" : "discarded";
        l.normalized_phone = "5493419999999";
      }
    });
  }
  // The window is taken before the status is looked at: 16 leads are examined and 3 of them
  // qualify.
  EXPECT_EQ(service_->approve_recent_with_phone(job_, 16), 3);
  auto job = stored_job(job_);
  EXPECT_EQ(job.total_processed, 17);
  EXPECT_EQ(job.total_review_pending, 3);  // two of the recent ones and the old one
  // The three approved leads still fill places in the window, so a second run does not reach back
  // to the old one.
  EXPECT_EQ(service_->approve_recent_with_phone(job_, 16), 0);
  EXPECT_EQ(service_->approve_all_with_phone(job_), 1);  // the old lead
  // What stays pending is leads 3 and 4, the two without a usable phone.
  EXPECT_EQ(stored_job(job_).total_review_pending, 2);
}

TEST_P(LeadReviewTest, ApproveFilteredCoversEveryJobAndHistoricalDuplicates) {
  long long here = add_lead(job_, "Aqui", [](auto& l) { l.city = "Rosario"; l.normalized_phone = "1"; });
  // Would be excluded if the job or only-new condition applied; its city matches as a part of the
  // text, without case.
  long long historical = add_lead(other_job_, "Historico", [](auto& l) {
    l.city = "Gran ROSARIO";
    l.normalized_phone = "2";
    l.duplicate_scope = "historical";
  });
  long long no_phone = add_lead(other_job_, "Sin telefono", [](auto& l) { l.city = "Rosario"; });
  long long elsewhere = add_lead(other_job_, "Cordoba", [](auto& l) { l.city = "Cordoba"; l.normalized_phone = "3"; });

  // Of these four conditions only the city narrows the approval. No lead here has a phone type, so
  // applying the mobile condition would approve none, yet 2 are expected.
  EXPECT_EQ(service_->approve_filtered_with_phone(Filters().job(job_).city("Rosario").only_new().mobile()), 2);
  EXPECT_EQ(stored(here).review_status, "approved");
  EXPECT_EQ(stored(historical).review_status, "approved");
  EXPECT_EQ(stored(no_phone).review_status, "pending");
  EXPECT_EQ(stored(elsewhere).review_status, "pending");
  // Both jobs had a lead in the list: both totals are refreshed.
  EXPECT_EQ(stored_job(job_).total_review_pending, 0);
  EXPECT_EQ(stored_job(other_job_).total_processed, 3);
  // The lead without a phone and the one in Cordoba stay pending out of the three in this job.
  EXPECT_EQ(stored_job(other_job_).total_review_pending, 2);
}

// Runs the whole suite once per database, with the database's name as the suffix of each test.
INSTANTIATE_TEST_SUITE_P(Dialects, LeadReviewTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
