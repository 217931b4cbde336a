// Answers of the Maps place page script (any JSON) and the texts read from
// them: the record builder must never crash, whatever a page makes the script return.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/services/google_maps_web.h"
#include "app/services/google_maps_web_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glants::services;
  std::string input(reinterpret_cast<const char*>(data), size);
  _coerce_float(input);
  _coerce_int(input);
  _extract_coordinates(input);
  _normalize_external_url(input, "www.google.com");
  auto detail = nlohmann::json::parse(input, nullptr, false);
  if (detail.is_discarded()) return 0;
  try {
    _business_from_detail(detail, "https://www.google.com/maps/place/X", "Nombre", "Rosario", std::nullopt,
                          "www.google.com");
  } catch (const GoogleMapsWebError&) {
  }
  return 0;
}
