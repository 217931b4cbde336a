// CSV export of a job's leads, streamed in pieces.
#include <charconv>
#include <cstdint>
#include <cstring>

#include "app/services/jobs/export_rows.h"
#include "app/services/jobs/job_export.h"
#include "app/util/text.h"

namespace glants::services::jobs {
namespace {

// Rows arrive one at a time from for_each_export_row, are turned into CSV text in one buffer, and
// go to the sink whenever the buffer passes this size. The header is written even when no lead
// matches. A sink that returns false ends the reading as well as the writing.
constexpr size_t kPieceBytes = 256 * 1024;

// A spreadsheet that opens the file takes a text beginning with one of these
// for a formula (a business named "=HYPERLINK(...)" would become a live link);
// a leading apostrophe keeps it text, as is common practice for CSV exports.
bool looks_like_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// Whether the field must be quoted: it holds a comma, a double quote, CR or LF.
// Eight bytes at a time (std::find_first_of asks memchr once per character).
bool needs_quotes(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto holds = [](uint64_t word, unsigned char c) {
    uint64_t x = word ^ (kOnes * c);
    return (x - kOnes) & ~x & kHighs;
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (holds(word, ',') | holds(word, '"') | holds(word, '\r') | holds(word, '\n')) return true;
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void append_field(std::string& out, std::string_view stored) {
  // The file is UTF-8 even when a stored text is not: a stray byte becomes U+FFFD.
  std::string repaired;
  std::string_view text = stored;
  if (!util::text::is_valid_utf8(stored)) text = repaired = util::text::sanitize_utf8(stored);
  bool quoted = needs_quotes(text);
  if (quoted) out += '"';
  if (looks_like_formula(text)) out += '\'';
  if (!quoted) {
    out += text;
    return;
  }
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The shortest plain decimal text that reads back as the same value, always
// with a decimal point and never with an exponent (4.5, 4.0, 0.00001).
void append_real(std::string& out, double value) {
  char buffer[400];  // the longest fixed form of a double is 309 digits and a point
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return;  // not finite: left empty
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  out += text;
  if (text.find('.') == std::string_view::npos) out += ".0";
}

void append_cell(std::string& out, const storage::Value& cell) {
  if (auto integer = std::get_if<long long>(&cell)) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, *integer).ptr;
    out.append(buffer, static_cast<size_t>(end - buffer));
  } else if (auto real = std::get_if<double>(&cell)) {
    append_real(out, *real);
  } else if (auto text = std::get_if<std::string>(&cell)) {
    append_field(out, *text);
  } else if (auto stamp = std::get_if<storage::DateTime>(&cell)) {
    out += storage::format_datetime(*stamp);
  }
}

}  // namespace

void append_csv_header(std::string& out) {
  for (size_t i = 0; i < kCsvColumnCount; ++i) {
    if (i) out += ',';
    out += kExportColumns[i];
  }
  out += "\r\n";
}

void append_csv_row(std::string& out, const ExportRow& row) {
  for (size_t i = 0; i < kCsvColumnCount; ++i) {
    if (i) out += ',';
    append_cell(out, row[i]);
  }
  out += "\r\n";
}

void JobExport::write_leads_csv(long long job_id, const LeadFilters& filters, const ExportSink& write) {
  std::string piece;
  piece.reserve(kPieceBytes + 4096);
  append_csv_header(piece);
  bool open = true;
  for_each_export_row(*this, job_id, filters, [&](const ExportRow& row) {
    append_csv_row(piece, row);
    if (piece.size() >= kPieceBytes) {
      open = write(piece);
      piece.clear();
    }
    return open;
  });
  if (open && !piece.empty()) write(piece);
}

std::string JobExport::export_leads_csv(long long job_id, const LeadFilters& filters) {
  std::string text;
  write_leads_csv(job_id, filters, [&](std::string_view piece) {
    text += piece;
    return true;
  });
  return text;
}

}  // namespace glants::services::jobs
