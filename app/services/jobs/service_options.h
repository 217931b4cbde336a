#pragma once
// What a SearchJobService takes from the process settings, handed in by
// whoever builds the service: the start-up and the web layer make it from the
// settings (service_options), a test writes its own. The defaults are those of
// an empty environment, so a default record needs no process state.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/config/config.h"

namespace glants::util {
class MailDomainResolver;  // app/util/dns_resolver.h
}

namespace glants::services::jobs {

class LeadSources;  // app/services/jobs/sources.h

// Makes the lead sources of one job run; their requests and pauses end when
// the given stop is requested.
using LeadSourcesFactory = std::function<std::unique_ptr<LeadSources>(std::stop_token stop)>;

struct ServiceOptions {
  // Origins of the directory, the OpenStreetMap site and the Maps web
  // interface: their hosts are no identity of a business.
  std::vector<std::string> source_origins = {config::DEFAULT_PA_BASE_URL, config::DEFAULT_OSM_SITE_URL,
                                             config::DEFAULT_MAPS_ORIGIN};
  // The time-out of every request of the website enrichment.
  double request_timeout_seconds = 25;
  // Makes the sources a sweep asks; a sweep without it fails with std::logic_error.
  LeadSourcesFactory lead_sources;
  // The session key the bridge token is sealed with, asked only when a bridge
  // job is attached or uploaded; without it those fail with RemoteBridgeError.
  std::function<std::string()> session_key;
  // Makes the resolver that checks the mail domains of one job run's e-mails;
  // empty: no checks (the addresses stay "sin_verificar").
  std::function<std::unique_ptr<util::MailDomainResolver>()> mail_resolver;
  // How long the end of a run (after the job has ended) waits for the look-ups
  // still under way; the addresses still unanswered then stay "sin_verificar".
  std::chrono::milliseconds email_check_final_wait{2000};
  // Requested once the process is stopping (the worker queue's stop): the
  // sweep then ends at its next check, or in the request or pause it is in,
  // with JobInterrupted. Never, when empty.
  std::stop_token stop;
};

// The options of the configured process: the origins and time-out of
// `settings`, the real source clients made from them (geocoding cache under
// `base_dir`) and the session key of `settings`. Keeps its own copy of both.
ServiceOptions service_options(const config::Settings& settings, const std::filesystem::path& base_dir);

}  // namespace glants::services::jobs
