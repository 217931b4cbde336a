#pragma once

namespace glants::launcher {
// Logged at exit when a job did not stop within the bound (the process then
// ends without waiting for it).
inline constexpr const char* kJobStillRunning =
    "Un job seguia en curso al cerrar: el proceso termina sin esperarlo";

// Runs the start-up order and serves HTTP until SIGINT/SIGTERM.
// Returns the process exit code (non-zero when start-up fails).
int main();

}  // namespace glants::launcher
