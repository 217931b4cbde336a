#pragma once
// The candidate builders: a source record becomes a lead candidate (candidates.cpp).

#include <string>

#include "app/models/models.h"
#include "app/services/jobs/candidate.h"
#include "app/services/jobs/job_context.h"

namespace glants::services {
struct PABusiness;
struct GoogleMapsWebBusiness;
}  // namespace glants::services
namespace glants::services::overpass_osm {
struct OSMBusiness;
}

namespace glants::services::jobs {

class CandidateBuilder : public JobPart {
 public:
  using JobPart::JobPart;

  // Each completes the record from the business's website when the job asks for
  // e-mails or social links, classifies it, normalizes name, phone and domain and
  // scores it. Errors of the taxonomy or the database pass on.
  LeadCandidate _candidate_from_pa_business(const services::PABusiness& business, const std::string& keyword,
                                            const models::SearchJob& job);
  LeadCandidate _candidate_from_osm_business(const services::overpass_osm::OSMBusiness& business,
                                             const std::string& keyword, const models::SearchJob& job);
  LeadCandidate _candidate_from_google_maps_web_business(const services::GoogleMapsWebBusiness& business,
                                                         const std::string& keyword, const models::SearchJob& job);
};

}  // namespace glants::services::jobs
