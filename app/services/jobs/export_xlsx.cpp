// Spreadsheet export of a job's leads: the CSV's rows and columns written by
// libxlsxwriter in constant-memory mode, one row to disk at a time.
#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "app/services/jobs/export_rows.h"
#include "app/services/jobs/job_export.h"
#include "app/util/text.h"

namespace glants::services::jobs {
namespace {

// The longest text a cell holds, in characters as spreadsheets count them
// (UTF-16 units).
constexpr size_t kCellTextMax = 32767;

// Column widths in characters, in export column order.
constexpr double kColumnWidths[kExportColumnCount] = {8, 8, 14, 36, 18, 20, 30, 34, 18, 18, 12, 8, 10, 8, 34, 12, 20,
                                                      20, 12, 12, 16};

void check(lxw_error error) {
  if (error != LXW_NO_ERROR) {
    throw std::runtime_error(std::string("No se pudo escribir la planilla: ") + lxw_strerror(error));
  }
}

// Closes the workbook when the export stops early, so its temporary files go.
struct WorkbookCloser {
  lxw_workbook* workbook;
  ~WorkbookCloser() {
    if (workbook) workbook_close(workbook);
  }
};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "_x0041_" in a cell's XML is the escape of "A"; a text that holds it literally
// has its "_" escaped in turn, so a reader gives back what was stored.
bool starts_escape_form(std::string_view text, size_t at) {
  return text.size() - at >= 7 && text[at] == '_' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
         is_hex(text[at + 2]) && is_hex(text[at + 3]) && is_hex(text[at + 4]) && is_hex(text[at + 5]) &&
         text[at + 6] == '_';
}

}  // namespace

std::string spreadsheet_cell_text(std::string_view stored) {
  static constexpr std::string_view kEllipsis = "\u2026";
  static constexpr std::string_view kReplacement = "\uFFFD";
  static constexpr std::string_view kEscapedUnderscore = "_x005F";
  const std::string text = util::text::sanitize_utf8(stored);
  std::string out;
  out.reserve(std::min(text.size(), kCellTextMax * 4) + 16);
  // Both counts stay within the limit: the characters a reader gets back, and
  // the characters of the written form (libxlsxwriter refuses a longer one).
  size_t shown = 0, written = 0;
  for (size_t at = 0; at < text.size();) {
    char32_t code_point = 0;
    size_t length = util::text::decode_utf8_at(text, at, code_point);
    if (length == 0) length = 1;  // cannot happen after sanitize_utf8
    std::string_view piece(text.data() + at, length);
    bool escape = starts_escape_form(text, at);
    // U+FFFE and U+FFFF are not characters of XML: the sheet would not open.
    if (code_point == 0xFFFE || code_point == 0xFFFF) piece = kReplacement;
    size_t units = code_point > 0xFFFF ? 2 : 1;
    size_t more = escape ? kEscapedUnderscore.size() + 1 : 1;
    bool last = at + length >= text.size();
    size_t room = last ? kCellTextMax : kCellTextMax - 1;  // one left for the ellipsis
    if (shown + units > room || written + more > room) {
      out += kEllipsis;
      return out;
    }
    if (escape) out += kEscapedUnderscore;
    out += piece;
    shown += units;
    written += more;
    at += length;
  }
  return out;
}

namespace {

lxw_error write_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, const storage::Value& cell) {
  if (auto integer = std::get_if<long long>(&cell)) {
    return worksheet_write_number(sheet, row, column, static_cast<double>(*integer), nullptr);
  }
  if (auto real = std::get_if<double>(&cell)) return worksheet_write_number(sheet, row, column, *real, nullptr);
  if (auto text = std::get_if<std::string>(&cell)) {
    if (text->empty()) return LXW_NO_ERROR;
    return worksheet_write_string(sheet, row, column, spreadsheet_cell_text(*text).c_str(), nullptr);
  }
  return LXW_NO_ERROR;
}

}  // namespace

void JobExport::write_leads_xlsx(long long job_id, const LeadFilters& filters, const std::filesystem::path& path) {
  std::string file = path.string();
  std::string folder = path.parent_path().empty() ? "." : path.parent_path().string();
  lxw_workbook_options options = {};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = folder.data();
  options.use_zip64 = LXW_TRUE;
  lxw_workbook* workbook = workbook_new_opt(file.c_str(), &options);
  if (!workbook) throw std::runtime_error("No se pudo crear la planilla " + file);
  WorkbookCloser closer{workbook};
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Leads");
  lxw_format* bold = workbook_add_format(workbook);
  format_set_bold(bold);
  for (lxw_col_t column = 0; column < kExportColumnCount; ++column) {
    check(worksheet_set_column(sheet, column, column, kColumnWidths[column], nullptr));
  }
  worksheet_freeze_panes(sheet, 1, 0);
  for (lxw_col_t column = 0; column < kExportColumnCount; ++column) {
    check(worksheet_write_string(sheet, 0, column, kExportColumns[column], bold));
  }
  lxw_row_t row = 0;
  for_each_export_row(*this, job_id, filters, [&](const ExportRow& values) {
    ++row;
    for (lxw_col_t column = 0; column < kExportColumnCount; ++column) check(write_cell(sheet, row, column, values[column]));
    return true;
  });
  check(worksheet_autofilter(sheet, 0, 0, row, kExportColumnCount - 1));
  closer.workbook = nullptr;
  check(workbook_close(workbook));
}

}  // namespace glants::services::jobs
