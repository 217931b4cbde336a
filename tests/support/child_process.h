#pragma once
// Runs the real program (or any executable) as a child process for tests.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace glants::testing {

class ChildProcess {
 public:
  // Starts `argv[0]` with the current environment plus `env` (an empty value
  // unsets the variable), in `cwd`, with stdout and stderr written to `output_file`.
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               const std::filesystem::path& cwd, const std::filesystem::path& output_file);
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `seconds` for the exit; returns the exit code (128+signal) or absent.
  std::optional<int> wait_for_exit(double seconds);
  void send_signal(int signal);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// A free TCP port on 127.0.0.1.
int free_port();

// Polls GET http://127.0.0.1:port/path until it answers `status` or `seconds` pass.
bool wait_for_status(int port, const std::string& path, int status, double seconds);

// Reads a whole file ("" when missing).
std::string read_file(const std::filesystem::path& path);

}  // namespace glants::testing
