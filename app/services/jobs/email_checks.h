#pragma once
// The mail-domain checks of one job run: each domain of a stored e-mail is
// looked up once per run, beside the sweep (the resolver works on a thread of
// its own), and its answer is remembered for the rest of the run. The sweep
// asks for the status a lead can take now, watches the leads whose domain is
// still being looked up, and collects the answers at its saves. Used by the
// sweep's thread only.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/email_status.h"
#include "app/util/dns_resolver.h"

namespace glants::services::jobs {

// Leads that take one status.
struct EmailStatusUpdate {
  services::EmailStatus status = services::EmailStatus::sin_verificar;
  std::vector<long long> lead_ids;
};

class EmailChecks {
 public:
  // Without a resolver nothing is looked up: every address stays sin_verificar.
  explicit EmailChecks(std::unique_ptr<util::MailDomainResolver> resolver);
  ~EmailChecks();
  EmailChecks(const EmailChecks&) = delete;
  EmailChecks& operator=(const EmailChecks&) = delete;

  // The status known now for `email`: a free-mail or malformed domain, a domain
  // answered earlier in this run, or sin_verificar with checking off. Absent
  // while the domain is being looked up; the first ask of a domain starts it.
  std::optional<services::EmailStatus> status_now(const std::string& email);

  // The lead takes the answer of its address's domain when it arrives (a
  // domain that was never asked through status_now is asked now).
  void watch(long long lead_id, const std::string& email);

  // The statuses that the answers arrived since the last call give to watched
  // leads; never waits. Answers without a verdict (no answer in time) give none.
  std::vector<EmailStatusUpdate> arrived();

  // Waits at most `bound` for the domains still being looked up, then returns
  // what arrived(), and stops watching.
  std::vector<EmailStatusUpdate> finish(std::chrono::milliseconds bound);

  // Domains looked up in this run.
  size_t lookups() const { return lookups_; }

 private:
  std::vector<EmailStatusUpdate> updates_of(const std::vector<util::MailDomainResolver::Answer>& answers);

  std::unique_ptr<util::MailDomainResolver> resolver_;
  // Domain -> status once answered; absent while its look-up runs.
  std::map<std::string, std::optional<services::EmailStatus>> domains_;
  std::map<std::string, std::vector<long long>> watchers_;
  size_t lookups_ = 0;
};

}  // namespace glants::services::jobs
