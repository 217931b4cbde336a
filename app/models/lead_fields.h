#pragma once
// Field blocks that a lead shares with what it is made from. The address and
// position of a business read the same in a directory listing, an
// OpenStreetMap element, a lead candidate and a stored lead; the descriptive
// fields of a lead read the same in its candidate and its row. Each record
// derives from the block, so the fields keep their names and one assignment
// copies a whole block. Every field has the `glants` column of the same name.

#include <optional>
#include <string>

namespace glants::models {

// The postal address of a business: one line, and its parts.
struct PostalAddress {
  std::optional<std::string> address;  // on one line
  std::optional<std::string> city;
  std::optional<std::string> province;
  std::optional<std::string> country;
  std::optional<std::string> postal_code;

  bool operator==(const PostalAddress&) const = default;
};

// Where a business is: its postal address and its position.
struct BusinessLocation : PostalAddress {
  std::optional<double> latitude;
  std::optional<double> longitude;

  bool operator==(const BusinessLocation&) const = default;
};

// What a lead says about the business it names: everything a candidate
// builder decides, before the lead bank adds identity, review and history.
struct LeadDetails : BusinessLocation {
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
  std::optional<std::string> whatsapp;  // digits in international form, from a chat link
  std::optional<double> rating;
  std::optional<int> review_count;
  std::optional<std::string> business_status;
  std::optional<std::string> maps_url;
  int score = 0;
  // The phone as an Argentine number, read from the phone as the source wrote
  // it (the stored forms drop what tells a mobile apart): "movil", "fijo" or
  // "otro", and 1 when it is a valid number, else 0. Absent without a phone.
  std::optional<std::string> phone_type;
  std::optional<int> phone_valid;
};

}  // namespace glants::models
