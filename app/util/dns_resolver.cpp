#include "app/util/dns_resolver.h"

#include <ares.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace glants::util {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClassIn = 1;
constexpr int kTypeA = 1;
constexpr int kTypeMx = 15;
constexpr int kTypeAaaa = 28;
// c-ares' own retry: a query is sent again after this long without an answer.
constexpr int kQueryTimeoutMs = 1000;
constexpr int kQueryTries = 3;

void init_library_once() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) throw std::runtime_error(std::string("c-ares: ") + ares_strerror(status));
}

// The look-up of one domain goes MX, then (without MX) A, then (without A) AAAA.
enum class Stage { mx, a, aaaa };

struct Lookup {
  std::chrono::time_point<Clock> deadline;
  Stage stage = Stage::mx;
};

enum class MxRecords { none, only_null, real };

MxRecords mx_records(const unsigned char* buffer, int length) {
  ares_mx_reply* replies = nullptr;
  if (ares_parse_mx_reply(buffer, length, &replies) != ARES_SUCCESS || !replies) return MxRecords::none;
  MxRecords found = MxRecords::only_null;
  for (ares_mx_reply* reply = replies; reply; reply = reply->next) {
    // The null MX (exchange ".") says the domain takes no mail.
    std::string host = reply->host ? reply->host : "";
    if (!host.empty() && host != ".") found = MxRecords::real;
  }
  ares_free_data(replies);
  return found;
}

bool has_address(Stage stage, const unsigned char* buffer, int length) {
  if (stage == Stage::a) {
    ares_addrttl addresses[4];
    int count = 4;
    return ares_parse_a_reply(buffer, length, nullptr, addresses, &count) == ARES_SUCCESS && count > 0;
  }
  ares_addr6ttl addresses[4];
  int count = 4;
  return ares_parse_aaaa_reply(buffer, length, nullptr, addresses, &count) == ARES_SUCCESS && count > 0;
}

}  // namespace

struct MailDomainResolver::Impl {
  // Only the resolver thread touches the channel and `lookups`.
  ares_channel channel = nullptr;
  std::map<std::string, Lookup> lookups;
  std::chrono::milliseconds time_limit;
  int wake[2] = {-1, -1};

  mutable std::mutex mutex;
  std::condition_variable answered_changed;
  std::deque<std::pair<std::string, std::chrono::time_point<Clock>>> submitted;  // guarded
  std::vector<Answer> answers;                                                   // guarded
  size_t unanswered = 0;                                                         // guarded
  bool stopping = false;                                                         // guarded
  std::thread thread;

  // What a query's callback needs: the resolver and the domain it asked about.
  struct Query {
    Impl* impl;
    std::string domain;
    Stage stage;
  };

  void answer(const std::string& domain, MailDomainAnswer value) {
    lookups.erase(domain);
    std::lock_guard lock(mutex);
    answers.emplace_back(domain, value);
    if (unanswered > 0) --unanswered;
    answered_changed.notify_all();
  }

  void send(const std::string& domain, Stage stage) {
    int type = stage == Stage::mx ? kTypeMx : stage == Stage::a ? kTypeA : kTypeAaaa;
    lookups[domain].stage = stage;
    ares_query(channel, domain.c_str(), kClassIn, type, &Impl::on_answer, new Query{this, domain, stage});
  }

  static void on_answer(void* arg, int status, int, unsigned char* buffer, int length) {
    std::unique_ptr<Query> query(static_cast<Query*>(arg));
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    query->impl->received(query->domain, query->stage, status, buffer, length);
  }

  void received(const std::string& domain, Stage stage, int status, const unsigned char* buffer, int length) {
    auto found = lookups.find(domain);
    // Past its time limit (already answered) or from an earlier stage: too late.
    if (found == lookups.end() || found->second.stage != stage) return;
    if (status == ARES_ENOTFOUND) return answer(domain, MailDomainAnswer::no_such_domain);
    if (status != ARES_SUCCESS && status != ARES_ENODATA) return answer(domain, MailDomainAnswer::unknown);
    if (stage == Stage::mx) {
      MxRecords records = status == ARES_SUCCESS ? mx_records(buffer, length) : MxRecords::none;
      if (records == MxRecords::real) return answer(domain, MailDomainAnswer::takes_mail);
      if (records == MxRecords::only_null) return answer(domain, MailDomainAnswer::no_mail);
      return send(domain, Stage::a);
    }
    if (status == ARES_SUCCESS && has_address(stage, buffer, length)) {
      return answer(domain, MailDomainAnswer::takes_mail);
    }
    if (stage == Stage::a) return send(domain, Stage::aaaa);
    answer(domain, MailDomainAnswer::no_mail);
  }

