/*
 * Counts failed logins in one map that holds a record per e-mail and per client, and turns the
 * count into a wait that doubles up to a limit. A failure is charged to both keys, and the longer
 * of their waits applies. The public methods take the lock; those of Impl expect it to be held
 * already. The caller passes in the time.
 */
#include "app/web/login_throttle.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "app/config/config.h"
#include "app/util/text.h"

namespace glants::web {
namespace {

using Clock = LoginThrottle::Clock;

struct Record {
  std::deque<Clock::time_point> failures;  // within the window, oldest first
  Clock::time_point locked_until{};
};

}  // namespace

struct LoginThrottle::Impl {
  Policy policy;
  std::mutex lock;
  std::map<std::string, Record> records;

  // Relies on failures being appended in time order, so it can stop at the first one still inside
  // the window. A running wait is left as it is.
  void forget_old(Record& record, Clock::time_point now) const {
    while (!record.failures.empty() && now - record.failures.front() > policy.window) record.failures.pop_front();
  }

  long long wait_of(const std::string& key, Clock::time_point now) {
    auto found = records.find(key);
    if (found == records.end() || found->second.locked_until <= now) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(found->second.locked_until - now).count();
    // Rounds up, so 1500 ms left gives 2 and 1 ms gives 1; rounding down would report 0 while the
    // wait still runs.
    return (left + 999) / 1000;
  }

  void fail(const std::string& key, Clock::time_point now) {
    // Must come before records[key], which inserts the key. A key already in the map does not make
    // it grow, so it needs no room.
    if (records.size() >= policy.most_keys && !records.count(key)) make_room(now);
    Record& record = records[key];
    forget_old(record, now);
    record.failures.push_back(now);
    // With the default policy the fifth failure gives 30 s, the sixth 60 s, and the tenth would
    // give 960 s but is cut to 900 s. The cap of 20 keeps the shift from overflowing after many
    // failures.
    int beyond = static_cast<int>(record.failures.size()) - policy.free_failures;
    if (beyond < 0) return;
    auto wait = policy.first_wait * (1LL << std::min(beyond, 20));
    record.locked_until = now + std::min<std::chrono::seconds>(wait, policy.longest_wait);
  }

  // Drops records that no longer hold anything back; when all still do, the
  // one that ends first (a flood of invented e-mails must not grow the map).
  void make_room(Clock::time_point now) {
    for (auto it = records.begin(); it != records.end();) {
      forget_old(it->second, now);
      if (it->second.failures.empty() && it->second.locked_until <= now) it = records.erase(it);
      else ++it;
    }
    if (records.size() < policy.most_keys) return;
    auto first = std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return a.second.locked_until < b.second.locked_until;
    });
    records.erase(first);
  }
};

namespace {
// The prefixes keep an e-mail and a client with the same text apart in the one map. Case and outer
// spaces are dropped, so variants of one e-mail share a record.
std::string email_key(const std::string& email) {
  return "mail:" + util::text::to_lower(util::text::trim_whitespace(email));
}
std::string client_key(const std::string& client) { return "client:" + client; }
}  // namespace

LoginThrottle::LoginThrottle(Policy policy) : impl_(std::make_unique<Impl>()) { impl_->policy = policy; }
LoginThrottle::~LoginThrottle() = default;

long long LoginThrottle::wait_seconds(const std::string& email, const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> held(impl_->lock);
  return std::max(impl_->wait_of(email_key(email), now), impl_->wait_of(client_key(client), now));
}

void LoginThrottle::record_failure(const std::string& email, const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> held(impl_->lock);
  impl_->fail(email_key(email), now);
  impl_->fail(client_key(client), now);
}

void LoginThrottle::record_success(const std::string& email, const std::string& client) {
  std::lock_guard<std::mutex> held(impl_->lock);
  impl_->records.erase(email_key(email));
  impl_->records.erase(client_key(client));
}

LoginThrottle::Policy company_login_policy(const config::Settings& settings) {
  LoginThrottle::Policy policy;
  policy.first_wait = std::chrono::seconds(settings.login_wait_seconds);
  // Otherwise a first wait of 1200 s would be cut to the default 900 s.
  policy.longest_wait = std::max(policy.longest_wait, policy.first_wait);
  return policy;
}

}  // namespace glants::web
