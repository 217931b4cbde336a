#pragma once
// Temporary folders owned by the code that made them (the browser profiles of
// the Maps web source): created fresh and empty, removed with all their
// contents when the owner goes out of scope.

#include <filesystem>
#include <string>

namespace glants::util {

// A new, empty folder in the system's temporary folder (TMPDIR, else /tmp)
// whose name is `prefix` followed by random characters; only the current user
// may enter it. Removed with its contents on destruction, ignoring every
// error. Move-only.
class TemporaryDirectory {
 public:
  // Throws std::filesystem::filesystem_error when the folder cannot be made.
  explicit TemporaryDirectory(const std::string& prefix);
  ~TemporaryDirectory();
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // Empty once removed.
  const std::filesystem::path& path() const { return path_; }
  // Removes the folder now, ignoring every error; later calls do nothing.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
};

}  // namespace glants::util
