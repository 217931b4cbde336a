// The mail-domain resolver against a fake DNS server on 127.0.0.1: each
// answer it can give, the fall-back from MX to A and AAAA, the time limit, and
// that asking never waits for the network.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "app/util/dns_resolver.h"
#include "tests/fakes/fake_dns.h"

namespace glants {
namespace {

using util::MailDomainAnswer;
using namespace std::chrono_literals;

// The `records` initialisers list MX hosts, then A and AAAA addresses, then a flag that the later
// tests set for a name whose questions get no answer.
struct DomainCase {
  const char* domain;
  testing::FakeDnsName records;
  bool known;  // false: the fake answers NXDOMAIN
  MailDomainAnswer expected;
  std::vector<const char*> types_asked;  // in order of the fall-back
};

// A look-up stops at the first type that settles it: solo-web has no MX but one A address, so AAAA
// is not asked. An MX of "." declares that the domain takes no mail, so the A address of rechaza
// must not rescue it.
std::vector<DomainCase> domain_cases() {
  return {
      {"correo.com.ar", {{"mx1.correo.com.ar"}, {}, {}, false}, true, MailDomainAnswer::takes_mail, {"MX"}},
      {"solo-web.com.ar", {{}, {"192.0.2.10"}, {}, false}, true, MailDomainAnswer::takes_mail, {"MX", "A"}},
      {"solo-v6.com.ar", {{}, {}, {"2001:db8::1"}, false}, true, MailDomainAnswer::takes_mail, {"MX", "A", "AAAA"}},
      {"sin-registros.com.ar", {}, true, MailDomainAnswer::no_mail, {"MX", "A", "AAAA"}},
      {"rechaza.com.ar", {{"."}, {"192.0.2.11"}, {}, false}, true, MailDomainAnswer::no_mail, {"MX"}},
      {"no-existe.com.ar", {}, false, MailDomainAnswer::no_such_domain, {"MX"}},
  };
}

// Gathers in slices of 50 ms until `count` different domains have answered or `bound` has passed.
// The map may come back short, so callers check what it holds; a repeated domain overwrites its
// entry and does not count twice.
std::map<std::string, MailDomainAnswer> collect(util::MailDomainResolver& resolver, size_t count,
                                                std::chrono::milliseconds bound) {
  std::map<std::string, MailDomainAnswer> answers;
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (answers.size() < count && std::chrono::steady_clock::now() < deadline) {
    for (auto& [domain, answer] : resolver.wait_for_answers(50ms)) answers[domain] = answer;
  }
  return answers;
}

TEST(DnsResolver, AnswersEachKindOfDomainAndFallsBackFromMxToAddresses) {
  testing::FakeDns dns;
  for (const DomainCase& item : domain_cases()) {
    // A name with empty records is still set, which keeps "exists without records" apart from
    // NXDOMAIN.
    if (item.known) dns.set(item.domain, item.records);
  }
  util::MailDomainResolver resolver({{dns.server()}, 3000ms});
  for (const DomainCase& item : domain_cases()) resolver.submit(item.domain);
  // The 5000 ms bound exceeds the 3000 ms look-up limit, so a look-up that times out still arrives
  // here and fails on its value.
  auto answers = collect(resolver, domain_cases().size(), 5000ms);

  for (const DomainCase& item : domain_cases()) {
    SCOPED_TRACE(item.domain);
    // Checked first because operator[] below would insert a default answer for a missing domain.
    ASSERT_TRUE(answers.count(item.domain));
    EXPECT_EQ(answers[item.domain], item.expected);
    for (const char* type : {"MX", "A", "AAAA"}) {
      // Compared as strings, since comparing two `const char*` would compare addresses.
      bool asked = std::find_if(item.types_asked.begin(), item.types_asked.end(),
                                [&](const char* t) { return std::string(t) == type; }) != item.types_asked.end();
      EXPECT_EQ(dns.questions(item.domain, type), asked ? 1 : 0) << type;
    }
  }
  EXPECT_EQ(resolver.pending(), 0u);
  EXPECT_TRUE(resolver.take_answers().empty());
}

TEST(DnsResolver, SilenceEndsAtTheTimeLimitWithoutHoldingTheCaller) {
  testing::FakeDns dns;
  dns.set("mudo.com.ar", {{}, {}, {}, true});
  dns.set("responde.com.ar", {{"mx.responde.com.ar"}, {}, {}, false});
  util::MailDomainResolver resolver({{dns.server()}, 1500ms});

  auto started = std::chrono::steady_clock::now();
  resolver.submit("mudo.com.ar");
  resolver.submit("responde.com.ar");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms) << "submit waited for the network";

  // The answering domain does not wait for the silent one.
  auto first = collect(resolver, 1, 1000ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.begin()->first, "responde.com.ar");
  EXPECT_EQ(first.begin()->second, MailDomainAnswer::takes_mail);
  // Below the 1500 ms limit, so this answer cannot have been released by the silent look-up's
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);

  // The wait may last 5000 ms but has to return once the look-up gives up, about 1500 ms after
  // submission; the bounds below leave room for timer slack.
  auto rest = resolver.wait_for_answers(5000ms);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].first, "mudo.com.ar");
  EXPECT_EQ(rest[0].second, MailDomainAnswer::unknown);
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 2500ms);
  // A lower bound, so repeated questions to a silent server are accepted.
  EXPECT_GE(dns.questions("mudo.com.ar", "MX"), 1);
}

TEST(DnsResolver, ABoundedWaitReturnsWhatArrivedAndLeavesTheRestPending) {
  testing::FakeDns dns;
  dns.set("mudo.com.ar", {{}, {}, {}, true});
  // The look-up limit is far beyond the 300 ms wait, so the empty result comes from the wait's own
  // bound and the domain stays pending.
  util::MailDomainResolver resolver({{dns.server()}, 10000ms});
  resolver.submit("mudo.com.ar");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(resolver.wait_for_answers(300ms).empty());
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 1000ms);
  EXPECT_EQ(resolver.pending(), 1u);
  // Destroying the resolver with a look-up under way does not wait for it.
}

TEST(DnsResolver, RefusesServersThatAreNoAddresses) {
  EXPECT_THROW(util::MailDomainResolver({{"no-es-una-direccion"}, 1000ms}), std::runtime_error);
}

}  // namespace
}  // namespace glants
