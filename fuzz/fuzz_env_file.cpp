// Fuzzes both .env readers (the system's own line reader and the standard
// format) with arbitrary file contents, and checks that they only ever add
// variables whose names appear in the file, never change one that was set,
// and leave no variable without a name. The file lives in memory (memfd).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "app/util/text.h"

extern char** environ;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (!equals) continue;
    out.emplace(std::string(*entry, static_cast<size_t>(equals - *entry)), std::string(equals + 1));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  int fd = ::memfd_create("env", 0);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // The readers see the file as UTF-8 (bad bytes replaced), so names are looked for in that text.
  const std::string content =
      glants::util::text::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto before = environment();

  glants::config::apply_env_file(path);
  glants::config::apply_standard_env_file(path);
  ::close(fd);

  const auto after = environment();
  for (const auto& [name, value] : before) {
    auto found = after.find(name);
    require(found != after.end() && found->second == value);
  }
  for (const auto& [name, value] : after) {
    if (before.count(name)) continue;
    require(!name.empty());
    require(content.find(name) != std::string::npos);
    ::unsetenv(name.c_str());  // the next input starts from the same environment
  }
  return 0;
}
