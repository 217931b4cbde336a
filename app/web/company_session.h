#pragma once
// The company session: a self-contained signed token in the cookie
// `ko_glants_company` (no server-side store), the scope guard that confines
// company sessions (and every visitor in client mode) to the company paths,
// and the request-level checks of the company routes. Stateless and
// thread-safe: it works with what the application hands it
// (CompanySessionSetup). The token's own form is in company_session_internal.h.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/web/http.h"

namespace glants::config {
struct Settings;
}
namespace glants::storage {
class Engine;
}
namespace glants::models {
struct SearchJob;
}
namespace glants::services::jobs {
class SearchJobService;
}

namespace glants::web {

// What the company session works with, made once by the application from its
// settings and engine: the settings whose key signs the cookie and seals the
// bridge token, client mode (every visitor confined to the company paths),
// bridge mode (logins, dashboards and searches go over the remote bridge:
// client mode, no shared MySQL host and an https:// bridge URL) and the engine
// where the user of a local login is checked again. The settings and the
// engine outlive it.
struct CompanySessionSetup {
  const config::Settings* settings = nullptr;
  bool client_mode = false;
  bool bridge_mode = false;
  std::shared_ptr<storage::Engine> engine;

  // The signing key (config::session_signing_key of the settings), read on each
  // use: only a login or a cookie makes it provision data/session.key.
  std::string signing_key() const;
};

// The setup of `settings`: enterprise_client_mode and services::remote_bridge::bridge_mode.
CompanySessionSetup company_session_setup(const config::Settings& settings, std::shared_ptr<storage::Engine> engine);

// The session payload: text keys and values in their order of issue.
using SessionPayload = std::vector<std::pair<std::string, std::string>>;

struct CompanySession {
  SessionPayload payload;  // the keys of the login, without the times below
  long long issued_at = 0;   // Unix seconds of the login
  long long checked_at = 0;  // Unix seconds of the last check of the user against the CRM
  // The value of `key`, "" when absent.
  std::string value(const std::string& key) const;
  std::string empresa_id() const { return value("empresa_id"); }
};

inline constexpr const char* kCompanyCookie = "ko_glants_company";
inline constexpr int kCompanyCookieMaxAge = 604800;
// A session of a local login is checked against the CRM's user table again
// once this many seconds have passed since the last check.
inline constexpr int kCompanyRecheckSeconds = 300;

// The session of the request's cookie (the one the guard decoded, when it ran).
std::shared_ptr<const CompanySession> company_session(const Request& request, const CompanySessionSetup& setup);

// Adds the cookie of a new session issued now (7 days, HttpOnly, SameSite=Lax, Path=/).
void set_company_session(Response& response, const SessionPayload& payload, const CompanySessionSetup& setup);
// Adds the cookie that deletes the session.
void clear_company_session(Response& response);

// The request filter: passes the request (with its session attached) or answers
// 403 JSON for "/api/" paths and 303 otherwise, as the scope table says. A
// session of a local login whose last check is older than
// kCompanyRecheckSeconds is checked against the CRM first: when the user no
// longer exists, lost the admin rank or moved to another company, the session
// ends (its cookie is deleted); when it holds, the cookie is renewed with the
// time of the check (on `setup`'s engine). A failed check (database down)
// keeps the session.
std::optional<Response> company_session_scope_guard(Request& request, const CompanySessionSetup& setup);

// The session, or HttpException 401 "Sesion no iniciada".
std::shared_ptr<const CompanySession> require_company_session(const Request& request, const CompanySessionSetup& setup);

// The job when it belongs to the session's company, or HttpException 404
// "Job no encontrado para esta empresa".
std::shared_ptr<models::SearchJob> company_job_or_404(services::jobs::SearchJobService& service,
                                                      const CompanySession& session, long long job_id);

// The session of a bridge login from the CRM's "authenticate" reply: every key of
// its `company` object as text, then `bridge_token` (the reply's token as text).
// Absent when `company` is missing, not an object, or has no usable `empresa_id`.
std::optional<SessionPayload> bridge_login_session(const nlohmann::ordered_json& reply);

// The session's bridge token in the clear, trimmed; "" when the session has
// none or its sealed form cannot be opened. The cookie holds it sealed
// (seal_session_bridge_token), so the browser's cookie store never reveals it.
std::string bridge_token(const CompanySession& session, const CompanySessionSetup& setup);
// A bridge token sealed for the session cookie, with the session's signing key.
std::string seal_session_bridge_token(const std::string& token, const CompanySessionSetup& setup);

}  // namespace glants::web
