// Spreadsheet export of a job's leads: the CSV's rows and columns written by
// libxlsxwriter in constant-memory mode, one row to disk at a time.
#include <xlsxwriter.h>

#include <stdexcept>

#include "app/services/jobs/export_rows.h"
#include "app/services/jobs/service.h"

namespace glants::jobs {
namespace {

// Column widths in characters, in export column order.
// The longest text a cell holds, in characters.
constexpr size_t kCellTextMax = 32767;

constexpr double kColumnWidths[kSpreadsheetColumnCount] = {8, 8, 14, 36, 18, 20, 30, 34, 18, 18, 12, 8, 10, 8, 34, 12, 20, 16};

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

lxw_error write_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t column, const db::Value& cell) {
  if (auto integer = std::get_if<long long>(&cell)) {
    return worksheet_write_number(sheet, row, column, static_cast<double>(*integer), nullptr);
  }
  if (auto real = std::get_if<double>(&cell)) return worksheet_write_number(sheet, row, column, *real, nullptr);
  if (auto text = std::get_if<std::string>(&cell)) {
    if (text->empty()) return LXW_NO_ERROR;
    // Longer texts are cut (counted in bytes, which never exceed the characters) at a character boundary.
    std::string value = *text;
    if (value.size() > kCellTextMax) {
      size_t cut = kCellTextMax;
      while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
      value.resize(cut);
    }
    return worksheet_write_string(sheet, row, column, value.c_str(), nullptr);
  }
  return LXW_NO_ERROR;
}

}  // namespace

void SearchJobService::write_leads_xlsx(long long job_id, const LeadFilters& filters,
                                        const std::filesystem::path& path) {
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
  for (lxw_col_t column = 0; column < kSpreadsheetColumnCount; ++column) {
    check(worksheet_set_column(sheet, column, column, kColumnWidths[column], nullptr));
  }
  worksheet_freeze_panes(sheet, 1, 0);
  for (lxw_col_t column = 0; column < kSpreadsheetColumnCount; ++column) {
    check(worksheet_write_string(sheet, 0, column, kExportColumns[column], bold));
  }
  lxw_row_t row = 0;
  for_each_export_row(*this, job_id, filters, [&](const ExportRow& values) {
    ++row;
    for (lxw_col_t column = 0; column < kSpreadsheetColumnCount; ++column) check(write_cell(sheet, row, column, values[column]));
    return true;
  });
  check(worksheet_autofilter(sheet, 0, 0, row, kSpreadsheetColumnCount - 1));
  closer.workbook = nullptr;
  check(workbook_close(workbook));
}

}  // namespace glants::jobs
