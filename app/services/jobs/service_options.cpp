#include "app/services/jobs/service_options.h"

#include "app/services/jobs/sources.h"
#include "app/util/dns_resolver.h"

namespace glants::services::jobs {

ServiceOptions service_options(const config::Settings& settings, const std::filesystem::path& base_dir) {
  auto kept = std::make_shared<const config::Settings>(settings);
  ServiceOptions options;
  options.source_origins = {settings.pa_base_url, settings.osm_site_url, settings.maps_origin};
  options.request_timeout_seconds = settings.request_timeout_seconds;
  options.lead_sources = [kept, base_dir](std::stop_token stop) {
    return make_lead_sources(*kept, base_dir, std::move(stop));
  };
  options.session_key = [kept] { return config::session_signing_key(*kept); };
  if (!settings.dns_checks_off) {
    util::MailDomainResolverOptions dns;
    dns.servers = settings.dns_servers;
    // The job is over by then: a worker waits at most this long before the next job.
    options.email_check_final_wait = std::chrono::milliseconds(2000);
    options.mail_resolver = [dns] { return std::make_unique<util::MailDomainResolver>(dns); };
  }
  return options;
}

}  // namespace glants::services::jobs
