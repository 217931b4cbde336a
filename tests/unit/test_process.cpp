// Child processes and temporary folders: exit codes, terminate and kill, the
// owner that ends its child, the group sweep, descriptors kept at home.

#include "app/util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/util/temp_dir.h"
#include "tests/support/test_env.h"

namespace glants::util {
namespace {

// Real /bin/sh children are launched through ChildProcess and checked from outside through /proc
// as well as through the object itself. A script that leaves a helper behind writes the helper's
// pid to a file; read_pid polls that file, and alive or gone_within then tell whether the pid
// still runs. Two tests work in a forked copy of the test process, because they kill the parent or
// stop further launches in it, and get one number back through a pipe. The last tests build their
// own files to check the search path lookup and temporary folders.
ChildProcess shell(const std::string& script) { return ChildProcess::launch({"/bin/sh", "-c", script}); }

// True while `pid` names a process that has not exited.
bool alive(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return false;
  // The state letter stands two places after the command name, which may itself hold parentheses,
  // hence the search from the end. In "812 (sh) Z" the parenthesis is at 7 and the state at 9; Z
  // is a child that exited but was not reaped.
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] != 'Z';
}

bool gone_within(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t read_pid(const std::filesystem::path& path, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    pid_t pid = 0;
    // The shell creates the file before echo fills it, so a missing or still empty file fails here
    // and is opened afresh next round.
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(ChildProcess, ReportsHowTheChildEnded) {
  ChildProcess done = shell("exit 3");
  ASSERT_TRUE(done.wait_for(5.0));
  EXPECT_EQ(done.exit_code(), 3);
  EXPECT_FALSE(done.running());
  EXPECT_FALSE(done.valid());

  ChildProcess sleeper = shell("exec sleep 30");
  EXPECT_TRUE(sleeper.running());
  EXPECT_FALSE(sleeper.wait_for(0.1));
  EXPECT_EQ(sleeper.exit_code(), std::nullopt);
  sleeper.terminate();
  ASSERT_TRUE(sleeper.wait_for(5.0));
  EXPECT_EQ(sleeper.exit_code(), 128 + SIGTERM);
}

TEST(ChildProcess, KillEndsAChildThatIgnoresTerminate) {
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell under the
  // same pid ignores SIGTERM too.
  ChildProcess stubborn = shell("trap '' TERM; exec sleep 30");
  pid_t pid = stubborn.pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the trap take effect
  stubborn.terminate();
  EXPECT_FALSE(stubborn.wait_for(0.5));
  EXPECT_TRUE(alive(pid));
  stubborn.kill();
  // No wait_for comes before this, so kill() must itself wait for the end and record it: 128 + 9 =
  // 137.
  EXPECT_EQ(stubborn.exit_code(), 128 + SIGKILL);
  EXPECT_FALSE(alive(pid));
}

TEST(ChildProcess, OwnerEndsItsChildAndTheGroupItLeftBehind) {
  glants::testing::TempDir temp;
  auto helper_file = temp.path() / "helper";
  pid_t child_pid = 0;
  pid_t helper = 0;
  {
    // A background job of a non-interactive shell stays in the shell's process group, which is how
    // a sweep of the group can reach it.
    ChildProcess child = shell("sleep 30 & echo $! > '" + helper_file.string() + "'; exec sleep 30");
    child_pid = child.pid();
    EXPECT_EQ(getpgid(child_pid), child_pid);  // a group of its own
    helper = read_pid(helper_file, 5.0);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(alive(helper));
  }
  // Checked without polling: the destructor has to return only once the child is gone. The helper
  // is the shell's child, not this process's, so it gets some time.
  EXPECT_FALSE(alive(child_pid));
  EXPECT_TRUE(gone_within(helper, 5.0));

  // A child that exits by itself still takes its helpers along.
  auto second_file = temp.path() / "second";
  ChildProcess parent = shell("sleep 30 & echo $! > '" + second_file.string() + "'; exit 0");
  pid_t second = read_pid(second_file, 5.0);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(parent.wait_for(5.0));
  EXPECT_EQ(parent.exit_code(), 0);
  // The parent object is still in scope, so the sweep cannot be left to its destructor; noticing
  // the exit must trigger it.
  EXPECT_TRUE(gone_within(second, 5.0));
}

TEST(ChildProcess, DescriptorsOfThisProcessAreNotInherited) {
  int descriptor = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(descriptor, 3);
  std::string fd = std::to_string(descriptor);
  // The exit code names the failure: 1 if the descriptor leaked into the shell, 2 if standard
  // error is missing there, 0 if both are right.
  ChildProcess child = shell("[ -e /proc/$$/fd/" + fd + " ] && exit 1; [ -e /proc/$$/fd/2 ] || exit 2; exit 0");
  ASSERT_TRUE(child.wait_for(5.0));
  EXPECT_EQ(child.exit_code(), 0);
  ::close(descriptor);
}

TEST(ChildProcess, LaunchFailuresRaise) {
  EXPECT_THROW(ChildProcess::launch({}), ProcessError);
  EXPECT_THROW(ChildProcess::launch({"/no/such/program"}), ProcessError);
}

// Runs `body` in a forked copy of this process and hands back what it wrote
// to the pipe (one pid), leaving the copy running until the caller ends it.
pid_t in_forked_process(pid_t* copy, const std::function<pid_t()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return -1;
  *copy = ::fork();
  if (*copy == 0) {
    ::close(channel[0]);
    // The copy never leaves this branch: it answers, then pauses until killed, so it cannot go on
    // to run the remaining tests a second time.
    pid_t answer = body();
    ssize_t ignored = ::write(channel[1], &answer, sizeof answer);
    (void)ignored;
    while (true) ::pause();
  }
  ::close(channel[1]);
  pid_t answer = -1;
  // A short read, such as end of file from a copy that died before answering, becomes -1.
  if (::read(channel[0], &answer, sizeof answer) != sizeof answer) answer = -1;
  ::close(channel[0]);
  return answer;
}

// A child dies with the process that started it, even when that process is
// killed outright and can end nothing itself.
TEST(ChildProcess, DiesWithAParentThatIsKilled) {
  pid_t parent = -1;
  pid_t child = in_forked_process(&parent, [] {
    ChildProcess sleeper = shell("sleep 30; true");
    pid_t pid = sleeper.pid();
    // A local handle would end the child when the lambda returns. The static one outlives it, and
    // SIGKILL gives the copy no chance to run destructors.
    static ChildProcess kept;  // never ended by its owner
    kept = std::move(sleeper);
    return pid;
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(alive(child));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(gone_within(child, 5.0));
}

// The shutdown path kills every child still owned, and no new one starts after it.
TEST(ChildProcess, EndAllChildrenKillsThemAndRefusesNewOnes) {
  pid_t process = -1;
  pid_t outcome = in_forked_process(&process, [] {
    ChildProcess first = shell("trap '' TERM; sleep 30; true");
    ChildProcess second = shell("sleep 30; true");
    end_all_children();
    bool both_ended = !first.running() && !second.running();
    bool refused = false;
    try {
      shell("true");
    } catch (const ProcessError&) {
      refused = true;
    }
    // The pipe carries a pid_t, so the three results travel as bits: 1 both ended, 2 launch
    // refused, 4 first child ended by SIGKILL. All together make 7; a 5 would mean the launch was
    // not refused.
    return static_cast<pid_t>((both_ended ? 1 : 0) + (refused ? 2 : 0) + (first.exit_code() == 128 + SIGKILL ? 4 : 0));
  });
  ::kill(process, SIGKILL);
  ::waitpid(process, nullptr, 0);
  EXPECT_EQ(outcome, 7);
}

TEST(SearchPath, FindsExecutableRegularFilesOnly) {
  glants::testing::TempDir temp;
  auto bin = temp.path() / "bin";
  std::filesystem::create_directories(bin / "chrome");  // a folder of that name
  std::ofstream(bin / "plain") << "x";
  std::filesystem::permissions(bin / "plain", std::filesystem::perms::owner_read);
  std::ofstream(temp.path() / "chrome") << "#!/bin/sh\n";
  std::filesystem::permissions(temp.path() / "chrome", std::filesystem::perms::owner_all);
  std::string path = bin.string() + ":" + temp.path().string();
  // The folder bin comes first in the path, but its chrome is a directory, so the search has to
  // move on to the second entry.
  EXPECT_EQ(find_on_search_path("chrome", path), (temp.path() / "chrome").string());
  EXPECT_EQ(find_on_search_path("plain", path), std::nullopt);
  EXPECT_EQ(find_on_search_path("chrome", ""), std::nullopt);
  EXPECT_EQ(find_on_search_path("", path), std::nullopt);
}

TEST(TemporaryDirectory, PrivateFolderRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TemporaryDirectory folder("ko-glants-test-");
    kept = folder.path();
    EXPECT_EQ(kept.filename().string().rfind("ko-glants-test-", 0), 0u);
    EXPECT_EQ(kept.parent_path(), std::filesystem::temp_directory_path());
    struct stat info;
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::create_directories(kept / "Default" / "Cache");
    std::ofstream(kept / "Default" / "Cache" / "data") << "x";

    TemporaryDirectory other("ko-glants-test-");
    EXPECT_NE(other.path(), kept);
    TemporaryDirectory moved(std::move(other));
    // A move empties the source path, so only one object is left to remove the folder. The same
    // empty path makes a repeated remove() harmless.
    EXPECT_TRUE(other.path().empty());
    EXPECT_TRUE(std::filesystem::is_directory(moved.path()));
    moved.remove();
    moved.remove();
    EXPECT_TRUE(moved.path().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace glants::util
