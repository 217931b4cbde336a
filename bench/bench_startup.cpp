// Start-up to the first 200 on /empresa/login (SQLite, warm disk) and the
// resident memory of the idle server. Prints one line per figure.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

// Scans the process's status file for its VmRSS line. The number parser skips the blanks and stops
// at the unit, so "VmRSS:   18432 kB" gives 18432. A process that has gone, or a file without that
// line, gives -1.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main() {
  using glants::testing::ChildProcess;
  // One folder serves every run, so the database made by run 0 is already there for the later
  // ones.
  glants::testing::TempDir dir;
  std::vector<double> startup_ms;
  long idle_kib = 0;
  const int runs = 7;
  for (int run = 0; run < runs; ++run) {
    int port = glants::testing::free_port();
    auto begin = std::chrono::steady_clock::now();
    ChildProcess app({GLANTS_BINARY},
                     {{"GLANTS_BASE_DIR", dir.path().string()}, {"LOCALAPPDATA", dir.path().string()},
                      {"GLANTS_NO_BROWSER", "1"}, {"APP_PORT", std::to_string(port)}},
                     dir.path(), dir.path() / "output.txt");
    if (!glants::testing::wait_for_status(port, "/empresa/login", 200, 30)) {
      std::fprintf(stderr, "the server did not answer\n");
      return 1;
    }
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (run > 0) startup_ms.push_back(elapsed);  // the first run warms the disk and creates the database
    // Only the last server is sampled, two seconds after its time was taken, so the pause never
    // counts as start-up.
    if (run == runs - 1) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      idle_kib = resident_kib(app.pid());
    }
    // The old server is told to end and waited for before the next one opens the same database.
    app.send_signal(SIGTERM);
    app.wait_for_exit(10);
  }
  std::sort(startup_ms.begin(), startup_ms.end());
  // Seven runs leave six samples, so index 3 is the upper of the two middle values, not their
  // average.
  double median = startup_ms[startup_ms.size() / 2];
  std::printf("startup_to_first_200_ms: %.1f (median of %zu warm starts; bar 150 ms; ratio %.2f)\n", median,
              startup_ms.size(), median / 150.0);
  std::printf("idle_resident_memory_mib: %.1f (bar 25 MiB; ratio %.2f)\n", idle_kib / 1024.0,
              idle_kib / 1024.0 / 25.0);
  return 0;
}
