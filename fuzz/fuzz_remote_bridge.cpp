// Fuzzes the handling of bridge replies: the reply check (JSON, object, `ok`,
// the refusal message), the normalization of dashboard cards and searches, and
// the session made from a login reply. Input: the body of a 200 answer.
// Seeds: tests/fixtures/fuzz/remote_bridge/*.json.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/services/remote_bridge.h"
#include "app/services/remote_bridge_internal.h"
#include "app/web/company_session.h"

namespace {

using nlohmann::ordered_json;
using namespace glants::services::remote_bridge;

// A normalized search always carries a non-empty name and list-valued cities and keywords.
void check_search(const ordered_json& search) {
  if (!search.is_object()) std::abort();
  if (!search["nombre"].is_string() || search["nombre"].get<std::string>().empty()) std::abort();
  if (search["nombre"] != search["name"] || search["provincia"] != search["province"]) std::abort();
  for (const char* key : {"ciudades_json", "cities_json", "cities", "keywords_json", "keywords"}) {
    if (!search[key].is_array()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  ordered_json reply;
  try {
    reply = _interpret_bridge_reply(200, body);
  } catch (const RemoteBridgeError& error) {
    if (std::string(error.what()).empty()) std::abort();
    return 0;
  }
  if (!reply.is_object()) std::abort();
  if (auto cards = reply.find("search_cards"); cards != reply.end() && cards->is_array()) {
    for (const auto& card : *cards) {
      ordered_json normalized = normalize_bridge_card(card);
      check_search(normalized["search"]);
      if (!normalized["summary"].is_object() || !normalized["overview"].is_object()) std::abort();
    }
  }
  check_search(normalize_bridge_search_payload(reply.value("search", ordered_json(nullptr))));
  if (auto session = glants::web::bridge_login_session(reply)) {
    if (session->empty() || session->back().first != "bridge_token") std::abort();
  }
  return 0;
}
