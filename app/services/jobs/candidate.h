#pragma once
// A lead candidate: what a source result becomes before it is keyed and
// stored. Every field has the column of the same name in `glants`; the two
// JSON columns are held as the values they encode.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/lead_fields.h"

namespace glants::models {
struct Lead;
}

namespace glants::services::jobs {

struct LeadCandidate : models::LeadDetails {
  // A map of text to text (the OpenStreetMap element's tags), or absent.
  std::optional<std::map<std::string, std::string>> opening_hours_json;
  std::vector<std::string> matched_keywords_json;
};

// Identity key → lead id of the leads linked to the job being swept.
using JobKeyMap = std::map<std::string, long long>;

// What storing one candidate did: a new lead (written by the next commit),
// or a merge into a lead the job or the bank already holds.
struct StagedCandidate {
  bool inserted = false;
  bool duplicated = false;
  std::string key;                     // the candidate's identity key
  std::shared_ptr<models::Lead> lead;  // the new lead, when inserted
};

}  // namespace glants::services::jobs
