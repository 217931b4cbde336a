#pragma once
// The search plan of a job with coordinates: the centres that cover its circle
// and the radius each one covers, and the centre a progress message names.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glants::models {
struct SearchJob;
}

namespace glants::services::jobs {

// One centre of a job's search plan: "centro", a compass word, or a compass
// word followed by " exterior".
struct SearchCenter {
  double latitude = 0;
  double longitude = 0;
  std::string label;
};

// The centres that cover a job's circle, in plan order, and the radius each covers.
struct SearchPlan {
  std::vector<SearchCenter> centers;
  int sector_radius_meters = 0;
};

// The plan of centres over the circle (latitude, longitude, radius_meters): the
// centre alone for small searches, a ring of four for medium ones, a ring of
// eight (plus an outer ring of four for wide or large ones) otherwise.
SearchPlan build_search_plan(double latitude, double longitude, int radius_meters, int desired_results);

// The point `distance` metres from (latitude, longitude) along `bearing` degrees
// (0 north, 90 east), on a flat earth of 111320 m per degree.
std::pair<double, double> offset_point(double latitude, double longitude, int distance, int bearing);

// "norte", "noreste", ... for the eight bearings 0, 45, ..., 315; throws
// std::invalid_argument for any other bearing.
std::string angle_label(int bearing);

// The plan for the job's coordinates, radius and maximum per keyword. Only for
// jobs that have both coordinates (a missing one counts as 0).
SearchPlan search_plan_of(const models::SearchJob& job);

// The label of the first plan centre whose label occurs as whole words in the
// lower-cased message ("este" is not read inside "sudoeste"); absent for an
// absent or empty message or when none occurs.
std::optional<std::string> infer_current_scan_label(const std::optional<std::string>& progress_message,
                                                    const std::vector<SearchCenter>& centers);

}  // namespace glants::services::jobs
