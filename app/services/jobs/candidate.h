#pragma once
// A lead candidate: what a source result becomes before it is keyed and
// stored. Every field has the column of the same name in `glants`; the two
// JSON columns are held as the values they encode.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/models/lead_fields.h"

namespace glants::jobs {

struct LeadCandidate : models::LeadDetails {
  // A map of text to text (the OpenStreetMap element's tags), or absent.
  std::optional<std::map<std::string, std::string>> opening_hours_json;
  std::vector<std::string> matched_keywords_json;
};

// Identity key → lead id of the leads linked to the job being swept.
using JobKeyMap = std::map<std::string, long long>;

}  // namespace glants::jobs
