// Fuzzes the handling of Overpass answers: element scoring, address and
// category building, the selection and order of the records, and the query
// built from a keyword. Input: JSON text shaped like an Overpass answer; an
// optional top-level "keyword" (and "city", "province") steers the scoring.
// Seeds: tests/fixtures/osm/*.json.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/services/overpass_osm.h"
#include "app/services/overpass_osm_internal.h"

namespace {

using namespace glants::services::overpass_osm;

std::string text_or(const nlohmann::json& answer, const char* key, const char* fallback) {
  if (answer.is_object()) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Number of Overpass QL string literals, read as the QL lexer does.
std::size_t ql_literal_count(const std::string& query) {
  std::size_t count = 0;
  bool inside = false;
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (inside && query[i] == '\\') {
      ++i;
    } else if (query[i] == '"') {
      if (inside) ++count;
      inside = !inside;
    }
  }
  if (inside) std::abort();  // an unterminated literal
  return count;
}

void check_query(const std::string& keyword) {
  std::string query = _build_bbox_query(-32.0011, -64.5845, -31.9541, -64.54, keyword, 240);
  std::size_t expected = 2 * _keyword_tag_hints(keyword).size() + (_build_text_regex(keyword) ? 3 * 6 : 0);
  // A keyword must never add or end a string literal of the query.
  if (ql_literal_count(query) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  auto answer = nlohmann::json::parse(data, data + size, nullptr, false);
  if (answer.is_discarded()) return 0;

  const std::string keyword = text_or(answer, "keyword", "Cabañas en Villa General Belgrano");
  const std::string city = text_or(answer, "city", "Villa General Belgrano");
  std::optional<std::string> province;
  if (answer.is_object() && answer.contains("province")) province = text_or(answer, "province", "");

  check_query(keyword);

  if (answer.is_object() && answer.contains("elements") && answer["elements"].is_array()) {
    for (const auto& element : answer["elements"]) {
      Tags tags = _element_tags(element);
      AddressParts address = _build_address(tags, city, province);
      if (address.address && address.address->empty()) std::abort();
      (void)_category_text(tags);
      (void)_element_lat_lon(element);
      if (auto name = _pick_name(tags)) {
        if (_local_relevance_score(tags, keyword, *name) < 0) std::abort();
      }
    }
  }

  const int max_results = 7;
  auto found = _businesses_from_answer(answer, keyword, city, province, max_results, "https://www.openstreetmap.org");
  if (found.size() > static_cast<std::size_t>(max_results)) std::abort();
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].name.empty() || found[i].relevance_score <= 0 || found[i].osm_id == 0) std::abort();
    if (i > 0 && found[i - 1].relevance_score < found[i].relevance_score) std::abort();
  }
  return 0;
}
