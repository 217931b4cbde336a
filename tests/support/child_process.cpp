/*
 * Launches an executable with posix_spawn and follows it until its exit has been collected, next
 * to small helpers for ports, readiness and files. The exit code is the shared state:
 * wait_for_exit stores it once, and running, send_signal and the destructor all go through it, so
 * a process id is not signalled after it has been collected.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace glants::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
                           const std::filesystem::path& cwd, const std::filesystem::path& output_file) {
  // The map gives each variable one value, so `env` replaces inherited entries instead of adding
  // duplicates. Splitting at the first '=' keeps later ones in the value.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    std::string item(*entry);
    auto equals = item.find('=');
    if (equals != std::string::npos) merged[item.substr(0, equals)] = item.substr(equals + 1);
  }
  for (const auto& [name, value] : env) {
    if (value.empty()) merged.erase(name);
    else merged[name] = value;
  }
  std::vector<std::string> env_items;
  for (const auto& [name, value] : merged) env_items.push_back(name + "=" + value);
  // These pointers refer into env_items and argv, so neither may change before the spawn. Both
  // lists must end in a null pointer.
  std::vector<char*> env_pointers;
  for (auto& item : env_items) env_pointers.push_back(item.data());
  env_pointers.push_back(nullptr);
  std::vector<char*> arg_pointers;
  for (auto& item : argv) arg_pointers.push_back(item.data());
  arg_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: a relative output path is resolved inside `cwd`,
  // and stderr is copied from stdout once that points to the file. Append mode keeps the output of
  // an earlier run.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  // A child inherits blocked signals; the empty mask makes sure that SIGTERM can reach it.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  int result = posix_spawn(&pid_, arg_pointers[0], &actions, &attributes, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number directly.
  if (result != 0) throw std::runtime_error("could not start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_for_exit(10);
  }
}

std::optional<int> ChildProcess::wait_for_exit(double seconds) {
  // An exit can be collected only once; a second waitpid on the same child would fail.
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // Checked after the poll, so a limit of 0 still looks once, which running() relies on.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ChildProcess::send_signal(int signal) {
  if (running()) ::kill(pid_, signal);
}

bool ChildProcess::running() { return !exit_code_ && !wait_for_exit(0); }

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it was. The socket is closed
  // before returning so that the program can bind the number.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool wait_for_status(int port, const std::string& path, int status, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // A refused connection gives an empty response and counts as not ready yet, as does any other
    // status.
    if (auto response = client.Get(path.c_str()); response && response->status == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace glants::testing
