#pragma once
// Child processes of the system (the Maps web source's private browser): launch
// with an argument list, poll, terminate, kill, wait with a time-out. A child is
// owned by one ChildProcess, which ends it when it goes out of scope, so a
// function that starts a process cannot leave it running whatever happens.

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace glants::util {

// The process could not be started (missing executable, no resources).
class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One child process, started in a process group of its own with standard
// input, output and error on /dev/null and no other inherited descriptors.
// The group lives and dies with the child: once the child has exited, any
// helper processes it left in its group are killed before the child is
// reaped. The child also dies with this process: it gets SIGKILL when the
// thread that launched it ends, which covers this process being killed
// outright; so a child is launched and ended on the same thread.
// Move-only; used by one thread at a time.
class ChildProcess {
 public:
  // Owns nothing.
  ChildProcess() = default;
  // Kills the group and reaps the child when it is still running.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts arguments[0] (a path; the search path is not consulted) with the
  // given arguments and the current environment. Throws ProcessError when the
  // list is empty, the process cannot be started, or end_all_children() has
  // been called.
  static ChildProcess launch(const std::vector<std::string>& arguments);

  // True while a child is owned (launched and not yet reaped).
  bool valid() const { return pid_ > 0; }
  // Process id (and process group id) of the child; -1 when none.
  pid_t pid() const { return pid_; }

  // Polls without blocking: true while the child has not exited.
  bool running();
  // The child's exit code (128 + signal number when a signal ended it), once
  // it has exited and been reaped by running(), wait_for() or kill(); absent before.
  std::optional<int> exit_code() const { return exit_code_; }

  // Asks the child to end (SIGTERM to the child only).
  void terminate();
  // Ends the child and its whole group at once (SIGKILL) and reaps the child.
  void kill();
  // Waits up to `timeout_seconds` of real time for the child to exit; true
  // when it has exited (or nothing is owned).
  bool wait_for(double timeout_seconds);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // True when the child has exited; then sweeps its group and reaps it.
  bool poll_exit();
  void release_group_and_reap();

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The user-visible search path lookup: the first entry of `search_path` (a
// colon-separated list, e.g. the PATH variable) holding an executable regular
// file called `name`; absent when none does.
std::optional<std::string> find_on_search_path(const std::string& name, const std::string& search_path);

// True when the process runs with root rights (effective user id 0).
bool running_as_root();

// The shutdown path of the process: kills every child that a ChildProcess
// owns (SIGKILL to the child and its group) and waits, up to 5 s in all, until
// each has exited; their owners still reap them. From then on launch()
// refuses to start new children. Thread-safe; never throws.
void end_all_children() noexcept;

}  // namespace glants::util
