#pragma once
// Slows down guessing of company passwords: after a few failed logins for one
// e-mail or from one client within a window, further attempts are refused
// (429) until a wait has passed, and each failure after a wait doubles the
// next one. A successful login clears the e-mail's and the client's record.
// One per web application, shared by its request threads: guarded by its own
// lock, bounded in size.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace glants::config {
struct Settings;
}

namespace glants::web {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Policy {
    int free_failures = 5;                       // failures allowed in the window before a wait
    std::chrono::seconds window{600};            // failures older than this are forgotten
    std::chrono::seconds first_wait{30};         // the wait after the last free failure
    std::chrono::seconds longest_wait{900};
    std::size_t most_keys = 10000;               // e-mails and clients remembered at most
  };

  explicit LoginThrottle(Policy policy);
  ~LoginThrottle();
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Whole seconds still to wait before this e-mail may be tried from this
  // client (the longer of the two waits); 0 when an attempt may go ahead.
  long long wait_seconds(const std::string& email, const std::string& client, Clock::time_point now);
  void record_failure(const std::string& email, const std::string& client, Clock::time_point now);
  void record_success(const std::string& email, const std::string& client);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The policy of the company login's throttle: the first wait from the settings
// (login_wait_seconds), the longest never shorter than it.
LoginThrottle::Policy company_login_policy(const config::Settings& settings);

}  // namespace glants::web
