// The lead lists a page at a time, on SQLite and MariaDB: keyset pages reach
// every matching lead once, in the lists' order, even when many leads share a
// creation time; the count and the map follow the same filters; the pages read
// an index on SQLite.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/services/jobs/service.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/sqlite_statements.h"
#include "tests/support/test_db.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;

class LeadPagesTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    database_ = std::make_unique<testing::TestDatabase>(GetParam());
    GLANTS_REQUIRE_DATABASE(*database_);
    database_->create_schema();
    uow_ = std::make_unique<storage::UnitOfWork>(database_->engine());
    service_ = std::make_unique<SearchJobService>(*uow_);
    job_ = testing::store_job(*uow_, "Bares", "Rosario")->id;
    other_job_ = testing::store_job(*uow_, "Otros", "Rosario")->id;
    // 230 leads of the job, seven to a creation time (ties are ordered by id), every
    // fifth a historical duplicate, every other one with a map point; one lead of
    // another job in the middle of the times.
    for (int i = 0; i < 230; ++i) {
      models::Lead lead;
      lead.job_id = i == 100 ? other_job_ : job_;
      lead.name = "Bar " + std::to_string(i);
      lead.normalized_name = lead.name;
      lead.source_keyword = "bar";
      if (i % 5 == 0) lead.duplicate_scope = "historical";
      // Every column of a list row varies, some of them absent, so a column read
      // into the wrong field shows.
      if (i % 3 != 0) lead.city = i % 3 == 1 ? "Rosario" : "Funes";
      if (i % 4 != 0) lead.phone = "0341 155 55" + std::to_string(1000 + i);
      if (i % 4 == 1) lead.phone_valid = i % 8 == 1 ? 1 : 0;
      if (i % 6 != 0) lead.email = "bar" + std::to_string(i) + "@example.com";
      if (i % 6 == 2) lead.email_status = "valido";
      if (i % 2 == 1) lead.category_group = "gastronomia";
      if (i % 3 == 2) lead.category_text = "Cervecería " + std::to_string(i);
      lead.score = i % 97;
      lead.review_status = i % 3 == 0 ? "approved" : i % 3 == 1 ? "pending" : "discarded";
      if (i % 2 == 0) {
        lead.latitude = -32.9 + (i % 10) * 0.01;
        lead.longitude = -60.6 + (i / 10) * 0.01;
      }
      lead.created_at = storage::DateTime(std::chrono::seconds(1'700'000'000 + i / 7));
      uow_->add(lead);
    }
    uow_->commit();
  }

  static std::vector<long long> ids_of(const std::vector<LeadListRow>& rows) {
    std::vector<long long> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
  }

  // Every page of `size` from the start to the end, joined.
  std::vector<long long> walk(const LeadFilters& filters, int size, int* pages) {
    std::vector<long long> seen;
    std::optional<long long> after;
    *pages = 0;
    do {
      LeadPage page = service_->list_lead_page(filters, after, size);
      ++*pages;
      EXPECT_LE(page.rows.size(), static_cast<size_t>(size));
      for (long long id : ids_of(page.rows)) seen.push_back(id);
      after = page.next_after;
    } while (after && *pages < 1000);
    return seen;
  }

  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<storage::UnitOfWork> uow_;
  std::unique_ptr<SearchJobService> service_;
  long long job_ = 0, other_job_ = 0;
};

TEST_P(LeadPagesTest, PagesReachEveryLeadOnceInTheListOrder) {
  struct Case {
    LeadFilters filters;
    int size;
  };
  LeadFilters of_job;
  of_job.job_id = job_;
  LeadFilters only_new = of_job;
  only_new.only_new = true;
  LeadFilters everything;
  for (const Case& c : {Case{of_job, 7}, Case{of_job, 50}, Case{only_new, 13}, Case{everything, 1000},
                        Case{everything, 229}}) {
    std::vector<long long> expected;
    for (const auto& lead : service_->list_leads(c.filters)) expected.push_back(lead->id);
    int pages = 0;
    std::vector<long long> seen = walk(c.filters, c.size, &pages);
    EXPECT_EQ(seen, expected) << "page size " << c.size;
    EXPECT_EQ(pages, std::max<int>(1, static_cast<int>((expected.size() + c.size - 1) / c.size))) << c.size;
    EXPECT_EQ(service_->count_leads(c.filters), static_cast<long long>(expected.size()));
  }
}

TEST_P(LeadPagesTest, ARowHoldsTheLeadsOwnValues) {
  LeadFilters of_job;
  of_job.job_id = job_;
  std::map<long long, std::shared_ptr<models::Lead>> leads;
  for (const auto& lead : service_->list_leads(of_job)) leads[lead->id] = lead;
  LeadPage page = service_->list_lead_page(of_job, std::nullopt, kMaxLeadPageRows);
  ASSERT_EQ(page.rows.size(), leads.size());
  for (const LeadListRow& row : page.rows) {
    ASSERT_TRUE(leads.count(row.id)) << row.id;
    const models::Lead& lead = *leads[row.id];
    SCOPED_TRACE(lead.name);
    EXPECT_EQ(row.name, lead.name);
    EXPECT_EQ(row.category_group, lead.category_group);
    EXPECT_EQ(row.category_text, lead.category_text);
    EXPECT_EQ(row.city, lead.city);
    EXPECT_EQ(row.phone, lead.phone);
    EXPECT_EQ(row.email, lead.email);
    EXPECT_EQ(row.score, lead.score);
    EXPECT_EQ(row.review_status, lead.review_status);
    EXPECT_EQ(row.duplicate_scope, lead.duplicate_scope);
    EXPECT_EQ(row.email_status, lead.email_status);
    EXPECT_EQ(row.phone_valid, lead.phone_valid);
  }
}

