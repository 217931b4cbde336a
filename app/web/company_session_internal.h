#pragma once
// The company session token's own form, for company_session.cpp and the
// suites that test it: the signing key, the encoding and the decoding, and
// the paths a company session may reach.

#include <optional>
#include <string>

#include "app/web/company_session.h"

namespace glants::web {

// body "." signature, signed with `key` (CompanySessionSetup::signing_key): the
// payload as compact JSON (UTF-8, payload order) in
// Base64url without padding, and its HMAC-SHA256 in lower-case hex. After the
// payload's keys the body holds "issued_at" and "checked_at" (Unix seconds as
// text; now when not given), so that a copied token does not live for ever.
std::string _encode_company_session(const std::string& key, const SessionPayload& payload);
std::string _encode_company_session(const std::string& key, const SessionPayload& payload, long long issued_at,
                                    long long checked_at);

// The session of a token valid under `key`; absent for a missing, malformed, foreign or
// tampered token, one without a usable `empresa_id`, or one issued more than
// the cookie's seven days ago (or later than now). Never throws.
std::optional<CompanySession> _decode_company_session_token(const std::string& key,
                                                           const std::optional<std::string>& token);
// Its payload only.
std::optional<SessionPayload> _decode_company_session(const std::string& key, const std::optional<std::string>& token);

// "/favicon.ico", or a path that begins with "/empresa", "/api/empresa" or "/static".
bool _is_company_allowed_path(const std::string& path);

}  // namespace glants::web
