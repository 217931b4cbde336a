#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace glants::testing {
namespace {

using Clock = std::chrono::steady_clock;

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small writes at once instead of letting the kernel join them, which the one-byte trickle
  // depends on.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to zero because poll takes a negative time-out as "wait forever".
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string RawAnswer::header(const std::string& name) const {
  auto found = headers.find(lower(name));
  return found == headers.end() ? "" : found->second;
}

RawConnection::RawConnection(int port) : fd_(connect_loopback(port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // The kernel may accept part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// Reads what arrives before `deadline` into pending_; false on close, error or time-out.
bool RawConnection::fill(Clock::time_point deadline) {
  pollfd waiting{fd_, POLLIN, 0};
  if (::poll(&waiting, 1, remaining_ms(deadline)) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<RawAnswer> RawConnection::read_answer(double seconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  RawAnswer answer;
  std::string head = pending_.substr(0, head_end);
  // The 4 bytes are the blank line that ends the head. What stays in pending_ is the body,
  // possibly followed by the next answer.
  pending_.erase(0, head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, hence the minimum length
  // checked above.
  answer.status = std::atoi(status_line.c_str() + 9);
  size_t start = line_end == std::string::npos ? head.size() : line_end + 2;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    answer.header_lines.push_back(line);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // A value of spaces only finds no other character, so the npos count erases it all and
      // leaves it empty.
      value.erase(0, value.find_first_not_of(' '));
      answer.headers[lower(line.substr(0, colon))] = value;
    }
    start = end + 2;
  }
  // These answers carry no body. Going on would find no length and wait for the close. An interim
  // 100 is returned by itself, and the final answer comes from the next call.
  if (answer.status / 100 == 1 || answer.status == 204 || answer.status == 304) return answer;
  if (lower(answer.header("transfer-encoding")).find("chunked") != std::string::npos) {
    while (true) {
      size_t size_end;
      while ((size_end = pending_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      size_t size = std::stoul(pending_.substr(0, size_end), nullptr, 16);
      // A chunk needs its size line, data and two line breaks. "5\r\nhello\r\n" has size_end 1 and
      // size 5, so 1 + 2 + 5 + 2 = 10 bytes.
      while (pending_.size() < size_end + 2 + size + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      answer.body += pending_.substr(size_end + 2, size);
      pending_.erase(0, size_end + 2 + size + 2);
      if (size == 0) return answer;
    }
  }
  std::string length = answer.header("content-length");
  if (length.empty()) {
    // With no length given, the body runs to the close. Reaching the deadline also ends it, and
    // what arrived so far is returned as the body.
    while (fill(deadline)) {
    }
    answer.body = std::move(pending_);
    pending_.clear();
    return answer;
  }
  size_t size = std::stoul(length);
  while (pending_.size() < size) {
    if (!fill(deadline)) return std::nullopt;
  }
  answer.body = pending_.substr(0, size);
  pending_.erase(0, size);
  return answer;
}

bool RawConnection::closed_by_peer(double seconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < deadline) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, remaining_ms(deadline)) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed. Bytes read here are dropped and never reach pending_.
    if (n <= 0) return true;
  }
  return false;
}

std::string RawConnection::read_until_close(double seconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Bytes left over from an earlier read_answer() are still in pending_ and come first in the
  // result.
  while (fill(deadline)) {
  }
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

// Each line in extra_headers must end with its own "\r\n", since the blank line is appended
// straight after it. HTTP/1.1 stays open by default, so only closing needs a header.
std::string get_request(int port, const std::string& target, const std::string& extra_headers, bool keep_alive) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

SlowClients::SlowClients(int port, int idle, int trickling, std::chrono::milliseconds interval) {
  for (int i = 0; i < idle + trickling; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) continue;
    fds_.push_back(fd);
  }
  opened_ = static_cast<int>(fds_.size());
  // The trickling sockets are taken from the end. If 3 idle and 2 trickling are asked for and one
  // connect fails, the last 2 of 4 trickle and 2 stay idle. The min keeps the range inside the
  // vector when fewer connected.
  std::vector<int> trickle(fds_.end() - std::min<ptrdiff_t>(trickling, fds_.size()), fds_.end());
  trickler_ = std::thread([this, trickle, interval, port] {
    // A header that never ends: the request line, then one long field forever.
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    size_t position = 0;
    while (!stopping_) {
      char byte = position < start.size() ? start[position] : 'a';
      // MSG_DONTWAIT keeps one full socket from holding up the others. Results are ignored, so a
      // connection closed by the server stays in the list.
      for (int fd : trickle) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ++position;
      // The interval is slept in 10 ms slices so that the destructor need not wait out a long one.
      auto wake = Clock::now() + interval;
      while (!stopping_ && Clock::now() < wake) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

SlowClients::~SlowClients() {
  stopping_ = true;
  // The thread must end before the sockets close, or it could write to a descriptor number already
  // reused elsewhere.
  if (trickler_.joinable()) trickler_.join();
  for (int fd : fds_) ::close(fd);
}

int SlowClients::still_open() const {
  int open = 0;
  for (int fd : fds_) {
    // POLLRDHUP reveals the peer's close without reading, so unread answer bytes do not count as
    // one.
    pollfd state{fd, POLLRDHUP, 0};
    ::poll(&state, 1, 0);
    if (!(state.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++open;
  }
  return open;
}

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

HomeLatency home_latency_ms(int port, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    auto started = std::chrono::steady_clock::now();
    RawConnection connection(port);
    bool sent = connection.connected() && connection.send(get_request(port, "/", "", false));
    auto answer = sent ? connection.read_answer(15) : std::nullopt;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    times.push_back(answer && answer->status == 200 ? ms : 15000.0);
    if (times.back() >= 15000.0 && times.size() >= 3) break;
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back(), times.size()};
}

}  // namespace glants::testing
