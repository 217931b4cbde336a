#include "app/web/company_session.h"
#include "app/web/company_session_internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "app/config/config.h"
#include "app/storage/unit_of_work.h"
#include "app/services/remote_bridge.h"
#include "app/util/crypto.h"
#include "app/util/json_text.h"
#include "app/services/jobs/service.h"
#include "app/util/text.h"

namespace glants::web {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The loop variable is unsigned because plain char may be signed, and bytes above 0x7f would then
// compare as negative numbers.
bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c > 0x7f) return false;
  }
  return true;
}

// Writes two digits per byte, high half first: byte 0x3f becomes "3f". SHA-256 gives 32 bytes, so
// the result is 64 characters long. The digits must stay lower-case, because the decoder compares
// the text exactly.
std::string hmac_hex(const std::string& key, const std::string& message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

// Missing, null, false, zero or empty text.
bool is_blank_company_id(const nlohmann::ordered_json* value) {
  // A null pointer stands for a key that the object lacks; both callers pass it that way.
  if (!value || value->is_null()) return true;
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0;
  if (value->is_string()) return value->get<std::string>().empty();
  return false;
}

constexpr const char* kIssuedAt = "issued_at";
constexpr const char* kCheckedAt = "checked_at";
// A token may be stamped this much ahead of the clock (a clock set back a little).
constexpr long long kClockSkewSeconds = 300;

long long seconds_of(const std::string& text) {
  try {
    size_t used = 0;
    long long value = std::stoll(text, &used);
    return used == text.size() ? value : 0;
  } catch (...) {
    return 0;
  }
}

// Setting and deleting share this builder because a browser replaces a cookie only when name and
// path match. An empty value with Max-Age=0 deletes it.
std::string cookie_header(const std::string& value, int max_age) {
  return std::string(kCompanyCookie) + "=" + value + "; HttpOnly; Max-Age=" + std::to_string(max_age) +
         "; Path=/; SameSite=Lax";
}

}  // namespace

std::string CompanySession::value(const std::string& key) const {
  // The first match wins. That is why bridge_login_session skips a bridge_token inside `company`
  // before it appends the one from the reply.
  for (const auto& [name, text] : payload) {
    if (name == key) return text;
  }
  return "";
}

CompanySessionSetup company_session_setup(const config::Settings& settings, std::shared_ptr<storage::Engine> engine) {
  return CompanySessionSetup{&settings, settings.enterprise_client_mode, services::remote_bridge::bridge_mode(settings),
                             std::move(engine)};
}

std::string CompanySessionSetup::signing_key() const {
  if (!settings) throw std::logic_error("La sesion de empresa no tiene ajustes para su clave.");
  return config::session_signing_key(*settings);
}

namespace {
long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::string _encode_company_session(const std::string& key, const SessionPayload& payload) {
  long long now = unix_now();
  return _encode_company_session(key, payload, now, now);
}

std::string _encode_company_session(const std::string& key, const SessionPayload& payload, long long issued_at,
                                    long long checked_at) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : payload) {
    if (key != kIssuedAt && key != kCheckedAt) object[key] = value;
  }
  object[kIssuedAt] = std::to_string(issued_at);
  object[kCheckedAt] = std::to_string(checked_at);
  std::string body = util::crypto::base64url_encode(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return body + "." + hmac_hex(key, body);
}

std::optional<SessionPayload> _decode_company_session(const std::string& key, const std::optional<std::string>& token) {
  auto session = _decode_company_session_token(key, token);
  if (!session) return std::nullopt;
  return std::move(session->payload);
}

std::optional<CompanySession> _decode_company_session_token(const std::string& key,
                                                           const std::optional<std::string>& token) {
  if (!token || token->empty()) return std::nullopt;
  size_t dot = token->rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string body = token->substr(0, dot);
  std::string signature = token->substr(dot + 1);
  if (!is_ascii(body) || !is_ascii(signature)) return std::nullopt;
  std::string expected = hmac_hex(key, body);
  // Same length first (the length is public), then a comparison whose time
  // does not depend on where the two differ.
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto bytes = util::crypto::base64url_decode(body);
  if (!bytes || util::text::sanitize_utf8(*bytes) != *bytes) return std::nullopt;
  nlohmann::ordered_json object = nlohmann::ordered_json::parse(*bytes, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  auto found = object.find("empresa_id");
  if (is_blank_company_id(found == object.end() ? nullptr : &*found)) return std::nullopt;
  CompanySession session;
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string value = util::json_value_text(it.value());
    if (it.key() == kIssuedAt) session.issued_at = seconds_of(value);
    else if (it.key() == kCheckedAt) session.checked_at = seconds_of(value);
    else session.payload.emplace_back(it.key(), std::move(value));
  }
  // A token without its issue time predates them: it is no session either.
  long long now = unix_now();
  if (session.issued_at <= 0 || now - session.issued_at > kCompanyCookieMaxAge ||
      session.issued_at > now + kClockSkewSeconds) {
    return std::nullopt;
  }
  return session;
}

