// The search plan of a job with coordinates and the centre a progress message names.
#include "app/services/jobs/search_plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "app/models/models.h"
#include "app/util/text.h"

namespace glants::services::jobs {
namespace {

constexpr double kMetersPerDegree = 111320.0;
constexpr double kPi = 3.14159265358979323846;

// int(radius × factor): the product truncated towards zero.
int scaled(int radius_meters, double factor) { return static_cast<int>(radius_meters * factor); }

// A letter of a word: ASCII letters and every byte of a non-ASCII character.
bool is_word_byte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) || byte >= 0x80;
}

// True when `word` occurs in `text` with no letter right before or after it, so
// that "este" is not found inside "sudoeste" or "noroeste".
bool contains_word(const std::string& text, const std::string& word) {
  if (word.empty()) return false;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    size_t end = at + word.size();
    bool starts = at == 0 || !is_word_byte(text[at - 1]);
    bool ends = end == text.size() || !is_word_byte(text[end]);
    if (starts && ends) return true;
  }
  return false;
}

// Adds the centres `distance` metres away along `bearings`, labelled with `suffix`.
void add_ring(SearchPlan& plan, double latitude, double longitude, int distance, const std::vector<int>& bearings,
              const std::string& suffix) {
  for (int bearing : bearings) {
    auto [lat, lng] = offset_point(latitude, longitude, distance, bearing);
    plan.centers.push_back({lat, lng, angle_label(bearing) + suffix});
  }
}

}  // namespace

SearchPlan build_search_plan(double latitude, double longitude, int radius_meters, int desired_results) {
  SearchPlan plan;
  plan.centers.push_back({latitude, longitude, "centro"});
  if (radius_meters <= 4000 && desired_results <= 20) {
    plan.sector_radius_meters = radius_meters;
    return plan;
  }
  if (radius_meters <= 12000 && desired_results <= 80) {
    add_ring(plan, latitude, longitude, std::max(1200, scaled(radius_meters, 0.42)), {0, 90, 180, 270}, "");
    plan.sector_radius_meters = std::max(1500, scaled(radius_meters, 0.55));
    return plan;
  }
  int inner = std::max(1200, scaled(radius_meters, 0.36));
  add_ring(plan, latitude, longitude, inner, {0, 45, 90, 135, 180, 225, 270, 315}, "");
  if (desired_results > 120 || radius_meters > 18000) {
    int outer = std::max(inner + 800, scaled(radius_meters, 0.68));
    add_ring(plan, latitude, longitude, outer, {0, 90, 180, 270}, " exterior");
  }
  plan.sector_radius_meters = std::max(1500, scaled(radius_meters, plan.centers.size() <= 9 ? 0.38 : 0.3));
  return plan;
}

std::pair<double, double> offset_point(double latitude, double longitude, int distance, int bearing) {
  double b = bearing * kPi / 180.0;
  double latitude_change = distance * std::cos(b) / kMetersPerDegree;
  // The floor keeps the longitude change finite near the poles.
  double c = std::max(0.2, std::cos(latitude * kPi / 180.0));
  double longitude_change = distance * std::sin(b) / (kMetersPerDegree * c);
  return {latitude + latitude_change, longitude + longitude_change};
}

std::string angle_label(int bearing) {
  static const std::pair<int, const char*> kWords[] = {{0, "norte"},     {45, "noreste"},  {90, "este"},
                                                       {135, "sudeste"}, {180, "sur"},     {225, "sudoeste"},
                                                       {270, "oeste"},   {315, "noroeste"}};
  for (const auto& [degrees, word] : kWords) {
    if (degrees == bearing) return word;
  }
  throw std::invalid_argument("rumbo sin nombre: " + std::to_string(bearing));
}

SearchPlan search_plan_of(const models::SearchJob& job) {
  return build_search_plan(job.latitude.value_or(0), job.longitude.value_or(0), job.radius_meters,
                           job.max_results_per_keyword);
}

std::optional<std::string> infer_current_scan_label(const std::optional<std::string>& progress_message,
                                                    const std::vector<SearchCenter>& centers) {
  if (!progress_message || progress_message->empty()) return std::nullopt;
  std::string message = util::text::to_lower(*progress_message);
  for (const SearchCenter& center : centers) {
    if (contains_word(message, util::text::to_lower(center.label))) return center.label;
  }
  return std::nullopt;
}

}  // namespace glants::services::jobs
