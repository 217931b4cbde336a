// Candidate builders: a source record becomes a scored lead candidate.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/services/contact_values.h"
#include "app/services/enrichment.h"
#include "app/services/google_maps_web.h"
#include "app/services/jobs/candidate_builder.h"
#include "app/services/normalization.h"
#include "app/services/overpass_osm.h"
#include "app/services/paginas_amarillas.h"
#include "app/services/phone_verdict.h"
#include "app/services/taxonomy.h"

namespace glants::services::jobs {
namespace {

// Treats empty text as absent, so the "if not set, use the next source" steps below need to test
// only one condition.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}
// Overload for records that hold a plain string. With it the shared templates accept both kinds of
// field without knowing which one a source uses.
std::optional<std::string> non_empty(const std::string& value) {
  if (!value.empty()) return value;
  return std::nullopt;
}

// The view points into the given text and does not own it, so it must not outlive that text. The
// callers here use it only within the same call expression.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

std::optional<int> as_int(const std::optional<int>& value) { return value; }
// Clamps instead of letting the cast change the number: 3000000000 becomes 2147483647 and -5
// becomes 0. Absent stays absent.
std::optional<int> as_int(const std::optional<long long>& value) {
  if (!value) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(*value, 0, std::numeric_limits<int>::max()));
}

// A rating of 0 is treated like a missing one, so it earns no points.
bool non_zero(const std::optional<double>& value) { return value && *value != 0; }

// What every builder decides the same way (the common steps).
struct Chosen {
  std::optional<std::string> website;
  std::optional<std::string> category_text;
  std::optional<std::string> category_group;
  std::optional<std::string> phone;
  std::optional<std::string> normalized_phone;
  std::optional<services::PhoneVerdict> phone_verdict;  // of the phone as its source wrote it
  std::optional<std::string> email;
  std::optional<std::string> facebook_url;
  std::optional<std::string> instagram_url;
  std::optional<std::string> linkedin_url;
  std::optional<std::string> whatsapp;

  // True from one profile upwards; the builders add their social bonus once, however many profiles
  // there are.
  bool has_social() const { return facebook_url || instagram_url || linkedin_url; }
};

template <class Business>
Chosen common_steps(storage::UnitOfWork& db, const ServiceOptions& options, const Business& business,
                    const std::string& keyword, const models::SearchJob& job) {
  services::taxonomy::TaxonomyService taxonomy(db);
  Chosen chosen;
  chosen.website = non_empty(business.website);
  if (!chosen.website) chosen.website = non_empty(business.profile_url);

  std::optional<services::enrichment::WebsiteEnrichment> found;
  if (chosen.website && (job.search_emails != 0 || job.search_socials != 0)) {
    found = services::enrichment::enrich_from_website(chosen.website, options.request_timeout_seconds, options.stop);
  }

  chosen.category_text = non_empty(business.category_text);
  if (!chosen.category_text) chosen.category_text = keyword;
  chosen.category_group = taxonomy.classify({std::optional<std::string_view>(keyword), view(chosen.category_text),
                                             std::optional<std::string_view>(business.name)});

  services::normalization::PhoneParts phone = services::normalization::crm_normalize_phone_parts(view(business.phone));
  chosen.phone = phone.stored;
  chosen.normalized_phone = phone.normalized;
  if (chosen.phone) chosen.phone_verdict = services::judge_argentine_phone(*business.phone);
  if (!chosen.phone && found && found->phone) {
    chosen.phone = found->phone;
    chosen.normalized_phone = found->normalized_phone;
    chosen.phone_verdict = services::judge_argentine_phone(found->phone_text.value_or("+" + *found->phone));
  }

  auto pick = [&](const std::optional<std::string>& own,
                  std::optional<std::string> services::enrichment::WebsiteEnrichment::*field) {
    if (auto value = non_empty(own)) return value;
    if (found) return non_empty((*found).*field);
    return std::optional<std::string>();
  };
  chosen.email = pick(business.email, &services::enrichment::WebsiteEnrichment::email);
  chosen.facebook_url = pick(business.facebook_url, &services::enrichment::WebsiteEnrichment::facebook_url);
  chosen.instagram_url = pick(business.instagram_url, &services::enrichment::WebsiteEnrichment::instagram_url);
  chosen.linkedin_url = pick(business.linkedin_url, &services::enrichment::WebsiteEnrichment::linkedin_url);
  // A source whose website or social link is a chat link gives the number itself.
  for (const auto* link : {&business.website, &business.facebook_url, &business.instagram_url}) {
    if (!chosen.whatsapp && *link) chosen.whatsapp = services::enrichment::whatsapp_number(**link);
  }
  if (!chosen.whatsapp && found) chosen.whatsapp = found->whatsapp;
  return chosen;
}

// The fields that every builder fills alike.
template <class Business>
LeadCandidate candidate_of(const Business& business, const Chosen& chosen, const std::string& keyword,
                           const char* primary_type) {
  LeadCandidate candidate;
  candidate.source_keyword = keyword;
  candidate.keyword_group = chosen.category_group;
  candidate.name = business.name;
  candidate.normalized_name = services::normalization::normalize_text(business.name);
  candidate.category_text = chosen.category_text;
  candidate.category_group = chosen.category_group;
  candidate.primary_type = primary_type;
  candidate.phone = chosen.phone;
  candidate.normalized_phone = chosen.normalized_phone;
  if (chosen.phone_verdict) {
    candidate.phone_type = chosen.phone_verdict->type;
    candidate.phone_valid = chosen.phone_verdict->valid;
  }
  candidate.website = chosen.website;
  candidate.website_domain = services::normalization::extract_domain(view(chosen.website));
  candidate.email = chosen.email;
  candidate.facebook_url = chosen.facebook_url;
  candidate.instagram_url = chosen.instagram_url;
  candidate.linkedin_url = chosen.linkedin_url;
  candidate.whatsapp = chosen.whatsapp;
  candidate.address = business.address;
  candidate.city = business.city;
  candidate.province = business.province;
  candidate.country = business.country;
  candidate.postal_code = business.postal_code;
  candidate.latitude = business.latitude;
  candidate.longitude = business.longitude;
  candidate.business_status = "OPERATIONAL";
  candidate.maps_url = non_empty(business.profile_url);
  candidate.matched_keywords_json = {keyword};
  return candidate;
}

}  // namespace

