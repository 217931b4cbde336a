#pragma once
// The process's limit of open descriptors. Every connection, database file,
// spooled answer and browser pipe takes one; the usual soft limit (1 024, or
// 256) is far below what the system allows a process.

namespace glants::util {

// Raises the soft limit of open descriptors to the hard limit (or to the
// system's per-process ceiling when the hard limit is unlimited) and returns
// the soft limit in force afterwards.
long raise_descriptor_limit();

// The soft limit of open descriptors in force now.
long descriptor_limit();

}  // namespace glants::util
