#pragma once
// Folders and files that hold the leads, the job state and the logs: only the
// user who runs the program may read them (folders 0700, files 0600), even on
// a machine shared with other users. Existing ones are tightened too.

#include <filesystem>

namespace glants::util {

// Creates `folder` (and missing parents) and makes `folder` itself 0700.
// Throws std::filesystem::filesystem_error when it cannot be created; a folder
// that another user owns is left as it is.
void ensure_private_directory(const std::filesystem::path& folder);

// Creates `file` empty with mode 0600 when it is missing, and makes an
// existing one 0600 where this user may. Its folder must exist. Throws
// std::system_error when the file cannot be created or opened.
void ensure_private_file(const std::filesystem::path& file);

}  // namespace glants::util
