#include "app/services/google_maps_web.h"
#include "app/services/google_maps_web_internal.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/util/ascii.h"
#include "app/util/process.h"

namespace glants::services {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool is_existing_file(const std::string& path) {
  std::error_code ignored;
  return !path.empty() && std::filesystem::is_regular_file(path, ignored);
}

// "%Name%\rest" with the environment variable expanded; absent when unset.
std::optional<std::string> expand_windows_path(const std::string& variable, const std::string& rest) {
  std::string base = env_text(variable.c_str());
  if (base.empty()) return std::nullopt;
  return base + rest;
}

}  // namespace

std::optional<std::string> _find_browser_executable(const std::string& preferred_path,
                                                    const std::string& search_path) {
  std::string preferred = util::ascii_trim(preferred_path);
  if (!preferred.empty() && is_existing_file(preferred)) return preferred;

  static const std::array<const char*, 9> kSearchPathNames = {
      "chrome", "chrome.exe", "msedge", "msedge.exe",
      // Names under which Linux distributions install the same browsers.
      "google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "microsoft-edge"};
  for (const char* name : kSearchPathNames) {
    if (auto found = util::find_on_search_path(name, search_path)) return found;
  }

  static const std::array<const char*, 4> kMacApplications = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Applications/Google Chrome Canary.app/Contents/MacOS/Google Chrome Canary"};
  for (const char* path : kMacApplications) {
    if (is_existing_file(path)) return std::string(path);
  }

  const std::array<std::pair<const char*, const char*>, 5> kWindowsPaths = {{
      {"ProgramFiles", "\\Google\\Chrome\\Application\\chrome.exe"},
      {"ProgramFiles(x86)", "\\Google\\Chrome\\Application\\chrome.exe"},
      {"LocalAppData", "\\Google\\Chrome\\Application\\chrome.exe"},
      {"ProgramFiles", "\\Microsoft\\Edge\\Application\\msedge.exe"},
      {"ProgramFiles(x86)", "\\Microsoft\\Edge\\Application\\msedge.exe"},
  }};
  for (const auto& [variable, rest] : kWindowsPaths) {
    auto path = expand_windows_path(variable, rest);
    if (path && is_existing_file(*path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> _find_browser_executable() {
  return _find_browser_executable(env_text("GOOGLE_MAPS_BROWSER_PATH"), env_text("PATH"));
}

bool headless_from_setting(const std::string& value) {
  std::string flag = util::ascii_lower(util::ascii_trim(value));
  return !(flag == "0" || flag == "no" || flag == "false");
}

std::vector<std::string> _browser_arguments(const std::string& browser_path, bool headless, int port,
                                            const std::string& user_data_dir, bool running_as_root) {
  std::vector<std::string> arguments = {browser_path};
  if (headless) arguments.push_back("--headless=new");
  arguments.push_back("--remote-debugging-port=" + std::to_string(port));
  arguments.push_back("--user-data-dir=" + user_data_dir);
  for (const char* flag : {"--lang=es-AR", "--disable-first-run-ui", "--no-first-run", "--no-default-browser-check",
                           "--disable-sync"}) {
    arguments.push_back(flag);
  }
  if (headless) arguments.push_back("--disable-gpu");
  // Chromium refuses to start its sandbox with root rights.
  if (running_as_root) arguments.push_back("--no-sandbox");
  // Without these a browser on a closed network stalls on its own update and
  // background requests.
  arguments.push_back("--disable-background-networking");
  arguments.push_back("--disable-component-update");
  arguments.push_back("about:blank");
  return arguments;
}

// ---------------------------------------------------------------------------
// Debugging port: the browser is started with port 0, takes a free one itself
// and writes it as the first line of DevToolsActivePort in its profile. A port
// picked on this side could be taken by another program before the browser
// binds it, and the session would then talk to that program.

int _devtools_port(const std::filesystem::path& profile) {
  std::ifstream file(profile / "DevToolsActivePort");
  std::string line;
  if (!file || !std::getline(file, line)) return 0;
  int port = 0;
  auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), port);
  if (error != std::errc() || end != line.data() + line.size() || port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace glants::services
