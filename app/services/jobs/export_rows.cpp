// Reading the export rows page by page.
#include "app/services/jobs/export_rows.h"

#include "app/services/jobs/lead_query.h"
#include "app/services/jobs/service.h"

#include <exception>

namespace glants::services::jobs {
namespace {

// Leads are read newest first in pages of this size, so a large export never holds more than one
// page of rows. Each database row is reshaped into an export row and passed to the callback, which
// can stop the export by returning false. The select list, the column indexes and the header names
// share one order and must be changed together.
constexpr long long kPageRows = 2000;

// The 17 columns of the CSV, then category_text (the category's fall-back),
// created_at (the page boundary) and the contact verdicts, in this order.
constexpr const char* kSelect =
    "SELECT id, job_id, review_status, name, category_group, phone, email, website, city, province, country, "
    "rating, review_count, score, duplicate_group_key, merged_into_lead_id, source_keyword, category_text, created_at, "
    "email_status, phone_type, phone_valid, whatsapp FROM glants";
constexpr size_t kCategory = 4, kEmail = 6, kRating = 11, kReviewCount = 12, kCategoryText = 17, kCreatedAt = 18,
                 kEmailStatus = 19, kPhoneType = 20, kPhoneValid = 21, kWhatsapp = 22;

bool is_empty_text(const storage::Value& value) {
  auto text = std::get_if<std::string>(&value);
  return storage::is_null(value) || (text && text->empty());
}

// Fills `row` from the values read, assigning into what it already holds (a
// row reused for a whole export keeps its texts' storage).
void fill_export_row(const storage::ResultRow& values, ExportRow& row) {
  for (size_t i = 0; i < kCsvColumnCount; ++i) row[i] = values[i];
  if (is_empty_text(row[kEmail])) {
    row[kCsvColumnCount] = std::monostate{};
  } else if (is_empty_text(values[kEmailStatus])) {
    row[kCsvColumnCount] = std::string("sin_verificar");
  } else {
    row[kCsvColumnCount] = values[kEmailStatus];
  }
  row[kCsvColumnCount + 1] = values[kPhoneType];
  row[kCsvColumnCount + 2] = values[kPhoneValid];
  row[kCsvColumnCount + 3] = values[kWhatsapp];
  if (is_empty_text(row[kCategory])) row[kCategory] = values[kCategoryText];
  if (storage::as_double(row[kRating]).value_or(0) == 0) row[kRating] = std::monostate{};
  else row[kRating] = *storage::as_double(row[kRating]);
  if (storage::as_integer(row[kReviewCount]).value_or(0) == 0) row[kReviewCount] = std::monostate{};
}

}  // namespace

const std::array<const char*, kExportColumnCount> kExportColumns = {
    "id",     "job_id",  "review_status", "name",         "category_group",      "phone",
    "email",  "website", "city",          "province",     "country",             "rating",
    "review_count", "score", "duplicate_group_key", "merged_into_lead_id", "source_keyword",
    "email_status", "phone_type", "phone_valid", "whatsapp"};

// Reads one page of the export through the read retry of `reader`, a row at a
// time. A failure after rows were handed over is not retried (they would be
// handed over twice): it passes on.
struct ExportPageReader {
  static void read(JobPart& reader, storage::UnitOfWork& db, const std::string& sql, const storage::Params& params,
                   const storage::Connection::RowVisitor& visit) {
    bool handed = false;
    std::exception_ptr after_rows;
    reader._call_with_retry([&] {
      try {
        db.query_each(sql, params, [&](storage::ResultRow& values) {
          handed = true;
          visit(values);
        });
      } catch (const storage::DatabaseError&) {
        if (!handed) throw;
        after_rows = std::current_exception();
      }
    });
    if (after_rows) std::rethrow_exception(after_rows);
  }
};

ExportRowCursor::ExportRowCursor(long long job_id, const LeadFilters& filters) : filters_(filters) {
  filters_.job_id = job_id;
  filters_.only_new = false;
}

bool ExportRowCursor::next_page(JobPart& reader, const std::function<void(const ExportRow&)>& row) {
  if (done_) return false;
  storage::UnitOfWork& db = reader.context().db;
  LeadCondition condition = lead_condition(filters_, db.dialect());
  // Keyset pages: each page starts below the (created_at, id) of the previous page's last row.
  std::string sql = std::string(kSelect) + condition.where + (after_.empty() ? "" : " AND (created_at, id) < (?, ?)") +
                    kNewestLeadsFirst + " LIMIT ?";
  storage::Params params = condition.params;
  params.insert(params.end(), after_.begin(), after_.end());
  params.emplace_back(std::in_place_type<long long>, kPageRows);
  long long read = 0;
  ExportRow values;
  ExportPageReader::read(reader, db, sql, params, [&](storage::ResultRow& columns) {
    ++read;
    if (after_.empty()) after_.resize(2);
    after_[0] = columns[kCreatedAt];
    after_[1] = columns[0];
    fill_export_row(columns, values);
    row(values);
  });
  done_ = read < kPageRows;
  return !done_;
}

bool ExportRowCursor::next_page(SearchJobService& service, const std::function<void(const ExportRow&)>& row) {
  JobPart reader(service.context());
  return next_page(reader, row);
}

void for_each_export_row(JobPart& reader, long long job_id, const LeadFilters& filters,
                         const std::function<bool(const ExportRow&)>& row) {
  ExportRowCursor cursor(job_id, filters);
  bool open = true;
  bool more = true;
  while (open && more) {
    more = cursor.next_page(reader, [&](const ExportRow& values) {
      if (open) open = row(values);
    });
  }
}

}  // namespace glants::services::jobs
