#pragma once
// Plain TCP clients for probing the server the way a hostile or slow peer
// would: exact bytes on the wire, answers read back without any HTTP library
// smoothing them over, and a crowd of slow sockets held open in the background.

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace glants::testing {

// One HTTP answer as read from the socket.
struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names; the last of repeats
  std::vector<std::string> header_lines;       // every header line as sent
  std::string body;

  std::string header(const std::string& name) const;
};

// A blocking client connection to 127.0.0.1:port. Not shared between threads.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends every byte; false when the peer closed or reset the connection.
  bool send(const std::string& bytes);
  // Reads one answer (Content-Length or chunked framing, or up to the close)
  // within `seconds`; absent on a time-out or when the peer closed first.
  std::optional<RawAnswer> read_answer(double seconds = 10);
  // True when the peer closes the connection within `seconds` (unread answer
  // bytes are skipped).
  bool closed_by_peer(double seconds);
  // Every byte until the peer closes, or until `seconds` pass.
  std::string read_until_close(double seconds);
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// A minimal GET request with this server's Host header.
std::string get_request(int port, const std::string& target, const std::string& extra_headers = "",
                        bool keep_alive = true);

// Connections that hold the server's attention without finishing a request:
// `idle` ones send nothing, `trickling` ones send a request header one byte at
// a time, every `interval`, from one background thread.
class SlowClients {
 public:
  SlowClients(int port, int idle, int trickling, std::chrono::milliseconds interval);
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  int opened() const { return opened_; }
  // How many of the connections the server has not closed yet.
  int still_open() const;

 private:
  std::vector<int> fds_;
  int opened_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread trickler_;
};

// Resident memory of a process in KiB (-1 when it cannot be read).
long resident_kib(int pid);

// Median and worst time of up to `count` GET / requests, each on a new
// connection; a request unanswered within 15 s counts 15 000 ms, and after
// three of those no more are made (the server is stalled).
struct HomeLatency {
  double median_ms;
  double worst_ms;
  size_t requests;
};
HomeLatency home_latency_ms(int port, int count);

}  // namespace glants::testing
