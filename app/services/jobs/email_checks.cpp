/*
 * Turns mail-domain answers into lead statuses without blocking the caller until the final wait.
 * An address is first judged from its text alone; only a domain that passes is submitted to the
 * resolver, and leads are then queued under it. Answers, whether polled or waited for, go through
 * one shared step that records the verdict per domain and groups the waiting leads by status.
 */
#include "app/services/jobs/email_checks.h"

#include "app/util/dns_resolver.h"

namespace glants::services::jobs {
namespace {

using services::EmailStatus;

EmailStatus verdict_of(util::MailDomainAnswer answer) {
  switch (answer) {
    case util::MailDomainAnswer::takes_mail: return EmailStatus::valido;
    case util::MailDomainAnswer::no_mail: return EmailStatus::sin_mx;
    case util::MailDomainAnswer::no_such_domain: return EmailStatus::dominio_inexistente;
    case util::MailDomainAnswer::unknown: return EmailStatus::sin_verificar;
  }
  // Reached only by a value outside the enumerators; it is treated like an unknown answer.
  return EmailStatus::sin_verificar;
}

}  // namespace

EmailChecks::EmailChecks(std::unique_ptr<util::MailDomainResolver> resolver) : resolver_(std::move(resolver)) {}

EmailChecks::~EmailChecks() = default;

// The tests run from cheapest to dearest, and a domain reaches the resolver only after passing all
// of them. Non-ASCII domains leave before the form check, so they stay unverified instead of being
// declared nonexistent.
std::optional<EmailStatus> EmailChecks::status_now(const std::string& email) {
  if (!resolver_) return EmailStatus::sin_verificar;
  std::optional<std::string> domain = services::mail_domain_of(email);
  if (!domain) return EmailStatus::dominio_inexistente;
  if (!services::is_ascii_domain(*domain)) return EmailStatus::sin_verificar;
  if (!services::is_well_formed_domain(*domain)) return EmailStatus::dominio_inexistente;
  if (services::is_free_mail_domain(*domain)) return EmailStatus::valido;
  auto known = domains_.find(*domain);
  if (known != domains_.end()) return known->second;
  // The empty entry marks the look-up as running: a second ask finds it above and returns nullopt
  // without submitting the domain again.
  domains_.emplace(*domain, std::nullopt);
  ++lookups_;
  resolver_->submit(*domain);
  return std::nullopt;
}

void EmailChecks::watch(long long lead_id, const std::string& email) {
  if (status_now(email)) return;
  // The domain is present here, because status_now already gives a status to an address without
  // one.
  watchers_[*services::mail_domain_of(email)].push_back(lead_id);
}

std::vector<EmailStatusUpdate> EmailChecks::updates_of(const std::vector<util::MailDomainResolver::Answer>& answers) {
  std::map<EmailStatus, std::vector<long long>> by_status;
  for (const auto& [domain, answer] : answers) {
    EmailStatus status = verdict_of(answer);
    // An unknown answer is remembered too, so the domain is not looked up again in this run and
    // later leads get sin_verificar at once.
    domains_[domain] = status;
    auto watching = watchers_.find(domain);
    if (watching == watchers_.end()) continue;
    // No answer in time: the leads keep what they hold (sin_verificar, or an earlier verdict).
    if (status != EmailStatus::sin_verificar) {
      auto& ids = by_status[status];
      ids.insert(ids.end(), watching->second.begin(), watching->second.end());
    }
    watchers_.erase(watching);
  }
  std::vector<EmailStatusUpdate> updates;
  for (auto& [status, ids] : by_status) updates.push_back({status, std::move(ids)});
  return updates;
}

std::vector<EmailStatusUpdate> EmailChecks::arrived() {
  if (!resolver_) return {};
  return updates_of(resolver_->take_answers());
}

std::vector<EmailStatusUpdate> EmailChecks::finish(std::chrono::milliseconds bound) {
  if (!resolver_) return {};
  std::vector<EmailStatusUpdate> updates = updates_of(resolver_->wait_for_answers(bound));
  // Leads whose domain did not answer within the bound get no update, and a later answer no longer
  // reaches them.
  watchers_.clear();
  return updates;
}

}  // namespace glants::services::jobs