std::shared_ptr<const CompanySession> company_session(const Request& request, const CompanySessionSetup& setup) {
  if (request.company_session || request.company_session_known) return request.company_session;
  auto cookie = request.cookies.find(kCompanyCookie);
  if (cookie == request.cookies.end()) return nullptr;
  auto session = _decode_company_session_token(setup.signing_key(), cookie->second);
  if (!session) return nullptr;
  return std::make_shared<const CompanySession>(std::move(*session));
}

void set_company_session(Response& response, const SessionPayload& payload, const CompanySessionSetup& setup) {
  response.set_header("Set-Cookie",
                      cookie_header(_encode_company_session(setup.signing_key(), payload), kCompanyCookieMaxAge));
}

void clear_company_session(Response& response) { response.set_header("Set-Cookie", cookie_header("", 0)); }

bool _is_company_allowed_path(const std::string& path) {
  return path == "/favicon.ico" || starts_with(path, "/empresa") || starts_with(path, "/api/empresa") ||
         starts_with(path, "/static");
}

namespace {

// True when the session came from a local login against the CRM's tables.
bool is_local_crm_session(const CompanySession& session, const CompanySessionSetup& setup) {
  return !session.value("user_id").empty() && session.value("bridge_token").empty() && !setup.bridge_mode;
}

// Checks the session's user against the CRM (on a handler thread): renews the
// cookie when it holds, deletes it and gives nothing when it no longer does.
std::shared_ptr<const CompanySession> rechecked(Request& request, std::shared_ptr<const CompanySession> session,
                                                const CompanySessionSetup& setup) {
  std::optional<bool> holds;
  try {
    storage::UnitOfWork uow(setup.engine);
    services::jobs::SearchJobService service(uow);
    holds = service.company_admin_still_holds(session->value("user_id"), session->empresa_id());
  } catch (const std::exception&) {
    return session;  // the CRM cannot tell now: checked again on the next request
  }
  if (!*holds) {
    request.answer_headers.emplace_back("Set-Cookie", cookie_header("", 0));
    return nullptr;
  }
  auto renewed = std::make_shared<CompanySession>(*session);
  renewed->checked_at = unix_now();
  request.answer_headers.emplace_back(
      "Set-Cookie",
      cookie_header(_encode_company_session(setup.signing_key(), renewed->payload, renewed->issued_at, renewed->checked_at),
                    kCompanyCookieMaxAge));
  return renewed;
}

}  // namespace

std::optional<Response> company_session_scope_guard(Request& request, const CompanySessionSetup& setup) {
  auto session = company_session(request, setup);
  if (session && !request.company_session_known && is_local_crm_session(*session, setup) &&
      unix_now() - session->checked_at >= kCompanyRecheckSeconds) {
    if (request.quick) {
      request.needs_pool = true;  // the check waits for the database
      return std::nullopt;
    }
    session = rechecked(request, session, setup);
  }
  request.company_session = session;
  request.company_session_known = true;
  if ((!setup.client_mode && !session) || _is_company_allowed_path(request.path)) return std::nullopt;
  if (starts_with(request.path, "/api/")) {
    return Response::json_text(R"({"ok":false,"error":"empresa_scope_forbidden"})", 403);
  }
  return Response::redirect(session ? "/empresa" : "/empresa/login");
}

std::shared_ptr<const CompanySession> require_company_session(const Request& request, const CompanySessionSetup& setup) {
  auto session = company_session(request, setup);
  if (!session) throw HttpException(401, "Sesion no iniciada");
  return session;
}

std::shared_ptr<models::SearchJob> company_job_or_404(services::jobs::SearchJobService& service,
                                                      const CompanySession& session, long long job_id) {
  auto job = service.get_company_job(job_id, session.empresa_id());
  if (!job) throw HttpException(404, "Job no encontrado para esta empresa");
  return job;
}

std::optional<SessionPayload> bridge_login_session(const nlohmann::ordered_json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto company = reply.find("company");
  if (company == reply.end() || !company->is_object()) return std::nullopt;
  auto found = company->find("empresa_id");
  if (is_blank_company_id(found == company->end() ? nullptr : &*found)) return std::nullopt;
  SessionPayload payload;
  for (auto it = company->begin(); it != company->end(); ++it) {
    if (it.key() != "bridge_token") payload.emplace_back(it.key(), util::json_value_text(it.value()));
  }
  auto token = reply.find("token");
  // Appended as the reply gave it, or empty when it has none. The cookie holds the sealed form, so
  // seal_session_bridge_token has to be applied before the payload reaches set_company_session.
  payload.emplace_back("bridge_token", token == reply.end() ? "" : util::json_value_text(*token));
  return payload;
}

std::string seal_session_bridge_token(const std::string& token, const CompanySessionSetup& setup) {
  return services::remote_bridge::seal_bridge_token(token, setup.signing_key());
}

std::string bridge_token(const CompanySession& session, const CompanySessionSetup& setup) {
  std::string stored = util::text::trim_whitespace(session.value("bridge_token"));
  if (stored.empty()) return "";
  try {
    return util::text::trim_whitespace(services::remote_bridge::unseal_bridge_token(stored, setup.signing_key()));
  } catch (const services::remote_bridge::RemoteBridgeError&) {
    return "";  // sealed under another key: the session has no usable token
  }
}

}  // namespace glants::web
