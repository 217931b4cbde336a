// Fuzzes what website enrichment does with the bytes of a page before the
// pickers: decoding by the declared charset, the anchor scanner, the
// resolution of every link against the page's address and the same-site
// test. The first input byte picks the declared charset.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/services/enrichment.h"
#include "app/services/enrichment_internal.h"
#include "app/services/normalization.h"
#include "app/util/html_links.h"
#include "app/util/text.h"
#include "app/util/url.h"

namespace {

// Names the broken promise before aborting, so a crash file explains itself.
#define require(condition)                                         \
  do {                                                             \
    if (!(condition)) {                                            \
      std::fprintf(stderr, "check failed: %s\n", #condition);      \
      std::abort();                                                \
    }                                                              \
  } while (false)

constexpr std::string_view kCharsets[] = {"", "utf-8", "iso-8859-1", "windows-1252", "latin1", "x-unknown-charset",
                                          "utf-16", "shift_jis"};
constexpr const char* kPageUrl = "http://panaderia.localhost:8080/contacto/index.html?x=1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1024 * 1024) return 0;
  const std::string_view charset = kCharsets[data[0] % std::size(kCharsets)];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string page = glants::util::text::decode_to_utf8(bytes, charset);
  require(glants::util::text::sanitize_utf8(page) == page);

  glants::util::LinkCollector collector;
  collector.feed(page);
  const auto base = glants::services::normalization::extract_domain(kPageUrl);
  require(base.has_value());
  for (const std::string& link : collector.links) {
    auto resolved = glants::util::resolve_url(kPageUrl, link);
    if (!resolved) continue;
    // A page cannot claim another site by its links: same-site means the same domain.
    if (glants::services::enrichment::_is_same_site(*resolved, *base)) {
      require(glants::services::normalization::extract_domain(*resolved) == base);
    }
  }
  return 0;
}
