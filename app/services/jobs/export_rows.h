#pragma once
// The rows of a lead export (CSV and spreadsheet alike): the 17 columns of
// every lead of one job that matches the filters, newest first, read a page
// at a time so that a job of any size is exported in bounded memory.

#include <array>
#include <functional>
#include <string>

#include "app/database.h"
#include "app/services/jobs/service.h"

namespace glants::jobs {

inline constexpr size_t kExportColumnCount = 17;
// The spreadsheet has one column more at the end, `whatsapp`; the CSV keeps its 17.
inline constexpr size_t kSpreadsheetColumnCount = kExportColumnCount + 1;

// The header names, in column order (the spreadsheet's; the CSV takes the first 17).
extern const std::array<const char*, kSpreadsheetColumnCount> kExportColumns;

// One exported lead: each cell empty (std::monostate), an integer, the rating
// (double) or a text. Values the export leaves empty (no category, a rating or
// review count of 0, a missing keyword) are already empty here.
using ExportRow = std::array<db::Value, kSpreadsheetColumnCount>;

// Calls `row` for every lead of `job_id` that list_leads gives for the filters
// with only_new off, in its order; stops early when `row` returns false. Each
// page is read through the read retry. Database failures pass on.
void for_each_export_row(SearchJobService& service, long long job_id, const LeadFilters& filters,
                         const std::function<bool(const ExportRow&)>& row);

// The text a spreadsheet cell is written with: valid UTF-8 (stray bytes and the
// non-characters U+FFFE and U+FFFF become U+FFFD), literal "_xHHHH_" forms
// escaped so that they read back as written, and at most 32 767 characters as
// spreadsheets count them (UTF-16 units); a longer text is cut and ends in "…".
std::string spreadsheet_cell_text(std::string_view stored);

}  // namespace glants::jobs