TEST_P(LeadPagesTest, PageSizeIsBoundedAndAnUnknownCursorGivesNothing) {
  LeadFilters of_job;
  of_job.job_id = job_;
  EXPECT_EQ(service_->list_lead_page(of_job, std::nullopt, 0).rows.size(), 1u);
  EXPECT_EQ(service_->list_lead_page(of_job, std::nullopt, 100000).rows.size(), 229u);
  LeadPage nothing = service_->list_lead_page(of_job, 987654321, 10);
  EXPECT_TRUE(nothing.rows.empty());
  EXPECT_FALSE(nothing.next_after);
}

TEST_P(LeadPagesTest, MapGivesThePointsUnderTheFiltersOrTheirCellsBeyondTheBound) {
  LeadFilters only_new;
  only_new.job_id = job_;
  only_new.only_new = true;
  long long expected = 0;
  for (const auto& lead : service_->list_leads(only_new)) expected += lead->latitude && lead->longitude ? 1 : 0;

  LeadMapData points = service_->lead_map_data(only_new, std::nullopt, 1000, 8);
  EXPECT_EQ(points.total, expected);
  EXPECT_EQ(points.points.size(), static_cast<size_t>(expected));
  EXPECT_TRUE(points.cells.empty());

  LeadMapData cells = service_->lead_map_data(only_new, std::nullopt, 10, 4);
  EXPECT_EQ(cells.total, expected);
  EXPECT_TRUE(cells.points.empty());
  EXPECT_LE(cells.cells.size(), 25u);  // a 4 x 4 grid, plus the far edges
  long long counted = 0;
  for (const auto& cell : cells.cells) counted += cell.count;
  EXPECT_EQ(counted, expected);

  // The area keeps the points inside it only.
  LeadMapData area = service_->lead_map_data(only_new, MapArea{-32.885, -60.605, -32.875, -60.5}, 1000, 8);
  EXPECT_GT(area.total, 0);
  EXPECT_LT(area.total, expected);
  for (const auto& point : area.points) EXPECT_NEAR(point.latitude, -32.88, 0.006);
}

TEST_P(LeadPagesTest, KeysetPagesReadAnIndexOnSqlite) {
  if (GetParam() != DbKind::sqlite) GTEST_SKIP() << "EXPLAIN QUERY PLAN is SQLite's";
  for (const char* where : {"WHERE job_id = 1 AND", "WHERE"}) {
    auto plan = uow_->query(std::string("EXPLAIN QUERY PLAN SELECT id, name FROM glants ") + where +
                            " created_at <= '2025-01-01' AND (created_at < '2025-01-01' OR id < 5) "
                            "ORDER BY created_at DESC, id DESC LIMIT 101");
    std::string text;
    for (const auto& row : plan) text += storage::as_text(row.back()).value_or("") + "\n";
    EXPECT_NE(text.find("USING INDEX"), std::string::npos) << text;
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
  }
}

// The map of the whole bank reads only the leads that have a point, from their
// own index, whether it sends the points or their cells.
TEST(LeadMapPlan, TheBanksMapReadsTheLeadsWithAPointFromTheirIndexOnSqlite) {
  testing::SqliteStatements::install();
  testing::TestDatabase database(DbKind::sqlite);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  long long job = testing::store_job(uow, "Banco")->id;
  for (int i = 0; i < 200; ++i) {
    testing::LeadFields fields;
    fields.name = "Lead " + std::to_string(i);
    if (i % 4 == 0) {
      fields.latitude = -32.9 + i * 0.001;
      fields.longitude = -60.6 - i * 0.001;
    }
    if (i % 3 == 0) fields.duplicate_scope = "historical";
    testing::store_lead(uow, job, fields);
  }
  SearchJobService service(uow);
  LeadFilters only_new;
  only_new.only_new = true;
  for (int max_points : {3000, 5}) {
    testing::SqliteStatements::clear();
    LeadMapData data = service.lead_map_data(only_new, std::nullopt, max_points, 48);
    EXPECT_EQ(data.total, 33);  // every fourth of 200 has a point, a third of those is historical
    int checked = 0;
    for (const std::string& sql : testing::SqliteStatements::recorded()) {
      if (sql.rfind("SELECT", 0) != 0 || sql.find("FROM glants") == std::string::npos) continue;
      ++checked;
      std::string plan;
      for (const auto& row : uow.query("EXPLAIN QUERY PLAN " + sql))
        plan += storage::as_text(row.back()).value_or("") + "\n";
      EXPECT_NE(plan.find("ix_glants_map_points"), std::string::npos) << sql << "\n" << plan;
      EXPECT_EQ(plan.find("SCAN glants"), std::string::npos) << sql << "\n" << plan;
    }
    EXPECT_GE(checked, 2) << "max_points " << max_points;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, LeadPagesTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