LeadCandidate CandidateBuilder::_candidate_from_pa_business(const services::PABusiness& business,
                                                            const std::string& keyword, const models::SearchJob& job) {
  Chosen chosen = common_steps(db_, options_, business, keyword, job);
  LeadCandidate candidate = candidate_of(business, chosen, keyword, "pa_listing");
  candidate.rating = business.rating;
  candidate.review_count = as_int(business.review_count);

  int score = 0;
  if (chosen.phone) score += 30;
  if (chosen.website) score += 15;
  if (chosen.email) score += 20;
  if (chosen.has_social()) score += 10;
  if (non_zero(business.rating)) score += 10;
  if (business.review_count && *business.review_count != 0) {
    score += static_cast<int>(std::min<long long>(10, *business.review_count / 10));
  }
  candidate.score = score;
  return candidate;
}

LeadCandidate CandidateBuilder::_candidate_from_osm_business(const services::overpass_osm::OSMBusiness& business,
                                                             const std::string& keyword, const models::SearchJob& job) {
  Chosen chosen = common_steps(db_, options_, business, keyword, job);
  LeadCandidate candidate = candidate_of(business, chosen, keyword, "osm_listing");
  candidate.opening_hours_json = business.tags;

  int score = std::max(10, business.relevance_score);
  if (chosen.phone) score += 25;
  if (chosen.website) score += 15;
  if (chosen.email) score += 20;
  if (chosen.has_social()) score += 10;
  candidate.score = score;
  return candidate;
}

LeadCandidate CandidateBuilder::_candidate_from_google_maps_web_business(
    const services::GoogleMapsWebBusiness& business, const std::string& keyword, const models::SearchJob& job) {
  Chosen chosen = common_steps(db_, options_, business, keyword, job);
  LeadCandidate candidate = candidate_of(business, chosen, keyword, "google_maps_web");
  candidate.rating = business.rating;
  candidate.review_count = as_int(business.review_count);

  int score = 45;
  if (chosen.phone) score += 25;
  if (!business.profile_url.empty()) score += 12;
  auto own_site = non_empty(business.website);
  if (own_site && *own_site != business.profile_url) score += 15;
  if (chosen.email) score += 20;
  if (chosen.has_social()) score += 10;
  if (non_zero(business.rating)) {
    // nearbyint rounds in the default mode, to nearest with halves to even: 4.5 -> 4, 7.5 -> 8.
    score += std::min(8, static_cast<int>(std::nearbyint(*business.rating * 1.5)));
  }
  candidate.score = std::min(100, score);
  return candidate;
}

}  // namespace glants::services::jobs
