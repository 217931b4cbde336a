// Feeds arbitrary cookie values to the company session decoder, and tokens
// made from arbitrary values, so the decoding past the signature runs as well. Neither may
// crash, and a decoded session always has a non-empty empresa_id and survives a
// round trip through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/web/company_session.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check(const std::string& token) {
  auto payload = glants::web::_decode_company_session(token);
  if (!payload) return;
  glants::web::CompanySession session{*payload};
  require(!session.empresa_id().empty());
  auto again = glants::web::_decode_company_session(glants::web::_encode_company_session(*payload));
  require(again && *again == *payload);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The key comes from the settings; never the provisioned key file of a real installation.
  ::setenv("LOCAL_SESSION_SECRET", "clave-del-fuzzer", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  // The same bytes as a value of a token made here (its signature holds, so
  // Base64url, UTF-8 and JSON decoding all run on them).
  glants::web::SessionPayload probe = {{"empresa_id", input}, {"company_name", input}};
  check(glants::web::_encode_company_session(probe));
  return 0;
}
