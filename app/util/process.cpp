#include "app/util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace glants::util {
namespace {

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The children that ChildProcess objects own, so the shutdown path can end
// them from any thread. An owner takes its child out of the list (under the
// lock) before reaping it: a listed pid is always still ours, alive or a
// zombie, and can never name a reused process.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
  bool closed = false;
};

LiveChildren& live_children() {
  static LiveChildren* children = new LiveChildren();  // outlives every static destructor
  return *children;
}

void forget_child(pid_t pid) {
  LiveChildren& children = live_children();
  std::lock_guard lock(children.mutex);
  children.pids.erase(pid);
}

// Signal dispositions that the parent may have changed (a server ignores
// SIGPIPE) and that would otherwise survive exec.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// Runs in the child between fork and exec: only async-signal-safe calls.
// Reports a failure through `report` (close-on-exec) and never returns.
[[noreturn]] void exec_child(const char* path, char* const* argv, pid_t parent, int report) {
  int error = 0;
  // A group of its own, so the helpers the child starts can be ended with it.
  if (::setpgid(0, 0) != 0) error = errno;
  // The child dies with this process, even when this process is killed and
  // can clean nothing up. (The signal comes when the thread that started the
  // child ends; callers start and end a child on the same thread.)
  if (error == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
  // The parent may have died before the request above took effect.
  if (error == 0 && ::getppid() != parent) ::_exit(127);
  if (error == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal_number : kDefaultSignals) ::sigaction(signal_number, &defaults, nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    int null_in = ::open("/dev/null", O_RDONLY);
    int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0 || ::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 || ::dup2(null_out, 2) < 0) {
      error = errno;
    }
  }
  if (error == 0) {
    // Sockets and files of this process (servers, databases) stay here; the
    // report pipe closes itself on exec.
    int keep = report;
    for (int fd = 3; fd < keep; ++fd) ::close(fd);
    if (::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) != 0) {
      // A kernel without close_range: every descriptor the limit allows.
      struct rlimit limit {};
      int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                        : 65536;
      for (int fd = keep + 1; fd < highest; ++fd) ::close(fd);
    }
    ::execve(path, argv, environ);
    error = errno;
  }
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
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
  LiveChildren& children = live_children();
  // Held across the fork, so the shutdown path either sees this child in the
  // list or has already closed it to new ones.
  std::lock_guard lock(children.mutex);
  if (children.closed) throw ProcessError("el programa se esta cerrando: no se inician procesos nuevos");

  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw ProcessError("no se pudo iniciar " + arguments[0] + ": " + std::strerror(errno));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    exec_child(arguments[0].c_str(), argv.data(), parent, report[1]);
  }
  int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw ProcessError("no se pudo iniciar " + arguments[0] + ": " + std::strerror(fork_error));
  }
  // End of file means exec succeeded; an errno value means it did not.
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ProcessError("no se pudo iniciar " + arguments[0] + ": " + std::strerror(exec_error));
  }
  children.pids.insert(pid);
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
    forget_child(pid_);
    pid_ = -1;  // not our child any more (reaped elsewhere)
    return true;
  }
  if (info.si_pid == 0) return false;
  release_group_and_reap();
  return true;
}

void ChildProcess::release_group_and_reap() {
  forget_child(pid_);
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

void end_all_children() noexcept {
  LiveChildren& children = live_children();
  std::lock_guard lock(children.mutex);
  children.closed = true;
  for (pid_t pid : children.pids) {
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Until each has exited (a zombie, still for its owner to reap), so nothing
  // of theirs writes to disk any more once this returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : children.pids) {
    while (std::chrono::steady_clock::now() < deadline) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) break;
      if (info.si_pid != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace glants::util