  void start_submitted() {
    std::deque<std::pair<std::string, std::chrono::time_point<Clock>>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(submitted);
    }
    for (auto& [domain, deadline] : batch) {
      lookups[domain].deadline = deadline;
      send(domain, Stage::mx);
    }
  }

  void expire(std::chrono::time_point<Clock> now) {
    std::vector<std::string> late;
    for (const auto& [domain, lookup] : lookups) {
      if (lookup.deadline <= now) late.push_back(domain);
    }
    for (const std::string& domain : late) answer(domain, MailDomainAnswer::unknown);
  }

  // Milliseconds until c-ares wants to retry or the nearest time limit passes.
  int poll_timeout(std::chrono::time_point<Clock> now) {
    long long wait_ms = 60000;
    timeval longest{60, 0};
    timeval next{};
    if (timeval* retry = ares_timeout(channel, &longest, &next)) {
      wait_ms = retry->tv_sec * 1000LL + (retry->tv_usec + 999) / 1000;
    }
    for (const auto& [domain, lookup] : lookups) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lookup.deadline - now).count() + 1;
      wait_ms = std::min(wait_ms, std::max(0LL, static_cast<long long>(left)));
    }
    return static_cast<int>(wait_ms);
  }

  void run() {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      start_submitted();
      expire(Clock::now());

      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds = {{wake[0], POLLIN, 0}};
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events) fds.push_back({sockets[i], events, 0});
      }
      int ready = ::poll(fds.data(), fds.size(), poll_timeout(Clock::now()));
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      bool any_socket = false;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        any_socket = true;
        bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        bool writable = fds[i].revents & POLLOUT;
        ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // Lets c-ares send again or give up on queries whose retry time came.
      if (!any_socket) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
  }

  void wake_up() {
    char byte = 1;
    [[maybe_unused]] ssize_t written = ::write(wake[1], &byte, 1);
  }
};

MailDomainResolver::MailDomainResolver(const MailDomainResolverOptions& options) : impl_(std::make_unique<Impl>()) {
  init_library_once();
  impl_->time_limit = options.time_limit;
  ares_options settings{};
  settings.timeout = kQueryTimeoutMs;
  settings.tries = kQueryTries;
  int status = ares_init_options(&impl_->channel, &settings, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) throw std::runtime_error(std::string("c-ares: ") + ares_strerror(status));
  if (!options.servers.empty()) {
    std::string list;
    for (const std::string& server : options.servers) list += (list.empty() ? "" : ",") + server;
    status = ares_set_servers_ports_csv(impl_->channel, list.c_str());
    if (status != ARES_SUCCESS) {
      ares_destroy(impl_->channel);
      throw std::runtime_error("c-ares no acepta los servidores DNS '" + list + "': " + ares_strerror(status));
    }
  }
  if (::pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    ares_destroy(impl_->channel);
    throw std::runtime_error("no se pudo crear el aviso del resolvedor DNS");
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

MailDomainResolver::~MailDomainResolver() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake_up();
  impl_->thread.join();
  ares_destroy(impl_->channel);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

void MailDomainResolver::submit(const std::string& domain) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->submitted.emplace_back(domain, Clock::now() + impl_->time_limit);
    ++impl_->unanswered;
  }
  impl_->wake_up();
}

std::vector<MailDomainResolver::Answer> MailDomainResolver::take_answers() {
  std::lock_guard lock(impl_->mutex);
  std::vector<Answer> taken;
  taken.swap(impl_->answers);
  return taken;
}

std::vector<MailDomainResolver::Answer> MailDomainResolver::wait_for_answers(std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mutex);
  impl_->answered_changed.wait_for(lock, bound, [&] { return impl_->unanswered == 0; });
  std::vector<Answer> taken;
  taken.swap(impl_->answers);
  return taken;
}

size_t MailDomainResolver::pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unanswered;
}

}  // namespace glants::util
