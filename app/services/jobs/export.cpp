// CSV export of a job's leads, streamed in pieces.
#include <charconv>

#include "app/services/jobs/export_rows.h"
#include "app/services/jobs/service.h"

namespace glants::jobs {
namespace {

constexpr size_t kPieceBytes = 256 * 1024;

void append_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The shortest decimal text that reads back as the same value, always with a
// decimal point unless written with an exponent (4.5, 4.0, 1e-05).
void append_real(std::string& out, double value) {
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  out += text;
  if (error == std::errc() && text.find_first_of(".en") == std::string_view::npos) out += ".0";
}

void append_cell(std::string& out, const db::Value& cell) {
  if (auto integer = std::get_if<long long>(&cell)) {
    out += std::to_string(*integer);
  } else if (auto real = std::get_if<double>(&cell)) {
    append_real(out, *real);
  } else if (auto text = std::get_if<std::string>(&cell)) {
    append_field(out, *text);
  } else if (auto stamp = std::get_if<db::DateTime>(&cell)) {
    out += db::format_datetime(*stamp);
  }
}

}  // namespace

void SearchJobService::write_leads_csv(long long job_id, const LeadFilters& filters, const ExportSink& write) {
  std::string piece;
  piece.reserve(kPieceBytes + 4096);
  for (size_t i = 0; i < kCsvColumnCount; ++i) {
    if (i) piece += ',';
    piece += kExportColumns[i];
  }
  piece += "\r\n";
  bool open = true;
  for_each_export_row(*this, job_id, filters, [&](const ExportRow& row) {
    for (size_t i = 0; i < kCsvColumnCount; ++i) {
      if (i) piece += ',';
      append_cell(piece, row[i]);
    }
    piece += "\r\n";
    if (piece.size() >= kPieceBytes) {
      open = write(piece);
      piece.clear();
    }
    return open;
  });
  if (open && !piece.empty()) write(piece);
}

std::string SearchJobService::export_leads_csv(long long job_id, const LeadFilters& filters) {
  std::string text;
  write_leads_csv(job_id, filters, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

}  // namespace glants::jobs
