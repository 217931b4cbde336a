#pragma once
// A lead candidate: what a source result becomes before it is keyed and
// stored. Every field has the column of the same name in `glants`.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace glants::jobs {

struct LeadCandidate {
  std::string source_keyword;
  std::optional<std::string> keyword_group;
  std::optional<std::string> google_place_id;
  std::string name;
  std::string normalized_name;
  std::optional<std::string> category_text;
  std::optional<std::string> category_group;
  std::optional<std::string> primary_type;
  std::optional<std::string> phone;
  std::optional<std::string> normalized_phone;
  std::optional<std::string> website;
  std::optional<std::string> website_domain;
  std::optional<std::string> email;
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> province;
  std::optional<std::string> country;
  std::optional<std::string> postal_code;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<double> rating;
  std::optional<int> review_count;
  std::optional<std::string> business_status;
  std::optional<std::string> maps_url;
  // A map of text to text (the OpenStreetMap element's tags), or absent.
  std::optional<std::map<std::string, std::string>> opening_hours_json;
  std::vector<std::string> matched_keywords_json;
  int score = 0;
};

// Identity key → lead id of the leads linked to the job being swept.
using JobKeyMap = std::map<std::string, long long>;

}  // namespace glants::jobs
