#pragma once
// Asks the DNS whether domains take mail: their MX records, and where a domain
// has none, an A or AAAA record (what mail delivery falls back on). The
// look-ups run with c-ares on a thread of the resolver's own, each bounded by
// a time limit, so the caller never waits for the network unless it asks to.
// A MailDomainResolver may be used from several threads; it is meant to live
// for one job run.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace glants::util {

// What the DNS said about a domain as a mail destination.
enum class MailDomainAnswer {
  takes_mail,      // an MX record (other than the "no mail" null MX), or else an A/AAAA record
  no_mail,         // the name exists but has no MX, A or AAAA record, or only a null MX
  no_such_domain,  // NXDOMAIN
  unknown,         // no usable answer within the time limit (silence, refusal, server failure)
};

struct MailDomainResolverOptions {
  // "address" or "address:port", IPv6 in brackets; empty: the system's resolvers.
  std::vector<std::string> servers;
  // How long one domain may take, the MX and the fall-back queries together.
  std::chrono::milliseconds time_limit{4000};
};

class MailDomainResolver {
 public:
  using Answer = std::pair<std::string, MailDomainAnswer>;

  // Starts the resolver thread. Throws std::runtime_error when c-ares cannot
  // start or refuses a server.
  explicit MailDomainResolver(const MailDomainResolverOptions& options);
  // Stops the thread; look-ups still running are dropped unanswered.
  ~MailDomainResolver();
  MailDomainResolver(const MailDomainResolver&) = delete;
  MailDomainResolver& operator=(const MailDomainResolver&) = delete;

  // Starts the look-up of `domain` (lower-case ASCII, no trailing dot) and
  // returns at once. The time limit counts from this call. The caller asks for
  // each domain once; the resolver does not merge repeated asks.
  void submit(const std::string& domain);

  // The answers that arrived since the last call, each domain once, in order of arrival.
  std::vector<Answer> take_answers();

  // Waits until every submitted domain is answered (a domain past its time
  // limit is answered `unknown`) or until `bound` has passed, whichever comes
  // first; then returns the answers not taken yet.
  std::vector<Answer> wait_for_answers(std::chrono::milliseconds bound);

  // Number of submitted domains not answered yet.
  size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glants::util
