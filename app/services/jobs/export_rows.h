#pragma once
// The rows of a lead export (CSV and spreadsheet alike): the columns of every
// lead of one job that matches the filters, newest first, read a page at a
// time so that a job of any size is exported in bounded memory. The CSV keeps
// its 17 columns; the spreadsheet adds the verdicts on the contacts.

#include <array>
#include <functional>
#include <string>

#include "app/storage/database.h"
#include "app/services/jobs/job_context.h"
#include "app/services/jobs/lead_review.h"

namespace glants::services::jobs {

class SearchJobService;  // app/services/jobs/service.h

inline constexpr size_t kCsvColumnCount = 17;
inline constexpr size_t kExportColumnCount = kCsvColumnCount + 4;

// The header names, in column order (the spreadsheet's; the CSV takes the first 17).
extern const std::array<const char*, kExportColumnCount> kExportColumns;

// One exported lead: each cell empty (std::monostate), an integer, the rating
// (double) or a text. Values the export leaves empty (no category, a rating or
// review count of 0, a missing keyword) are already empty here. After the CSV's
// columns: email_status (empty without an e-mail, "sin_verificar" for an address
// never checked), phone_type and phone_valid (1 or 0; both empty when unknown),
// whatsapp (international digits, or empty).
using ExportRow = std::array<storage::Value, kExportColumnCount>;

// Calls `row` for every lead of `job_id` that list_leads gives for the filters
// with only_new off, in its order; stops early when `row` returns false. Each
// page is read through the read retry of `reader`. Database failures pass on.
void for_each_export_row(JobPart& reader, long long job_id, const LeadFilters& filters,
                         const std::function<bool(const ExportRow&)>& row);

// The text a spreadsheet cell is written with: valid UTF-8 (stray bytes and the
// non-characters U+FFFE and U+FFFF become U+FFFD), literal "_xHHHH_" forms
// escaped so that they read back as written, and at most 32 767 characters as
// spreadsheets count them (UTF-16 units); a longer text is cut and ends in "…".
std::string spreadsheet_cell_text(std::string_view stored);

// The same rows a page at a time, for an export sent while it is read: each
// page starts after the last row of the one before (keyset), so nothing is
// held between pages, not even a database connection.
class ExportRowCursor {
 public:
  ExportRowCursor(long long job_id, const LeadFilters& filters);
  // Reads the next page through the read retry of `reader` and calls `row` for
  // each of its rows; false once no rows remain after it.
  bool next_page(JobPart& reader, const std::function<void(const ExportRow&)>& row);
  // The same through the service's read retry.
  bool next_page(SearchJobService& service, const std::function<void(const ExportRow&)>& row);

 private:
  LeadFilters filters_;
  storage::Params after_;  // (created_at, id) of the last row read; empty before the first page
  bool done_ = false;
};

// The CSV header line and one CSV line of a row, each ended by CR LF.
void append_csv_header(std::string& out);
void append_csv_row(std::string& out, const ExportRow& row);

}  // namespace glants::services::jobs
