// Reading the export rows page by page.
#include "app/services/jobs/export_rows.h"

#include "app/services/jobs/lead_query.h"
#include "app/services/jobs/service.h"

namespace glants::jobs {
namespace {

constexpr long long kPageRows = 2000;

// The 17 columns of the CSV, then category_text (the category's fall-back),
// created_at (the page boundary) and the contact verdicts, in this order.
constexpr const char* kSelect =
    "SELECT id, job_id, review_status, name, category_group, phone, email, website, city, province, country, "
    "rating, review_count, score, duplicate_group_key, merged_into_lead_id, source_keyword, category_text, created_at, "
    "email_status, phone_type, phone_valid, whatsapp FROM glants";
constexpr size_t kCategory = 4, kEmail = 6, kRating = 11, kReviewCount = 12, kCategoryText = 17, kCreatedAt = 18,
                 kEmailStatus = 19, kPhoneType = 20, kPhoneValid = 21, kWhatsapp = 22;

bool is_empty_text(const db::Value& value) {
  auto text = std::get_if<std::string>(&value);
  return db::is_null(value) || (text && text->empty());
}

ExportRow export_row(db::ResultRow& values) {
  ExportRow row;
  for (size_t i = 0; i < kCsvColumnCount; ++i) row[i] = std::move(values[i]);
  if (!is_empty_text(row[kEmail])) {
    row[kCsvColumnCount] = is_empty_text(values[kEmailStatus]) ? db::Value(std::string("sin_verificar"))
                                                               : std::move(values[kEmailStatus]);
  }
  row[kCsvColumnCount + 1] = std::move(values[kPhoneType]);
  row[kCsvColumnCount + 2] = std::move(values[kPhoneValid]);
  row[kCsvColumnCount + 3] = std::move(values[kWhatsapp]);
  if (is_empty_text(row[kCategory])) row[kCategory] = std::move(values[kCategoryText]);
  if (db::as_double(row[kRating]).value_or(0) == 0) row[kRating] = std::monostate{};
  else row[kRating] = *db::as_double(row[kRating]);
  if (db::as_integer(row[kReviewCount]).value_or(0) == 0) row[kReviewCount] = std::monostate{};
  return row;
}

}  // namespace

const std::array<const char*, kExportColumnCount> kExportColumns = {
    "id",     "job_id",  "review_status", "name",         "category_group",      "phone",
    "email",  "website", "city",          "province",     "country",             "rating",
    "review_count", "score", "duplicate_group_key", "merged_into_lead_id", "source_keyword",
    "email_status", "phone_type", "phone_valid", "whatsapp"};

ExportRowCursor::ExportRowCursor(long long job_id, const LeadFilters& filters) : filters_(filters) {
  filters_.job_id = job_id;
  filters_.only_new = false;
}

bool ExportRowCursor::next_page(JobPart& reader, const std::function<void(const ExportRow&)>& row) {
  if (done_) return false;
  db::UnitOfWork& db = reader.context().db;
  LeadCondition condition = lead_condition(filters_, db.dialect());
  // Keyset pages: each page starts below the (created_at, id) of the previous page's last row.
  std::string sql = std::string(kSelect) + condition.where + (after_.empty() ? "" : " AND (created_at, id) < (?, ?)") +
                    kNewestLeadsFirst + " LIMIT ?";
  db::Params params = condition.params;
  params.insert(params.end(), after_.begin(), after_.end());
  params.emplace_back(std::in_place_type<long long>, kPageRows);
  auto page = reader._call_with_retry([&] { return db.query(sql, params); });
  done_ = static_cast<long long>(page.size()) < kPageRows;
  if (!page.empty()) after_ = {page.back()[kCreatedAt], page.back()[0]};
  for (auto& values : page) row(export_row(values));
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

}  // namespace glants::jobs
