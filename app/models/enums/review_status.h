#pragma once
// The review statuses of a lead. The column `review_status` of glants stays
// text, and the review pages may store other short words there; only these
// four carry meaning, and code reads them through these functions.

#include <optional>
#include <string>
#include <string_view>

namespace glants::models::enums {

enum class ReviewStatus { pending, approved, discarded, merged };

// The stored word of a status ("pending", "approved", "discarded", "merged").
constexpr std::string_view to_text(ReviewStatus status) {
  switch (status) {
    case ReviewStatus::pending: return "pending";
    case ReviewStatus::approved: return "approved";
    case ReviewStatus::discarded: return "discarded";
    case ReviewStatus::merged: return "merged";
  }
  return "pending";
}

// The status a stored word names; absent for any other text (exact comparison,
// so "APPROVED" is no status).
constexpr std::optional<ReviewStatus> parse_review_status(std::string_view text) {
  for (ReviewStatus status :
       {ReviewStatus::pending, ReviewStatus::approved, ReviewStatus::discarded, ReviewStatus::merged}) {
    if (to_text(status) == text) return status;
  }
  return std::nullopt;
}

// Whether a stored word is this status.
constexpr bool is_review_status(std::string_view stored, ReviewStatus status) { return stored == to_text(status); }

// The word as an SQL string literal ('pending'), for statements that compare the column.
inline std::string sql_literal(ReviewStatus status) { return "'" + std::string(to_text(status)) + "'"; }

}  // namespace glants::models::enums
