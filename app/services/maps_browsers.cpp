#include "app/services/maps_browsers.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/services/google_maps_web.h"
#include "app/util/process.h"

namespace glants::services::maps_browsers {
namespace {

constexpr auto kUnnamedOwnerGrace = std::chrono::minutes(1);

struct Register {
  std::mutex mutex;
  std::set<std::filesystem::path> folders;
  bool closed = false;
};

Register& the_register() {
  static Register* state = new Register();  // outlives every static destructor
  return *state;
}

// The process id in a folder name "ko-glants-gmaps-{pid}-...", 0 when none.
pid_t owner_pid_of(const std::string& name) {
  std::string_view rest = std::string_view(name).substr(std::char_traits<char>::length(kProfilePrefix));
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  long long pid = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (error != std::errc() || end != rest.data() + dash || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The "--user-data-dir=" folders named on the command lines of live processes.
std::set<std::string> folders_in_use() {
  std::set<std::string> folders;
  const std::string flag = "--user-data-dir=";
  DIR* proc = ::opendir("/proc");
  if (!proc) return folders;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < cmdline.size()) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      std::string_view argument(cmdline.data() + start, end - start);
      if (argument.substr(0, flag.size()) == flag) folders.emplace(argument.substr(flag.size()));
      start = end + 1;
    }
  }
  ::closedir(proc);
  return folders;
}

// The folder of the browser's own "SingletonSocket" when it lies beside the
// profile (the browser makes it in the same temporary folder, as
// "org.chromium.Chromium.*" or "com.google.Chrome.*", and links to it from the
// profile); empty otherwise.
std::filesystem::path socket_folder_of(const std::filesystem::path& profile) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(profile / "SingletonSocket", error);
  if (error) return {};
  std::filesystem::path folder = target.parent_path();
  std::string name = folder.filename().string();
  if (name.rfind("org.chromium.", 0) != 0 && name.rfind("com.google.", 0) != 0 && name.rfind("com.microsoft.", 0) != 0) {
    return {};
  }
  if (folder.parent_path() != profile.parent_path()) return {};
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return {};
  return folder;
}

}  // namespace

void remove_profile(const std::filesystem::path& profile) noexcept {
  if (profile.empty()) return;
  try {
    std::error_code ignored;
    if (std::filesystem::path socket_folder = socket_folder_of(profile); !socket_folder.empty()) {
      std::filesystem::remove_all(socket_folder, ignored);
    }
    // Another thread may be removing the same folder (a search closing while the
    // process stops), and remove_all gives up at the first entry that vanished
    // under it: try again until the folder is gone, for a short while.
    for (int attempt = 0; attempt < 40; ++attempt) {
      std::filesystem::remove_all(profile, ignored);
      if (!std::filesystem::exists(profile, ignored)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  } catch (...) {
  }
}

util::TemporaryDirectory new_profile() {
  Register& state = the_register();
  std::lock_guard lock(state.mutex);
  if (state.closed) throw GoogleMapsWebError(kShuttingDown);
  util::TemporaryDirectory folder(std::string(kProfilePrefix) + std::to_string(::getpid()) + "-");
  state.folders.insert(folder.path());
  return folder;
}

void forget_profile(const std::filesystem::path& folder) noexcept {
  Register& state = the_register();
  std::lock_guard lock(state.mutex);
  state.folders.erase(folder);
}

bool shutting_down() {
  Register& state = the_register();
  std::lock_guard lock(state.mutex);
  return state.closed;
}

void end_all_browsers() noexcept {
  Register& state = the_register();
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
  }
  // The browsers first: a profile folder is removed only once nothing writes to it.
  util::end_all_children();
  std::set<std::filesystem::path> folders;
  {
    std::lock_guard lock(state.mutex);
    folders.swap(state.folders);
  }
  for (const auto& folder : folders) remove_profile(folder);
}

int remove_orphan_profiles(const std::filesystem::path& temp_dir) noexcept {
  try {
    std::error_code error;
    std::filesystem::path folder = temp_dir.empty() ? std::filesystem::temp_directory_path(error) : temp_dir;
    if (error) return 0;
    std::vector<std::filesystem::path> candidates;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(kProfilePrefix, 0) != 0) continue;
      struct stat info;
      // lstat: a link named like a profile is never followed, and the temporary
      // folder is shared, so only this user's own folders are touched.
      if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
      pid_t owner = owner_pid_of(name);
      if (owner > 0 && process_alive(owner)) continue;
      if (owner == 0) {
        auto modified = std::chrono::system_clock::from_time_t(info.st_mtime);
        if (std::chrono::system_clock::now() - modified < kUnnamedOwnerGrace) continue;
      }
      candidates.push_back(entry.path());
    }
    if (candidates.empty()) return 0;
    std::set<std::string> in_use = folders_in_use();
    int removed = 0;
    for (const auto& candidate : candidates) {
      if (in_use.count(candidate.string())) continue;
      remove_profile(candidate);
      ++removed;
    }
    return removed;
  } catch (...) {
    return 0;
  }
}

}  // namespace glants::services::maps_browsers
