#include "tests/fakes/fake_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <stdexcept>

namespace glants::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTypeA = 1;
constexpr int kTypeMx = 15;
constexpr int kTypeAaaa = 28;
constexpr uint16_t kNxdomain = 3;

std::string type_name(int type) {
  switch (type) {
    case kTypeA: return "A";
    case kTypeMx: return "MX";
    case kTypeAaaa: return "AAAA";
  }
  return std::to_string(type);
}

void put16(std::vector<unsigned char>& out, uint16_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value & 0xff));
}

void put_name(std::vector<unsigned char>& out, const std::string& name) {
  size_t start = 0;
  while (start < name.size() && name != ".") {
    size_t dot = name.find('.', start);
    size_t end = dot == std::string::npos ? name.size() : dot;
    out.push_back(static_cast<unsigned char>(end - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(end));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
}

// One answer record for the question's name (a pointer to offset 12).
void put_record(std::vector<unsigned char>& out, int type, const std::vector<unsigned char>& data) {
  put16(out, 0xC00C);
  put16(out, static_cast<uint16_t>(type));
  put16(out, 1);
  put16(out, 0);
  put16(out, 300);
  put16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

struct FakeDns::Pending {
  Clock::time_point due;
  sockaddr_in peer;
  std::vector<unsigned char> packet;
};

FakeDns::FakeDns() {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error("fake DNS: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket_);
    throw std::runtime_error("fake DNS: cannot bind 127.0.0.1");
  }
  socklen_t size = sizeof address;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(socket_);
    throw std::runtime_error("fake DNS: no pipe");
  }
  thread_ = std::thread([this] { serve(); });
}

FakeDns::~FakeDns() {
  char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(stop_pipe_[1], &byte, 1);
  thread_.join();
  ::close(socket_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string FakeDns::server() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeDns::set(const std::string& name, FakeDnsName records) {
  std::lock_guard lock(mutex_);
  names_[name] = std::move(records);
}

void FakeDns::set_fallback(FakeDnsName records) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(records);
}

void FakeDns::set_delay(std::chrono::microseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

int FakeDns::questions(const std::string& name) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& [key, asked] : asked_) {
    if (key.first == name) count += asked;
  }
  return count;
}

int FakeDns::questions(const std::string& name, const std::string& type) const {
  std::lock_guard lock(mutex_);
  auto found = asked_.find({name, type});
  return found == asked_.end() ? 0 : found->second;
}

int FakeDns::total_questions() const {
  std::lock_guard lock(mutex_);
  return total_;
}

// The answer to one question; empty when the name is silent or the packet unreadable.
std::vector<unsigned char> FakeDns::answer_to(const unsigned char* query, size_t length) {
  if (length < 12) return {};
  size_t at = 12;
  std::string name;
  while (at < length && query[at] != 0) {
    size_t label = query[at];
    if (label > 63 || at + 1 + label > length) return {};
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < label; ++i) name += static_cast<char>(std::tolower(query[at + 1 + i]));
    at += 1 + label;
  }
  if (at + 5 > length) return {};
  size_t question_end = at + 5;
  int type = (query[at + 1] << 8) | query[at + 2];

  FakeDnsName records;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    ++asked_[{name, type_name(type)}];
    ++total_;
    auto found = names_.find(name);
    if (found != names_.end()) {
      known = true;
      records = found->second;
    } else if (fallback_) {
      known = true;
      records = *fallback_;
    }
  }
  if (known && records.silent) return {};

  std::vector<std::vector<unsigned char>> data;
  if (known && type == kTypeMx) {
    for (const std::string& exchange : records.mx) {
      std::vector<unsigned char> rdata;
      put16(rdata, 10);
      put_name(rdata, exchange);
      data.push_back(rdata);
    }
  }
  if (known && type == kTypeA) {
    for (const std::string& address : records.a) {
      std::vector<unsigned char> rdata(4);
      ::inet_pton(AF_INET, address.c_str(), rdata.data());
      data.push_back(rdata);
    }
  }
  if (known && type == kTypeAaaa) {
    for (const std::string& address : records.aaaa) {
      std::vector<unsigned char> rdata(16);
      ::inet_pton(AF_INET6, address.c_str(), rdata.data());
      data.push_back(rdata);
    }
  }

  std::vector<unsigned char> out(query, query + 2);  // the id
  uint16_t flags = 0x8000 | 0x0400 | 0x0080 | (((query[2] << 8) | query[3]) & 0x0100);
  if (!known) flags |= kNxdomain;
  put16(out, flags);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(data.size()));
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), query + 12, query + question_end);
  for (const auto& rdata : data) put_record(out, type, rdata);
  return out;
}

void FakeDns::serve() {
  std::deque<Pending> waiting;
  for (;;) {
    int timeout = -1;
    if (!waiting.empty()) {
      // Rounded up: a wait rounded down to 0 ms would spin until the answer is due.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().due - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    }
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    ::poll(fds, 2, timeout);
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      unsigned char buffer[1500];
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      ssize_t got = ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &size);
      if (got > 0) {
        std::vector<unsigned char> packet = answer_to(buffer, static_cast<size_t>(got));
        if (!packet.empty()) {
          std::chrono::microseconds delay;
          {
            std::lock_guard lock(mutex_);
            delay = delay_;
          }
          waiting.push_back({Clock::now() + delay, peer, std::move(packet)});
        }
      }
    }
    while (!waiting.empty() && waiting.front().due <= Clock::now()) {
      const Pending& next = waiting.front();
      ::sendto(socket_, next.packet.data(), next.packet.size(), 0, reinterpret_cast<const sockaddr*>(&next.peer),
               sizeof next.peer);
      waiting.pop_front();
    }
  }
}

}  // namespace glants::testing
