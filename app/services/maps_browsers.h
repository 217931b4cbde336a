#pragma once
// The browsers of the Maps web source as a whole process sees them: every
// session's profile folder is registered here while it exists, so the
// shutdown path can end every browser the process started and remove every
// profile folder, and start-up can remove the folders that a killed process
// left behind. Process-wide state, guarded by its own lock.

#include <filesystem>
#include <string>

#include "app/util/temp_dir.h"

namespace glants::services::maps_browsers {

// Every profile folder's name starts with this prefix, then the id of the
// process that made it and a "-": "ko-glants-gmaps-4242-Ab12Cd".
inline constexpr const char* kProfilePrefix = "ko-glants-gmaps-";

// What a search reports when the process stops under it.
inline constexpr const char* kShuttingDown =
    "El programa se esta cerrando: la busqueda en Google Maps Web se interrumpio.";

// A new, empty profile folder for one browser of this process, registered
// until forget_profile. Throws GoogleMapsWebError kShuttingDown once
// end_all_browsers has been called, std::filesystem::filesystem_error when the
// folder cannot be made.
util::TemporaryDirectory new_profile();
// Removes a profile folder with its contents and, when the browser left its
// singleton socket folder beside it in the temporary folder (a browser that
// was killed cannot remove it), that folder too. Ignores every error.
void remove_profile(const std::filesystem::path& profile) noexcept;
// Takes a removed (or about to be removed) folder out of the register.
void forget_profile(const std::filesystem::path& folder) noexcept;

// True once end_all_browsers has been called: running searches stop.
bool shutting_down();

// The shutdown path: no session opens any more, every browser this process
// started is killed (with the helpers in its process group) and every
// registered profile folder is removed. Returns when that is done; later calls
// do nothing more. Thread-safe; never throws.
void end_all_browsers() noexcept;

// Start-up: removes the profile folders in `temp_dir` (the system's temporary
// folder when empty) that no live process owns: folders of this user only,
// never following a symbolic link. A folder is owned while the process named
// in it is alive or while a live process was started with it as its
// "--user-data-dir"; a folder without a process id in its name (an older
// form) counts as owned for its first minute. Returns how many were removed;
// never throws.
int remove_orphan_profiles(const std::filesystem::path& temp_dir = {}) noexcept;

}  // namespace glants::services::maps_browsers
