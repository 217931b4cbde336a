#include "app/models/schemas.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "app/util/text.h"

namespace glants::models::schemas {
namespace {

size_t characters(const std::string& value) { return util::text::code_points(value).size(); }

std::string trim_lower(const std::string& value) { return util::text::to_lower(util::text::trim_whitespace(value)); }

// Length in bytes of the line break that starts at `at`, 0 when none does:
// LF, CR, CR LF, vertical tab, form feed, NEL (U+0085), the line separator
// (U+2028) and the paragraph separator (U+2029): every break that a text
// editor shows as a new line, so text pasted from any system splits alike.
size_t line_break_at(const std::string& text, size_t at) {
  switch (text[at]) {
    case '\n':
    case '\v':
    case '\f':
      return 1;
    case '\r':
      return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    default:
      break;
  }
  if (text.compare(at, 2, "\xC2\x85") == 0) return 2;
  if (text.compare(at, 3, "\xE2\x80\xA8") == 0 || text.compare(at, 3, "\xE2\x80\xA9") == 0) return 3;
  return 0;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t length = line_break_at(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    lines.push_back(text.substr(start, at - start));
    at += length;
    start = at;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

void check_length(const std::string& field, const std::string& value, size_t min, size_t max) {
  size_t count = characters(value);
  if (count < min || count > max) {
    throw SchemaError(field + " debe tener entre " + std::to_string(min) + " y " + std::to_string(max) +
                      " caracteres");
  }
}

void check_range(const std::string& field, long long value, long long min, long long max) {
  if (value < min || value > max) {
    throw SchemaError(field + " debe estar entre " + std::to_string(min) + " y " + std::to_string(max));
  }
}

// A coordinate must be a finite number within its range: NaN and infinities
// would otherwise be stored as null and the job would sweep no place at all.
void check_coordinate(const std::string& field, const std::optional<double>& value, double limit) {
  if (!value) return;
  if (!std::isfinite(*value) || *value < -limit || *value > limit) {
    throw SchemaError(field + " debe ser un numero entre " + std::to_string(static_cast<int>(-limit)) + " y " +
                      std::to_string(static_cast<int>(limit)));
  }
}

}  // namespace

std::vector<std::string> SearchJobCreate::keywords() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& line : split_lines(keywords_raw)) {
    std::string keyword = util::text::trim_whitespace(line);
    if (keyword.empty() || !seen.insert(keyword).second) continue;
    out.push_back(keyword);
  }
  return out;
}

void SearchJobCreate::validate() {
  check_length("name", name, 3, 180);
  if (city && characters(*city) > 160) throw SchemaError("city debe tener como maximo 160 caracteres");
  check_coordinate("latitude", latitude, 90);
  check_coordinate("longitude", longitude, 180);
  check_range("radius_meters", radius_meters, 1000, 50000);
  size_t keyword_characters = characters(keywords_raw);
  if (keyword_characters < 2) throw SchemaError("keywords_raw debe tener al menos 2 caracteres");
  if (keyword_characters > kMaxKeywordsRawCharacters) {
    throw SchemaError("keywords_raw debe tener como maximo " + std::to_string(kMaxKeywordsRawCharacters) +
                      " caracteres");
  }
  check_range("max_results_per_keyword", max_results_per_keyword, 1, 120);

  std::string mode = trim_lower(zone_mode);
  if (mode != "city" && mode != "coords") throw SchemaError("zone_mode debe ser city o coords");
  bool no_city = !city || util::text::trim_whitespace(*city).empty();
  if (mode == "city" && no_city) throw SchemaError("La ciudad es obligatoria cuando zone_mode es city");
  if (mode == "coords" && no_city) {
    throw SchemaError("Sin APIs pagas, para buscar por coordenadas tambien tenes que indicar una ciudad");
  }
  std::vector<std::string> keyword_list = keywords();
  if (keyword_list.empty()) throw SchemaError("Debes ingresar al menos una keyword");
  if (keyword_list.size() > kMaxKeywords) {
    throw SchemaError("Podes ingresar como maximo " + std::to_string(kMaxKeywords) + " keywords");
  }
  for (const std::string& keyword : keyword_list) {
    if (characters(keyword) > kMaxKeywordCharacters) {
      throw SchemaError("Cada keyword debe tener como maximo " + std::to_string(kMaxKeywordCharacters) +
                        " caracteres");
    }
  }
  std::string scope = trim_lower(source_scope);
  if (scope != "company_search" && scope != "paginas_amarillas") {
    throw SchemaError("source_scope debe ser paginas_amarillas");
  }
  source_scope = scope;
}

void LeadReviewUpdate::validate() const {
  check_length("review_status", review_status, 3, 24);
  if (notes && characters(*notes) > 2000) throw SchemaError("notes debe tener como maximo 2000 caracteres");
}

}  // namespace glants::models::schemas
