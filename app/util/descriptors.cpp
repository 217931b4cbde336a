#include "app/util/descriptors.h"

#include <sys/resource.h>

#include <fstream>

namespace glants::util {
namespace {

// The kernel's ceiling for one process's descriptors (fs.nr_open).
rlim_t system_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1024 * 1024;
}

}  // namespace

long descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<long>(system_ceiling());
  return static_cast<long>(limit.rlim_cur);
}

long raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? system_ceiling() : limit.rlim_max;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur < wanted) {
      limit.rlim_cur = wanted;
      ::setrlimit(RLIMIT_NOFILE, &limit);  // refused: the lower limit stays, and the caps below follow it
    }
  }
  return descriptor_limit();
}

}  // namespace glants::util
