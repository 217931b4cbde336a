/*
 * Creates a uniquely named folder and ties its life to an object. The path is the whole state:
 * non-empty means a folder is owned, empty means there is nothing to remove, and the destructor,
 * the moves and remove() rest on that.
 */
#include "app/util/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace glants::util {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700 and never reuses an existing one.
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::filesystem::filesystem_error("no se pudo crear la carpeta temporal", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() { remove(); }

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has an unspecified value; left uncleared, both objects might remove the same
  // folder.
  other.path_.clear();
}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TemporaryDirectory::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace glants::util
