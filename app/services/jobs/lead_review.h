#pragma once
// Lead review: the lead lists, their pages, maps and counts, the review of one
// lead and the bulk approvals (review.cpp, lead_pages.cpp, bank_summary.cpp).
// Lists are read with the read retry; database failures that outlast the
// retries pass on as storage::DatabaseError. Returned rows are held by the unit of work.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

// Filters of the lead lists; an empty or absent text (or a zero job id) is no condition.
struct LeadFilters {
  std::optional<long long> job_id;
  std::optional<std::string> review_status, city, category_group, search;
  bool only_new = false;
  // Only leads whose e-mail's domain takes mail (email_status "valido").
  bool verified_email = false;
  // Only leads whose phone is a valid Argentine mobile number.
  bool mobile_phone = false;
};
struct DuplicateGroup {
  std::string duplicate_group_key;
  long long lead_count = 0;
  std::string sample_name;
};
struct NamedCount {
  std::string name;
  long long count = 0;
};
struct LeadMetrics {
  long long total = 0, approved = 0, pending = 0, discarded = 0, with_phone = 0, with_email = 0,
            historical_duplicates = 0;
};

// Largest page of a lead list that one read hands out.
inline constexpr int kMaxLeadPageRows = 1000;
// A lead as the lead lists show it: the few columns of one row of the list.
struct LeadListRow {
  long long id = 0;
  std::string name;
  std::optional<std::string> category_group, category_text, city, phone, email;
  long long score = 0;
  std::string review_status;
  std::optional<std::string> duplicate_scope;  // "historical" for a lead the bank already held
  std::optional<std::string> email_status;     // the verdict on the e-mail's domain
  std::optional<int> phone_valid;              // 1 valid, 0 not, absent when not checked
};
// One page of a lead list: the rows and, when more follow, the id to read on from.
struct LeadPage {
  std::vector<LeadListRow> rows;
  std::optional<long long> next_after;
};

// A lead as a map draws it: only the columns the map shows, read without
// loading whole rows (the live panel asks for 250 every 2 s).
struct MapPoint {
  long long id = 0;
  std::string name;
  std::optional<std::string> city;
  std::optional<std::string> category_group;  // the group, or the category text when there is none
  std::optional<std::string> phone;
  double latitude = 0;
  double longitude = 0;
  std::string review_status;
};
// A rectangle of the map in degrees.
struct MapArea {
  double south = 0, west = 0, north = 0, east = 0;
};
// A cell of a map with too many points to draw one by one: where its points lie on
// average and how many there are.
struct MapCell {
  double latitude = 0, longitude = 0;
  long long count = 0;
};
// What a lead map draws: its points, or its cells when the points are too many.
struct LeadMapData {
  long long total = 0;  // leads with coordinates under the filters (and in the area)
  std::vector<MapPoint> points;
  std::vector<MapCell> cells;
};

class LeadReview : public JobPart {
 public:
  using JobPart::JobPart;

  // The leads that match every given filter, newest created_at first (then highest id).
  // Text filters: review_status equals exactly; city and category_group contain the
  // trimmed text; search is contained in name, phone, website_domain or email. Containment
  // is LIKE on lower-cased texts ("%" and "_" typed by the user act as wildcards); a null
  // column never matches. only_new drops the historical duplicates. No limit.
  std::vector<std::shared_ptr<models::Lead>> list_leads(const LeadFilters& filters);
  // The same leads as plain rows of the columns `columns` (a SELECT list of `glants`
  // columns written by the caller, never user input), in the same order: for long
  // lists that show a few columns. Nothing is held by the unit of work.
  std::vector<storage::ResultRow> list_lead_columns(const LeadFilters& filters, const std::string& columns);
  // One page of those leads as list rows, in the same order, read by keyset: at most
  // `limit` rows (1 to kMaxLeadPageRows) that follow the lead `after_id` in the order (from
  // the start when absent; a lead id that no longer exists gives an empty page).
  // `next_after` is the id of the page's last row when more rows follow, so every matching
  // lead is reachable. Only the rows' columns are read; nothing is held by the unit of work.
  LeadPage list_lead_page(const LeadFilters& filters, std::optional<long long> after_id, int limit);
  // How many leads list_leads gives for these filters, counted by the database.
  long long count_leads(const LeadFilters& filters);
  // The map of those leads that have both coordinates, inside `area` when given: every
  // point (newest first) while there are at most `max_points`, else their counts on a
  // grid of about `grid` × `grid` cells over the area (or over the points' extent).
  LeadMapData lead_map_data(const LeadFilters& filters, const std::optional<MapArea>& area, int max_points, int grid);
  // The lead, or null.
  std::shared_ptr<models::Lead> get_lead(long long lead_id);
  // The job's newest leads (created_at, then id, descending), at most `limit`.
  std::vector<std::shared_ptr<models::Lead>> recent_leads(long long job_id, int limit);
  // The job's leads with this group key, highest score first, then lowest id.
  std::vector<std::shared_ptr<models::Lead>> group_leads(const std::string& duplicate_group_key, long long job_id);
  // The job's group keys shared by more than one lead: most leads first, then by the
  // greatest name of the group (the sample name) ascending.
  std::vector<DuplicateGroup> duplicate_groups(long long job_id);
  // At most `limit` of those groups, in the same order, skipping the first `offset`.
  std::vector<DuplicateGroup> duplicate_groups(long long job_id, long long offset, int limit);
  // Distinct non-empty values, ascending in the database's order; of the job's leads
  // when a non-zero job id is given, else of all leads.
  std::vector<std::string> distinct_cities(std::optional<long long> job_id = std::nullopt);
  std::vector<std::string> distinct_categories(std::optional<long long> job_id = std::nullopt);
  // Counts over the leads that list_leads gives for these filters (job_id ignored).
  LeadMetrics lead_metrics(const LeadFilters& filters);
  // The most frequent non-null cities (groups) of all leads, then by name; an empty text counts.
  std::vector<NamedCount> top_cities(int limit = 6);
  std::vector<NamedCount> top_categories(int limit = 6);
  // Stores the status (any text) and the notes (absent clears them) with the commit
  // retry, reloads the lead, refreshes its job's totals and returns the held lead.
  std::shared_ptr<models::Lead> update_review_status(models::Lead& lead, const std::string& status,
                                                     const std::optional<std::string>& notes);
  // Bulk approvals: "pending" leads with a phone become "approved"; each commits (even
  // when nothing changed), refreshes the totals of the jobs concerned and returns how
  // many it approved. The first looks at the job's `limit` newest leads only; the last
  // at list_leads of the four text filters across all jobs, historical duplicates
  // included (the contact filters are ignored: any phone counts, valid or not).
  int approve_recent_with_phone(long long job_id, int limit = 16);
  int approve_all_with_phone(long long job_id);
  int approve_filtered_with_phone(const LeadFilters& filters);  // job_id ignored

  // Writes total_processed, total_review_pending and total_duplicates of the job from its
  // leads and commits; does nothing for a missing job.
  void _refresh_job_totals(long long job_id);

 private:
  // distinct_cities and top_cities for one lead column (with its tally's "missing" column);
  // the names are the code's own, never outside input.
  std::vector<std::string> distinct_values(const std::string& column, const std::string& missing_column,
                                           std::optional<long long> job_id);
  std::vector<NamedCount> top_values(const std::string& column, const std::string& missing_column, int limit);
};

}  // namespace glants::services::jobs
