#pragma once
// The export of a job's leads as CSV and as a spreadsheet (export.cpp, export_xlsx.cpp).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/services/jobs/job_context.h"
#include "app/services/jobs/lead_review.h"

namespace glants::services::jobs {

class JobExport : public JobPart {
 public:
  using JobPart::JobPart;

  // Receives the export piece by piece; returns false to stop it (the client went away).
  using ExportSink = std::function<bool(std::string_view piece)>;
  // The CSV of the job's leads that list_leads gives for the filters with only_new off
  // (historical duplicates and merged leads included), newest first: UTF-8 without a
  // byte-order mark, the 17-name header, CRLF after every record, fields quoted only when
  // they hold a comma, a double quote, CR or LF. `filters.job_id` is replaced by `job_id`.
  std::string export_leads_csv(long long job_id, const LeadFilters& filters = {});
  // The same text handed to `write` in pieces, with a bounded number of rows in memory.
  // Database failures pass on (what was written stays written).
  void write_leads_csv(long long job_id, const LeadFilters& filters, const ExportSink& write);
  // The same rows and columns, then email_status, phone_type and phone_valid (the
  // verdicts on the contacts), as a spreadsheet written to the file `path` in the
  // library's constant-memory mode (its temporary files go to the folder of `path`):
  // numbers as numeric cells, every text (phones included) as text, a bold frozen header
  // row and an auto-filter. Throws std::runtime_error when the file cannot be written.
  void write_leads_xlsx(long long job_id, const LeadFilters& filters, const std::filesystem::path& path);
};

}  // namespace glants::services::jobs
