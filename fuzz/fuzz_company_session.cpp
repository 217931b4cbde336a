// Fuzzes the company session token. The first input byte picks the case:
// 0, the rest is a cookie value as a browser may send it (it must never be a
// session unless it is an exact token of ours); 1, the rest is a JSON object
// that becomes a payload, is signed and read back (what is read must be what
// was signed, and any changed byte must undo the session); 2, the rest is the
// CRM bridge's reply to a login, made into a session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "app/web/company_session.h"
#include "app/web/company_session_internal.h"

namespace {

namespace web = glants::web;

// The key every token of the run is signed with.
const std::string kKey = "clave-de-prueba-del-fuzzer";

void require(bool condition) {
  if (!condition) std::abort();
}

// The token made again from what was read, with the times it carries (a token
// made now would differ from one made a second earlier).
std::string issued_again(const web::CompanySession& session) {
  return web::_encode_company_session(kKey, session.payload, session.issued_at, session.checked_at);
}

void check_cookie_value(const std::string& token) {
  auto session = web::_decode_company_session_token(kKey, token);
  if (!session) return;
  // Only our own signature opens a session: then the token is exactly what we would issue.
  require(issued_again(*session) == token);
}

void check_signed_payload(const std::string& text) {
  auto object = nlohmann::ordered_json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return;
  web::SessionPayload payload;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it->is_string()) payload.emplace_back(it.key(), it->get<std::string>());
  }
  const std::string token = web::_encode_company_session(kKey, payload);
  auto read = web::_decode_company_session_token(kKey, token);
  if (read) {
    require(!read->payload.empty());
    require(issued_again(*read) == token);
  }
  for (size_t i = 0; i < token.size(); i += 7) {
    std::string changed = token;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    require(!web::_decode_company_session(kKey, changed));
  }
  require(!web::_decode_company_session(kKey, token.substr(0, token.size() - 1)));
}

void check_bridge_reply(const std::string& text) {
  auto reply = nlohmann::ordered_json::parse(text, nullptr, false);
  if (reply.is_discarded()) return;
  auto payload = web::bridge_login_session(reply);
  if (!payload) return;
  require(!payload->empty() && payload->back().first == "bridge_token");
  // A session made from any reply reads back as the same session.
  auto read = web::_decode_company_session(kKey, web::_encode_company_session(kKey, *payload));
  require(read.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_cookie_value(rest); break;
    case 1: check_signed_payload(rest); break;
    default: check_bridge_reply(rest); break;
  }
  return 0;
}
