#pragma once
// Request records of the job and review routes, with their validation.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace glants::models::schemas {

// A rejected request; the message is the one the user reads.
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds of a job request: each keyword is swept, stored in scan events and
// in the resume state, so an unbounded list would grow every job row with it.
inline constexpr size_t kMaxKeywordsRawCharacters = 20000;
inline constexpr size_t kMaxKeywords = 200;
inline constexpr size_t kMaxKeywordCharacters = 200;

// The job creation request (the home page form, the company job creators).
struct SearchJobCreate {
  std::string name;
  std::string zone_mode = "city";
  std::optional<std::string> city;
  std::optional<double> latitude;
  std::optional<double> longitude;
  int radius_meters = 50000;
  std::string keywords_raw;
  int max_results_per_keyword = 20;
  bool search_emails = true;
  bool search_socials = true;
  std::string source_scope = "paginas_amarillas";

  // keywords_raw split into lines (at LF, CR, CR LF, vertical tab, form
  // feed, U+0085, U+2028 and U+2029), trimmed, empty lines and repeats dropped
  // (first occurrence kept, case-sensitive).
  std::vector<std::string> keywords() const;

  // Checks the field rules (lengths, ranges, finite coordinates within
  // -90..90 and -180..180), then the record rules in order (after the keyword
  // list is found non-empty: at most kMaxKeywords keywords of at most
  // kMaxKeywordCharacters each); throws SchemaError with the first failure's
  // message. Normalizes zone_mode and source_scope.
  void validate();
};

// The review update request.
struct LeadReviewUpdate {
  std::string review_status;
  std::optional<std::string> notes;

  // Throws SchemaError when review_status is not 3 to 24 characters or notes exceed 2000.
  void validate() const;
};

}  // namespace glants::models::schemas
