// Fuzzes the JSON-LD reading of directory pages on its own: the item
// flattening ("@graph" and lists), PostalAddress parts, sameAs socials and
// the contact map. Input: an HTML page whose ld+json blocks are read, or, when
// it has none, JSON text taken as one block. Seeds: the directory fixtures.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/services/paginas_amarillas.h"
#include "app/services/paginas_amarillas_internal.h"
#include "app/util/text.h"

namespace {

namespace pa = glants::services::paginas_amarillas;

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_clean(const std::optional<std::string>& value) {
  return !value || (!value->empty() && glants::util::text::sanitize_utf8(*value) == *value);
}

// A network's link names that network (the match ignores case).
bool names(const std::optional<std::string>& url, const char* domain) {
  return !url || glants::util::text::to_lower(*url).find(domain) != std::string::npos;
}

void check_socials(const pa::SocialUrls& socials) {
  require(names(socials.facebook_url, "facebook.com"));
  require(names(socials.instagram_url, "instagram.com"));
  require(names(socials.linkedin_url, "linkedin.com"));
}

void check_block(const nlohmann::json& payload) {
  const auto items = pa::_extract_items_from_jsonld(payload);
  for (const nlohmann::json* item : items) {
    require(item != nullptr);
    // Flattening opens lists: no item is itself a list.
    require(!item->is_array());
    if (!item->is_object()) continue;
    if (auto address = item->find("address"); address != item->end()) {
      pa::AddressParts parts = pa::_build_address(*address);
      require(is_clean(parts.address) && is_clean(parts.city) && is_clean(parts.province));
    }
    if (auto same_as = item->find("sameAs"); same_as != item->end()) check_socials(pa::_extract_socials(*same_as));
    (void)pa::_extract_contact_map_urls(*item);
    (void)pa::_coerce_str(*item);
    (void)pa::_first_non_empty(*item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512 * 1024) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> blocks;
  re2::StringPiece rest(input);
  std::string block;
  while (RE2::FindAndConsume(&rest, pa::JSONLD_RE(), &block)) blocks.push_back(block);
  if (blocks.empty()) blocks.push_back(input);
  for (const std::string& text : blocks) {
    auto payload = nlohmann::json::parse(text, nullptr, false);
    if (!payload.is_discarded()) check_block(payload);
  }
  return 0;
}
