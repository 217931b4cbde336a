// Fuzzes the reading of directory result pages (application state, JSON-LD,
// ranking). Its seeds are the fixture pages of the fake directory
// (tests/fixtures/fuzz/paginas_amarillas links to tests/fixtures/directory).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/services/paginas_amarillas.h"
#include "app/services/paginas_amarillas_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glants::services;
  std::string html(reinterpret_cast<const char*>(data), size);
  auto found = paginas_amarillas::_extract_businesses_from_html(html, "https://www.paginasamarillas.com.ar",
                                                                "Rosario", 40);
  // Every record keeps the invariants the job runner relies on.
  if (found.size() > 40) __builtin_trap();
  for (const auto& business : found) {
    if (business.name.empty()) __builtin_trap();
    (void)paginas_amarillas::_business_key(business);
  }
  return 0;
}
