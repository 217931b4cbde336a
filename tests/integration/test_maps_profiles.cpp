// The start-up sweep of browser profile folders left behind in the temporary
// folder: what a live process owns stays, the rest goes, links are not followed.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/services/maps_browsers.h"
#include "app/util/process.h"
#include "tests/support/test_env.h"

namespace glants::services::maps_browsers {
namespace {

namespace fs = std::filesystem;

// The id of a process that has already ended.
pid_t ended_process_id() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

fs::path make_profile(const fs::path& folder, const std::string& name, bool old) {
  fs::path path = folder / name;
  fs::create_directories(path / "Default");
  std::ofstream(path / "Default" / "Preferences") << "{}";
  if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
  return path;
}

TEST(OrphanProfiles, RemovesWhatNoLiveProcessOwns) {
  glants::testing::TempDir temp;
  const fs::path folder = temp.path();
  const std::string prefix = kProfilePrefix;

  fs::path of_ended = make_profile(folder, prefix + std::to_string(ended_process_id()) + "-Ab12Cd", false);
  // The browser's singleton folder beside it, linked from the profile.
  fs::path socket_folder = folder / "org.chromium.Chromium.Xy34Zw";
  fs::create_directories(socket_folder);
  fs::create_symlink(socket_folder / "SingletonSocket", of_ended / "SingletonSocket");
  fs::path of_this_process = make_profile(folder, prefix + std::to_string(getpid()) + "-Ef56Gh", true);
  fs::path unnamed_old = make_profile(folder, prefix + "Ij78Kl", true);
  fs::path unnamed_fresh = make_profile(folder, prefix + "Mn90Op", false);
  fs::path unnamed_in_use = make_profile(folder, prefix + "Qr12St", true);
  fs::path other = make_profile(folder, "otra-carpeta-" + std::to_string(ended_process_id()), true);
  // A link named like a profile, pointing at a folder that must survive.
  fs::path kept_target = make_profile(folder, "datos-importantes", true);
  fs::create_directory_symlink(kept_target, folder / (prefix + std::to_string(ended_process_id()) + "-Link00"));

  // A live process started with the unnamed folder as its profile.
  util::ChildProcess user = util::ChildProcess::launch(
      {"/bin/sh", "-c", "sleep 30; true", "--user-data-dir=" + unnamed_in_use.string()});

  EXPECT_EQ(remove_orphan_profiles(folder), 2);

  EXPECT_FALSE(fs::exists(of_ended));
  EXPECT_FALSE(fs::exists(socket_folder));
  EXPECT_FALSE(fs::exists(unnamed_old));
  EXPECT_TRUE(fs::exists(of_this_process / "Default" / "Preferences"));
  EXPECT_TRUE(fs::exists(unnamed_fresh / "Default" / "Preferences"));
  EXPECT_TRUE(fs::exists(unnamed_in_use / "Default" / "Preferences"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(kept_target / "Default" / "Preferences"));

  user.kill();
  EXPECT_EQ(remove_orphan_profiles(folder), 1);  // no longer in use
  EXPECT_FALSE(fs::exists(unnamed_in_use));
  EXPECT_EQ(remove_orphan_profiles(folder / "no-existe"), 0);
}

// New profile folders carry the id of the process that made them, which is
// what lets a later start tell whose they are.
TEST(OrphanProfiles, NewProfilesNameTheirProcess) {
  glants::testing::TempDir temp;
  const char* saved = std::getenv("TMPDIR");
  std::string saved_value = saved ? saved : "";
  setenv("TMPDIR", temp.path().c_str(), 1);
  util::TemporaryDirectory profile = new_profile();
  if (saved) {
    setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_EQ(profile.path().parent_path(), temp.path());
  std::string name = profile.path().filename().string();
  EXPECT_EQ(name.rfind(std::string(kProfilePrefix) + std::to_string(getpid()) + "-", 0), 0u) << name;
  EXPECT_EQ(remove_orphan_profiles(profile.path().parent_path()), 0);
  EXPECT_TRUE(fs::is_directory(profile.path()));
  fs::path path = profile.path();
  remove_profile(path);
  forget_profile(path);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace glants::services::maps_browsers
