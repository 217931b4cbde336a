// The real program crowded by clients that hold its resources: fifty clients
// that ask for the CSV export of a 100 000-lead job and never read it (the
// export is far larger than what the sockets buffer), and two thousand idle
// connections held while the program runs under a descriptor limit of 1 024.
// Prints the latency of GET / meanwhile, one line per figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_env.h"

namespace {

using namespace glants;
using Clock = std::chrono::steady_clock;


// Connections to the program that send `request` (nothing when empty) and never read.
std::vector<int> hold_connections(int port, int count, const std::string& request, int receive_buffer) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      continue;
    }
    if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

struct Program {
  testing::TempDir dir;
  int port = testing::free_port();
  std::unique_ptr<testing::ChildProcess> process;

  // Starts the program on a fresh SQLite file; `prefix` goes before it on the command line.
  bool start(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> command = prefix;
    command.push_back(GLANTS_BINARY);
    process = std::make_unique<testing::ChildProcess>(
        command,
        std::map<std::string, std::string>{{"GLANTS_BASE_DIR", dir.path().string()},
                                           {"LOCALAPPDATA", dir.path().string()},
                                           {"GLANTS_NO_BROWSER", "1"},
                                           {"APP_PORT", std::to_string(port)},
                                           {"DB_HOST", ""},
                                           {"DATABASE_URL", ""}},
        dir.path(), dir.path() / "output.txt");
    return testing::wait_for_status(port, "/empresa/login", 200, 30);
  }
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = 0;
  // This process holds thousands of sockets itself.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  {
    Program program;
    if (!program.start()) {
      std::fprintf(stderr, "the server did not answer\n");
      return 1;
    }
    std::string db = (program.dir.path() / "data" / "glants.db").string();
    std::string command = "bash " GLANTS_SOURCE_DIR "/tests/support/seed-leads '" + db + "' 100000 Exportable";
    std::string job;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[64];
      while (std::fgets(buffer, sizeof buffer, pipe)) job += buffer;
      ::pclose(pipe);
    }
    std::string request = testing::get_request(program.port, "/jobs/" + std::to_string(std::atoll(job.c_str())) +
                                                                 "/export.csv");
    std::vector<int> stalled = hold_connections(program.port, 50, request, 4096);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto [median, worst, count] = testing::home_latency_ms(program.port, 20);
    std::printf("home_latency_with_50_stalled_export_readers_ms: %.1f (worst of %zu, median %.1f; %zu readers of a "
                "100 000-lead CSV export that never read; bar <= 1000)\n",
                worst, count, median, stalled.size());
    if (worst >= 1000) status = 1;
    close_all(stalled);
  }

  // Two thousand idle connections with the program started under a soft limit
  // of 1 024: once with the usual higher hard limit (the program raises its
  // soft limit to it), once with the hard limit at 1 024 too (it cannot: the
  // longest idle connections are closed to make room).
  for (rlim_t hard : {limit.rlim_max, static_cast<rlim_t>(1024)}) {
    if (hard < 1024) continue;
    Program program;
    std::string hard_text = hard == RLIM_INFINITY ? "unlimited" : std::to_string(hard);
    if (!program.start({"/usr/bin/prlimit", "--nofile=1024:" + hard_text})) {
      std::fprintf(stderr, "the server did not answer under prlimit\n");
      return 1;
    }
    std::vector<int> idle = hold_connections(program.port, 2000, "", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto [median, worst, count] = testing::home_latency_ms(program.port, 20);
    std::printf("home_latency_with_2000_idle_connections_soft_limit_1024_hard_%s_ms: %.1f (worst of %zu, median %.1f; "
                "%zu idle connections held; bar <= 1000)\n",
                hard == 1024 ? "1024" : "default", worst, count, median, idle.size());
    if (worst >= 1000) status = 1;
    close_all(idle);
  }
  return status;
}
