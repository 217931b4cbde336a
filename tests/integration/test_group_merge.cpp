// The duplicate group merge on SQLite and MariaDB: what the primary takes
// over, the statuses, the note lines, merging twice and the failures.
#include <gtest/gtest.h>

#include <functional>

#include "app/services/jobs/service.h"
#include "tests/support/service_fixture.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/group_merge.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;

class GroupMergeTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    job_ = testing::store_job(*uow_)->id;
  }

  // A lead of the job in group "phone:1" with `score` (group order is by score).
  long long add_lead(const std::string& name, int score, const std::function<void(models::Lead&)>& change = {}) {
    models::Lead lead;
    lead.job_id = job_;
    lead.name = name;
    lead.normalized_name = name;
    lead.source_keyword = "pizzeria";
    lead.duplicate_group_key = "phone:1";
    lead.score = score;
    // Runs after the defaults, so a test can override each of them, including the group key, which
    // some tests replace, empty or reset.
    if (change) change(lead);
    auto held = uow_->add(lead);
    uow_->commit();
    return held->id;
  }

  models::Lead stored(long long lead_id) {
    storage::UnitOfWork other(database_->engine());
    return *other.get<models::Lead>(lead_id);
  }

  long long job_ = 0;
};

TEST_P(GroupMergeTest, PrimaryTakesOverWhatItLacksInGroupOrder) {
  long long primary = add_lead("Pizzeria Nona", 70, [](auto& l) {
    l.phone = "+54 11 4567-8901";
    l.phone_type = "fijo";
    l.phone_valid = 1;
    l.matched_keywords_json = R"(["pizzeria"])";
    l.rating = 0.0;
    l.website = "";
  });
  long long second = add_lead("La Nona", 50, [](auto& l) {
    l.email = "segunda@nona.com";
    l.email_status = "valido";
    l.phone = "+54 11 0000-0000";
    l.phone_type = "otro";
    l.phone_valid = 0;
    l.matched_keywords_json = R"(["pizzeria", "bar"])";
    l.rating = 4.5;
    l.review_count = 12;
    l.website = "https://nona.com.ar";
    l.review_status = "approved";
  });
  long long third = add_lead("Nona Pizzas", 90, [](auto& l) {
    l.email = "tercera@nona.com";
    l.email_status = "sin_mx";
    l.matched_keywords_json = R"(["Comida", "empanadas"])";
    l.rating = 3.9;
    l.google_place_id = "place-3";
  });
  // Merged from the lead that is not the group's first: the others still fold in group order.
  auto merged = service_->merge_group_into_primary(primary);
  EXPECT_EQ(merged->id, primary);

  models::Lead lead = stored(primary);
  EXPECT_EQ(lead.matched_keywords_json, R"(["Comida", "bar", "empanadas", "pizzeria"])");
  EXPECT_EQ(lead.score, 90);
  // Group order is Nona Pizzas (90), then La Nona (50): the first with a value supplies it.
  EXPECT_EQ(lead.email, "tercera@nona.com");
  // The verdict on a contact comes with the contact, and a kept contact keeps its own.
  EXPECT_EQ(lead.email_status, "sin_mx");
  EXPECT_EQ(lead.phone_type, "fijo");
  EXPECT_EQ(lead.phone_valid, 1);
  EXPECT_EQ(lead.rating, 3.9);
  EXPECT_EQ(lead.review_count, 12);
  EXPECT_EQ(lead.phone, "+54 11 4567-8901");
  EXPECT_EQ(lead.website, "https://nona.com.ar");
  EXPECT_EQ(lead.google_place_id, "place-3");
  EXPECT_EQ(lead.name, "Pizzeria Nona");
  EXPECT_EQ(lead.review_status, "approved");
  EXPECT_FALSE(lead.merged_into_lead_id.has_value());
  EXPECT_EQ(lead.notes, "Fusionado con lead #" + std::to_string(third) + " | email: tercera@nona.com\n" +
                            "Fusionado con lead #" + std::to_string(second) +
                            " | tel: +54 11 0000-0000 | email: segunda@nona.com");
  for (long long other : {second, third}) {
    EXPECT_EQ(stored(other).review_status, "merged");
    EXPECT_EQ(stored(other).merged_into_lead_id, primary);
  }
  // The group is still a group of three; the job's totals still count it.
  auto groups = service_->duplicate_groups(job_);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].lead_count, 3);
  storage::UnitOfWork other(database_->engine());
  auto job = other.get<models::SearchJob>(job_);
  EXPECT_EQ(job->total_duplicates, 1);
  EXPECT_EQ(job->total_processed, 3);
  EXPECT_EQ(job->total_review_pending, 0);
}

// Here the primary also leads the group, and the email comes from the lead scored 80, not the one
// scored 70.
TEST_P(GroupMergeTest, FirstLeadWithAValueSuppliesTheEmail) {
  long long primary = add_lead("Primero", 90);
  add_lead("Segundo", 80, [](auto& l) { l.email = "segundo@x.com"; });
  add_lead("Tercero", 70, [](auto& l) { l.email = "tercero@x.com"; });
  service_->merge_group_into_primary(primary);
  EXPECT_EQ(stored(primary).email, "segundo@x.com");
}

TEST_P(GroupMergeTest, OnlyAPendingPrimaryIsApproved) {
  struct Case {
    const char* status;
    const char* expected;
  } cases[] = {{"pending", "approved"}, {"discarded", "discarded"}, {"merged", "merged"}, {"contactado", "contactado"}};
  int index = 0;
  for (const auto& c : cases) {
    // A key per case, "web:caso0" to "web:caso3", keeps each pair a separate group; with a shared
    // key, later merges would also absorb earlier leads.
    std::string key = "web:caso" + std::to_string(index++);
    long long primary = add_lead("Principal", 50, [&](auto& l) { l.review_status = c.status; l.duplicate_group_key = key; });
    add_lead("Otro", 40, [&](auto& l) { l.duplicate_group_key = key; });
    service_->merge_group_into_primary(primary);
    EXPECT_EQ(stored(primary).review_status, c.expected) << c.status;
  }
}

