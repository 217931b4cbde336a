#pragma once
// The test seams of the services whose internal steps are private: a suite
// that tests one step on its own reaches it through these accessors (declared
// friends of their class), so that the public headers show the contract only.
//
//   testing::internals(service)._store_candidate(job, candidate, "bar", keys);
//   jobs::SearchJobServiceTestAccess::_build_search_plan(lat, lon, 15000, 130);

#include <utility>

#include "app/services/jobs/service.h"
#include "app/services/taxonomy.h"

// Forwards the member `name` of the accessed object, default arguments included.
#define GLANTS_TEST_FORWARD(name)                                  \
  template <class... Args>                                         \
  decltype(auto) name(Args&&... args) {                            \
    return target.name(std::forward<Args>(args)...);               \
  }
// Forwards the static member `name` of `Class`.
#define GLANTS_TEST_FORWARD_STATIC(Class, name)                    \
  template <class... Args>                                         \
  static decltype(auto) name(Args&&... args) {                     \
    return Class::name(std::forward<Args>(args)...);               \
  }

namespace glants::jobs {

struct SearchJobServiceTestAccess {
  SearchJobService& target;

  GLANTS_TEST_FORWARD(_append_scan_event)
  GLANTS_TEST_FORWARD(_candidate_from_google_maps_web_business)
  GLANTS_TEST_FORWARD(_candidate_from_osm_business)
  GLANTS_TEST_FORWARD(_candidate_from_pa_business)
  GLANTS_TEST_FORWARD(_candidate_key)
  GLANTS_TEST_FORWARD(_commit_with_retry)
  GLANTS_TEST_FORWARD(_find_historical_duplicate)
  GLANTS_TEST_FORWARD(_hydrate_existing_bank_leads)
  GLANTS_TEST_FORWARD(_mark_job_canceled)
  GLANTS_TEST_FORWARD(_merge_candidate_into_lead)
  GLANTS_TEST_FORWARD(_merge_candidate_keyword_into_lead)
  GLANTS_TEST_FORWARD(_refresh_job_totals)
  GLANTS_TEST_FORWARD(_run_job)
  GLANTS_TEST_FORWARD(settle_email_checks)
  GLANTS_TEST_FORWARD(_settle_stored_lead)
  GLANTS_TEST_FORWARD(_should_cancel)
  GLANTS_TEST_FORWARD(_stage_candidate)
  GLANTS_TEST_FORWARD(_store_candidate)
  GLANTS_TEST_FORWARD(_sync_company_daily_job_state)
  GLANTS_TEST_FORWARD(_sync_company_search_job_state)
  GLANTS_TEST_FORWARD(_sync_remote_bridge_job)
  GLANTS_TEST_FORWARD(_touch_company_lead_action)

  GLANTS_TEST_FORWARD_STATIC(SearchJobService, _build_search_plan)
  GLANTS_TEST_FORWARD_STATIC(SearchJobService, _company_search_insight)
  GLANTS_TEST_FORWARD_STATIC(SearchJobService, _format_unexpected_error)
  GLANTS_TEST_FORWARD_STATIC(SearchJobService, _job_prefers_only_new)
  GLANTS_TEST_FORWARD_STATIC(SearchJobService, _keyword_variants)
  GLANTS_TEST_FORWARD_STATIC(SearchJobService, _merge_notes)
  GLANTS_TEST_FORWARD_STATIC(SearchJobService, _offset_point)
  GLANTS_TEST_FORWARD_STATIC(SearchJobService, _should_skip_historical)
  GLANTS_TEST_FORWARD_STATIC(SearchJobService, _verify_php_password)
};

}  // namespace glants::jobs

namespace glants::taxonomy {

struct TaxonomyServiceTestAccess {
  TaxonomyService& target;

  GLANTS_TEST_FORWARD(_classification_aliases)
  GLANTS_TEST_FORWARD(_invalidate_cache)
};

}  // namespace glants::taxonomy

#undef GLANTS_TEST_FORWARD
#undef GLANTS_TEST_FORWARD_STATIC

namespace glants::testing {

// The internal steps of `service`, which must outlive the accessor.
inline jobs::SearchJobServiceTestAccess internals(jobs::SearchJobService& service) { return {service}; }
inline taxonomy::TaxonomyServiceTestAccess internals(taxonomy::TaxonomyService& service) { return {service}; }

}  // namespace glants::testing
