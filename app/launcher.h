#pragma once

namespace glants::launcher {

// Runs the start-up order and serves HTTP until SIGINT/SIGTERM.
// Returns the process exit code (non-zero when start-up fails).
int main();

}  // namespace glants::launcher