TEST_P(GroupMergeTest, MergingAMergedGroupAgainChangesNothingAndAnAbsorbedLeadIsNoPrimary) {
  long long primary = add_lead("Principal", 50, [](auto& l) { l.notes = "  Llamar  \n"; });
  long long other = add_lead("Otro", 40);
  service_->merge_group_into_primary(primary);
  std::string line = "Fusionado con lead #" + std::to_string(other);
  ASSERT_EQ(stored(primary).notes, "Llamar\n" + line);

  // Pressed again (a page still showing the button): nothing is absorbed twice.
  service_->merge_group_into_primary(primary);
  EXPECT_EQ(stored(primary).notes, "Llamar\n" + line);
  EXPECT_EQ(stored(other).review_status, "merged");

  // A lead that joins the group later is absorbed alone.
  long long late = add_lead("Tarde", 30);
  service_->merge_group_into_primary(primary);
  EXPECT_EQ(stored(primary).notes, "Llamar\n" + line + "\nFusionado con lead #" + std::to_string(late));

  // The absorbed lead as primary would fold the primary into it: refused, nothing changes.
  EXPECT_THROW(service_->merge_group_into_primary(other), MergeRefused);
  EXPECT_EQ(stored(primary).review_status, "approved");
  EXPECT_FALSE(stored(primary).merged_into_lead_id.has_value());
  EXPECT_EQ(stored(other).merged_into_lead_id, primary);
}

TEST_P(GroupMergeTest, GroupsAndTheirPrimaryTellKeysApartByteForByte) {
  // "k1" and "K1" are two keys on every database: MySQL's collation must not join them.
  long long lower_first = add_lead("Uno", 50, [](auto& l) { l.duplicate_group_key = "k1"; });
  long long lower_second = add_lead("Dos", 50, [](auto& l) { l.duplicate_group_key = "k1"; });
  long long upper = add_lead("Tres", 90, [](auto& l) { l.duplicate_group_key = "K1"; });
  auto groups = service_->duplicate_groups(job_);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].duplicate_group_key, "k1");
  EXPECT_EQ(groups[0].lead_count, 2);
  auto primaries = service_->group_primary_leads(job_);
  ASSERT_EQ(primaries.size(), 1u);
  EXPECT_EQ(primaries.at("k1")->id, lower_first);

  // Merged into the second (same score, higher id): the first is absorbed, the other spelling untouched.
  service_->merge_group_into_primary(lower_second);
  EXPECT_EQ(stored(lower_first).merged_into_lead_id, lower_second);
  EXPECT_EQ(stored(upper).review_status, "pending");
  EXPECT_EQ(service_->get_job(job_)->total_duplicates, 1);
  // The group keeps offering the lead it was merged into, not the absorbed one that comes first.
  uow_->expunge_all();
  EXPECT_EQ(service_->group_primary_leads(job_).at("k1")->id, lower_second);
}

TEST_P(GroupMergeTest, FailuresAndAGroupOfOneChangeNothing) {
  long long alone = add_lead("Solo", 50, [](auto& l) { l.duplicate_group_key = "name:solo:rosario"; });
  long long keyless = add_lead("Sin clave", 50, [](auto& l) { l.duplicate_group_key.reset(); });
  long long empty_key = add_lead("Clave vacia", 50, [](auto& l) { l.duplicate_group_key = ""; });

  auto unchanged = service_->merge_group_into_primary(alone);
  // A group of one returns before the approval step, so even a pending primary keeps its status.
  EXPECT_EQ(unchanged->review_status, "pending");
  EXPECT_FALSE(stored(alone).notes.has_value());
  // Nothing may be left in the shared unit of work, or a later commit would write it.
  EXPECT_FALSE(uow_->has_pending_changes());

  // Adding 1000 gives an id no stored lead has. A missing key and an empty one give the same
  // error.
  struct Case {
    long long id;
    const char* message;
  } cases[] = {{alone + 1000, "Lead principal no encontrado"},
               {keyless, "El lead principal no tiene clave de banco"},
               {empty_key, "El lead principal no tiene clave de banco"}};
  for (const auto& c : cases) {
    try {
      service_->merge_group_into_primary(c.id);
      ADD_FAILURE() << "no error for " << c.id;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(MergeNotesTest, NoteLineNamesTheAbsorbedLeadWithItsPhoneAndEmail) {
  models::Lead absorbed;
  absorbed.id = 17;
  absorbed.phone = "541145678901";
  struct Case {
    std::optional<std::string> notes;
    std::optional<std::string> email;
    const char* expected;
  } cases[] = {
      {"Llamar", std::nullopt, "Llamar\nFusionado con lead #17 | tel: 541145678901"},
      {std::nullopt, "a@b.com", "Fusionado con lead #17 | tel: 541145678901 | email: a@b.com"},
      {" \n\t ", "", "Fusionado con lead #17 | tel: 541145678901"},
  };
  for (const auto& c : cases) {
    absorbed.email = c.email;
    EXPECT_EQ(services::jobs::merge_notes(c.notes, absorbed), c.expected);
  }
  absorbed.phone = "";
  EXPECT_EQ(services::jobs::merge_notes(std::nullopt, absorbed), "Fusionado con lead #17");
}

// Runs the GroupMergeTest cases on both databases, named by db_kind_name; MergeNotesTest is a
// plain test and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, GroupMergeTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
