#pragma once

namespace glants::launch {
// Logged at exit when a job did not stop within the bound (the process then
// waits on for it before it ends).
inline constexpr const char* kJobStillRunning =
    "Un job seguia en curso al cerrar: el proceso espera a que termine";

// Runs the start-up order and serves HTTP until SIGINT/SIGTERM.
// Returns the process exit code (non-zero when start-up fails).
int main();

}  // namespace glants::launch
