// The value sets of the text columns: their stored words, what other words
// parse to, and the predicates the pages and the sweep ask.
#include <gtest/gtest.h>

#include "app/models/enums/job_status.h"
#include "app/models/enums/review_status.h"
#include "app/models/enums/schedule_frequency.h"

namespace glants::models::enums {
namespace {

TEST(JobStatusTest, EveryStatusKeepsItsStoredWordAndAnyOtherWordIsNone) {
  const std::pair<JobStatus, const char*> words[] = {{JobStatus::queued, "queued"},
                                                     {JobStatus::running, "running"},
                                                     {JobStatus::completed, "completed"},
                                                     {JobStatus::failed, "failed"},
                                                     {JobStatus::canceled, "canceled"}};
  // Checked in both directions, so a word changed in only one of the two functions fails here.
  for (const auto& [status, word] : words) {
    EXPECT_EQ(to_text(status), word);
    EXPECT_EQ(parse_job_status(word), status) << word;
  }
  // Parsing is exact: neither case nor blanks are forgiven. "cancelled" differs from the stored
  // word by one letter, and "pending" belongs to the review statuses.
  for (const char* other : {"", "Queued", " running", "cancelled", "pending"}) {
    EXPECT_EQ(parse_job_status(other), std::nullopt) << other;
  }
}

TEST(JobStatusTest, PredicatesSplitTheStatusesAndRefuseUnknownWords) {
  struct Case {
    const char* word;
    bool active, finished, stopped_early;
  };
  // Each known status is either active or finished, and stopped_early holds for the finished ones
  // other than "completed". An unknown word gets false from all three, so "not active" must not be
  // read as "finished".
  const Case cases[] = {{"queued", true, false, false},   {"running", true, false, false},
                        {"completed", false, true, false}, {"failed", false, true, true},
                        {"canceled", false, true, true},   {"RUNNING", false, false, false},
                        {"", false, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_active(std::string_view(c.word)), c.active) << c.word;
    EXPECT_EQ(is_finished(std::string_view(c.word)), c.finished) << c.word;
    EXPECT_EQ(stopped_early(std::string_view(c.word)), c.stopped_early) << c.word;
  }
  EXPECT_TRUE(is_job_status("failed", JobStatus::failed));
  EXPECT_FALSE(is_job_status("Failed", JobStatus::failed));
  // The quotes are part of the result, so SQL text built with it must not add its own.
  EXPECT_EQ(sql_literal(JobStatus::queued), "'queued'");
}

TEST(ReviewStatusTest, TheFourStatusesAndOtherShortWords) {
  const std::pair<ReviewStatus, const char*> words[] = {{ReviewStatus::pending, "pending"},
                                                        {ReviewStatus::approved, "approved"},
                                                        {ReviewStatus::discarded, "discarded"},
                                                        {ReviewStatus::merged, "merged"}};
  for (const auto& [status, word] : words) {
    EXPECT_EQ(to_text(status), word);
    EXPECT_EQ(parse_review_status(word), status) << word;
    EXPECT_TRUE(is_review_status(word, status));
  }
  // The review pages may store other words; exact comparison keeps "APPROVED" apart.
  for (const char* other : {"APPROVED", "revisar", "", "queued"}) {
    // An unlisted word parses to none rather than to a default such as pending, so a caller has to
    // handle that result.
    EXPECT_EQ(parse_review_status(other), std::nullopt) << other;
  }
  EXPECT_EQ(sql_literal(ReviewStatus::discarded), "'discarded'");
}

TEST(ScheduleFrequencyTest, StoredWordsAreTrimmedAndLowerCasedAndEmptyIsManual) {
  struct Case {
    const char* stored;
    std::optional<ScheduleFrequency> expected;
  };
  // Unlike the job and review words, these are normalized before matching: " Weekly " becomes
  // "weekly", and three blanks trim to the empty word, which means manual. An unlisted word such
  // as "monthly" gives none, which keeps it distinct from manual.
  const Case cases[] = {{"daily", ScheduleFrequency::daily},     {" Weekly ", ScheduleFrequency::weekly},
                        {"MANUAL", ScheduleFrequency::manual},   {"", ScheduleFrequency::manual},
                        {"   ", ScheduleFrequency::manual},      {"monthly", std::nullopt},
                        {"diaria", std::nullopt}};
  // The quotes in the message make an empty or blank word visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(schedule_frequency_of(c.stored), c.expected) << "'" << c.stored << "'";
  // Manual is a value of the set, yet it counts as not scheduled; having a frequency is therefore
  // not enough to tell that a schedule exists.
  EXPECT_FALSE(is_scheduled(ScheduleFrequency::manual));
  EXPECT_TRUE(is_scheduled(ScheduleFrequency::weekly));
  EXPECT_EQ(to_text(ScheduleFrequency::daily), "daily");
}

}  // namespace
}  // namespace glants::models::enums
