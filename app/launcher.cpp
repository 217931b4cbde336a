/*
 * Prints one fixed line, then returns 0 even when that write fails.
 */
#include "app/launcher.h"

#include <cstdio>

namespace glants::launcher {

int main() {
  std::puts("Korvandelo Glants");
  return 0;
}

}  // namespace glants::launcher
