#pragma once
// The company session token's own form, for company_session.cpp and the
// suites that test it: the signing key, the encoding and the decoding, and
// the paths a company session may reach.

#include <optional>
#include <string>

#include "app/web/company_session.h"

namespace glants::web {

// The signing key: local_session_secret, else db_pass, else the key provisioned
// for this installation (config::session_signing_key). Read on every use.
std::string _session_secret();

// body "." signature: the payload as compact JSON (UTF-8, payload order) in
// Base64url without padding, and its HMAC-SHA256 in lower-case hex.
std::string _encode_company_session(const SessionPayload& payload);

// The payload of a valid token; absent for a missing, malformed, foreign or
// tampered token, or one without a usable `empresa_id`. Never throws.
std::optional<SessionPayload> _decode_company_session(const std::optional<std::string>& token);

// "/favicon.ico", or a path that begins with "/empresa", "/api/empresa" or "/static".
bool _is_company_allowed_path(const std::string& path);

}  // namespace glants::web
