#pragma once
// A fake DNS server: one UDP socket on 127.0.0.1 (ephemeral port) that answers
// MX, A and AAAA questions from the records it is given, NXDOMAIN for names it
// does not know, an empty answer (NODATA) for a known name without records of
// the type asked, and nothing at all for names set silent. Every question is
// counted. Answers may be held back by a fixed delay. Thread-safe.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace glants::testing {

struct FakeDnsName {
  std::vector<std::string> mx;    // exchanges; "." is the null MX (no mail)
  std::vector<std::string> a;     // IPv4 addresses
  std::vector<std::string> aaaa;  // IPv6 addresses
  bool silent = false;            // never answer
};

class FakeDns {
 public:
  // Binds the socket and starts answering. Throws std::runtime_error when no port can be bound.
  FakeDns();
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  // "127.0.0.1:port", the form of GLANTS_DNS_SERVERS.
  std::string server() const;
  int port() const { return port_; }

  // The records of `name` (lower case, no trailing dot), replacing earlier ones.
  void set(const std::string& name, FakeDnsName records);
  // The records of every name not set one by one (by default such names are NXDOMAIN).
  void set_fallback(FakeDnsName records);
  // Every answer leaves this long after its question arrived.
  void set_delay(std::chrono::microseconds delay);

  // Questions about `name` (of any type), and of one type ("MX", "A", "AAAA").
  int questions(const std::string& name) const;
  int questions(const std::string& name, const std::string& type) const;
  int total_questions() const;

 private:
  struct Pending;
  void serve();
  std::vector<unsigned char> answer_to(const unsigned char* query, size_t length);

  int socket_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, FakeDnsName> names_;
  std::optional<FakeDnsName> fallback_;
  std::map<std::pair<std::string, std::string>, int> asked_;
  int total_ = 0;
  std::chrono::microseconds delay_{0};
  std::thread thread_;
};

}  // namespace glants::testing
