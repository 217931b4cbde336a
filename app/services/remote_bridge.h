#pragma once
// The remote bridge to the Korvandelo CRM: one HTTPS endpoint that takes a JSON
// object naming an action. Over it a company administrator logs in, the
// company dashboard and a saved search are read, and a finished job is
// uploaded with its leads. The client keeps no state between calls (no
// connection, cookie or token survives), so one object may be used by several
// threads.

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>

namespace glants::config {
struct Settings;
}

namespace glants::services::remote_bridge {

using nlohmann::ordered_json;

// A failure of the bridge; what() is the Spanish sentence that the login page,
// the company dashboard and the status endpoint show unchanged.
class RemoteBridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RemoteBridgeClient {
 public:
  static constexpr int kDefaultTimeoutSeconds = 35;
  static constexpr int kMinimumTimeoutSeconds = 5;

  // `base_url` is trimmed. The time limit applies to connecting and to every
  // read and write; 0 or less means the default, and it is at least the minimum.
  explicit RemoteBridgeClient(std::string base_url, int timeout_seconds = kDefaultTimeoutSeconds);

  const std::string& base_url() const { return base_url_; }
  int timeout_seconds() const { return timeout_seconds_; }
  // True when the URL begins with "https://" (case-sensitive).
  bool enabled() const;

  // POSTs {"action": action, ...keys, "token": token} (the token only when
  // non-empty; it replaces a key of the same name) and returns the reply
  // object. Throws RemoteBridgeError:
  //   "Puente seguro no configurado." when not enabled (nothing is sent);
  //   "No se pudo conectar con Korvandelo: {why}" when the exchange fails, the
  //   status is outside 2xx (redirects are not followed) or the body is not JSON;
  //   the reply's `message`, else "El puente seguro rechazo la operacion.", when
  //   the reply is not an object or its `ok` is not truthy.
  ordered_json post(const std::string& action, const ordered_json& keys, const std::string& token = "") const;

  // The four actions. The reply keys the callers use: `company` and `token`;
  // `search_cards`; `search`; `server_job_id`.
  ordered_json authenticate(const std::string& email, const std::string& password) const;
  ordered_json dashboard(const std::string& token) const;
  ordered_json get_search(const std::string& token, long long search_id) const;
  ordered_json sync_job(const std::string& token, const ordered_json& job, const ordered_json& leads) const;

 private:
  std::string base_url_;
  int timeout_seconds_;
};

// True when the bridge decides for the company workspace: client mode, no
// shared MySQL database configured, and an enabled client for the bridge URL.
bool bridge_mode(const config::Settings& settings);
// A client for the configured bridge URL with the request time limit plus 15 s.
RemoteBridgeClient bridge_client(const config::Settings& settings);

// A copy of a search object from the CRM with its name, province, cities and
// keywords under both of their spellings; every other key stays. A value that
// is not an object counts as an empty object.
ordered_json normalize_bridge_search_payload(const ordered_json& search);
// A copy of a dashboard card with a normalized `search` and object `summary`
// and `overview` (empty when missing); other keys stay as sent.
ordered_json normalize_bridge_card(const ordered_json& card);

// The bridge token as kept on this machine (session cookie, job rows): sealed
// with a key derived from `session_key` (config::session_signing_key), never
// in the clear.
std::string seal_bridge_token(const std::string& token, const std::string& session_key);
// The token of a sealed text (a text that was never sealed is returned as it
// is). Throws RemoteBridgeError when it cannot be opened (the session key
// changed, or the text was altered).
std::string unseal_bridge_token(const std::string& sealed, const std::string& session_key);

}  // namespace glants::services::remote_bridge
