#include "app/util/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace glants::util {

void ensure_private_directory(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // Tightening a folder that another user owns fails; it stays usable as it was.
  std::error_code ignored;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ignored);
}

void ensure_private_file(const std::filesystem::path& file) {
  // Created 0600 from the start: a later chmod would leave a moment in which others could open it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "no se pudo crear " + file.string());
  ::fchmod(fd, 0600);
  ::close(fd);
}

}  // namespace glants::util
