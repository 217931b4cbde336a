// The shared context of the job services and the retry routines every part uses.

#include "app/services/jobs/job_context.h"

#include "app/services/normalization.h"

namespace glants::services::jobs {

namespace {

// Hosts of the configured sources and of the social platforms: many unrelated
// businesses carry them as "website", so they never identify a business.
std::vector<std::string> shared_platform_domains(const std::vector<std::string>& source_origins) {
  std::vector<std::string> domains = {"facebook.com", "instagram.com", "linkedin.com",
                                      "wa.me",        "whatsapp.com",  "linktr.ee"};
  for (const std::string& origin : source_origins) {
    if (auto domain = services::normalization::extract_domain(origin)) domains.push_back(*domain);
  }
  return domains;
}

}  // namespace

JobContext::JobContext(storage::UnitOfWork& db, ServiceOptions options, util::Clock& clock)
    : db(db),
      clock(clock),
      options(std::move(options)),
      shared_domains(shared_platform_domains(this->options.source_origins)) {}

JobContext::~JobContext() = default;

void JobPart::give_up_connections() {
  db_.discard_connection();
  try {
    db_.engine().dispose();
  } catch (...) {
    // Discarding the pool is best effort.
  }
}

void JobPart::_commit_with_retry(int attempts, double delay_seconds) {
  // A failed commit has rolled back and kept every buffered change, so the next
  // attempt applies them all again.
  storage::with_retry(
      storage::commit_retry(attempts, delay_seconds), clock_, [this] { db_.commit(); },
      [this](const storage::DatabaseError&) { give_up_connections(); }, options_.stop);
}

void JobPart::stop_if_requested() const { util::throw_if_stopped(options_.stop); }

}  // namespace glants::services::jobs
