#include "app/util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

extern char** environ;

namespace glants::util {
namespace {

// Owns the spawn attribute and file-action objects of one launch.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (valid()) kill();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), exit_code_(other.exit_code_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (valid()) kill();
    pid_ = other.pid_;
    exit_code_ = other.exit_code_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess ChildProcess::launch(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw ProcessError("no hay programa que iniciar");

  SpawnSetup setup;
  // A group of its own, so the helpers the child starts can be ended with it.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  // Dispositions the parent may ignore (a server ignores SIGPIPE) would
  // otherwise be inherited across exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, signal_number);
  }
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Sockets and files of this process (servers, databases) stay here.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int error = posix_spawn(&pid, arguments[0].c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) {
    throw ProcessError("no se pudo iniciar " + arguments[0] + ": " + std::strerror(error));
  }
  return ChildProcess(pid);
}

bool ChildProcess::poll_exit() {
  if (!valid()) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOWAIT keeps the exited child as a zombie, so its id (and group id)
  // cannot be reused while the group is swept.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return false;
    pid_ = -1;  // not our child any more (reaped elsewhere)
    return true;
  }
  if (info.si_pid == 0) return false;
  release_group_and_reap();
  return true;
}

void ChildProcess::release_group_and_reap() {
  ::killpg(pid_, SIGKILL);  // helpers left behind in the child's group
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = exit_code_of(status);
  pid_ = -1;
}

bool ChildProcess::running() { return !poll_exit(); }

void ChildProcess::terminate() {
  if (valid() && running()) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (!valid()) return;
  ::killpg(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  release_group_and_reap();
}

bool ChildProcess::wait_for(double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (true) {
    if (poll_exit()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::string> find_on_search_path(const std::string& name, const std::string& search_path) {
  if (name.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string folder = search_path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;  // an empty entry would mean the working folder; never search it
    std::string candidate = folder + "/" + name;
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace glants::util
