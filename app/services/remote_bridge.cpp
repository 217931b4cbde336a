/*
 * Sends each bridge action as one JSON POST and turns the answer into either an object with a
 * truthy "ok" or a RemoteBridgeError in Spanish. The named calls build their keys and go through
 * post(), which leaves judging the reply to _interpret_bridge_reply. The token is not kept by
 * these calls: the caller passes it to each one after authenticate. The normalizers give searches
 * and cards one shape under both Spanish and English keys, and the seal pair converts the token
 * with the session key.
 */
#include "app/services/remote_bridge.h"
#include "app/services/remote_bridge_internal.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/config/config.h"
#include "app/util/ascii.h"
#include "app/util/crypto.h"
#include "app/util/http_client.h"
#include "app/util/json_text.h"

namespace glants::services::remote_bridge {
namespace {

using util::json_truthy;
using util::json_value_text;

constexpr const char* kNotConfigured = "Puente seguro no configurado.";
constexpr const char* kRefused = "El puente seguro rechazo la operacion.";
// Sealing and unsealing must pass the same text, so treat it as part of the stored token format.
constexpr const char* kTokenPurpose = "glants remote bridge token v1";

RemoteBridgeError connection_failure(const std::string& why) {
  return RemoteBridgeError("No se pudo conectar con Korvandelo: " + why);
}

// The user's words for a transport failure; for the rarer ones libcurl's own
// text follows, for whoever supports the installation.
std::string describe(const util::HttpError& error, int timeout_seconds) {
  std::string detail = " (" + std::string(error.what()) + ")";
  // timeout_seconds is the limit the constructor settled on, so a configured 0 is reported as the
  // default in force.
  switch (error.curl_code()) {
    case CURLE_OPERATION_TIMEDOUT:
      return "sin respuesta en " + std::to_string(timeout_seconds) + " s";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "no se encontro el servidor";
    case CURLE_COULDNT_CONNECT:
      return "no se pudo abrir la conexion";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return "fallo la conexion segura TLS" + detail;
    default:
      return "fallo la comunicacion" + detail;
  }
}

std::string refusal_message(const ordered_json& reply) {
  if (reply.is_object()) {
    auto message = reply.find("message");
    if (message != reply.end() && json_truthy(*message)) return json_value_text(*message);
  }
  return kRefused;
}

// The first of `keys` whose value is truthy, else null.
ordered_json first_truthy(const ordered_json& object, std::initializer_list<const char*> keys) {
  // Key order is preference, but a falsy value does not hide a later key: {"nombre": null, "name":
  // "X"} gives "X".
  for (const char* key : keys) {
    auto found = object.find(key);
    if (found != object.end() && json_truthy(*found)) return *found;
  }
  return nullptr;
}

}  // namespace

// Zero or a negative timeout selects the default first; the minimum then applies to either choice.
// The address is trimmed here because enabled() tests its very first characters.
RemoteBridgeClient::RemoteBridgeClient(std::string base_url, int timeout_seconds)
    : base_url_(util::ascii_trim(base_url)),
      timeout_seconds_(std::max(kMinimumTimeoutSeconds, timeout_seconds > 0 ? timeout_seconds : kDefaultTimeoutSeconds)) {}

// rfind from position 0 is a prefix test. Plain http or an empty address leaves the client
// disabled, so post() sends no password or token there.
bool RemoteBridgeClient::enabled() const { return base_url_.rfind("https://", 0) == 0; }

ordered_json RemoteBridgeClient::post(const std::string& action, const ordered_json& keys,
                                      const std::string& token) const {
  if (!enabled()) throw RemoteBridgeError(kNotConfigured);

  ordered_json body = ordered_json::object();
  body["action"] = action;
  if (keys.is_object()) {
    for (const auto& [key, value] : keys.items()) {
      // The action argument cannot be overridden by the caller's keys, and a "token" key passes
      // through only when the token argument is empty.
      if (key == "action" || (key == "token" && !token.empty())) continue;
      body[key] = value;
    }
  }
  if (!token.empty()) body["token"] = token;

  util::HttpOptions options;
  options.connect_timeout_seconds = timeout_seconds_;
  options.read_timeout_seconds = timeout_seconds_;
  // A redirect comes back as its 3xx status and is refused later, so the body with its credentials
  // is not resent to another address.
  options.follow_redirects = false;
  // A fresh client per call: no connection or cookie outlives the call.
  util::HttpClient http(options);
  util::HttpResponse response;
  // Dumping with the replace handler turns invalid UTF-8 into U+FFFD; the strict default would
  // throw a JSON exception that this catch does not cover.
  try {
    // "Expect:" keeps libcurl from waiting for a 100-continue on large uploads.
    response = http.send("POST", base_url_, body.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                         {{"Content-Type", "application/json"}, {"Expect", ""}});
  } catch (const util::HttpError& error) {
    throw connection_failure(describe(error, timeout_seconds_));
  }
  return _interpret_bridge_reply(response.status, response.body, response.truncated);
}

ordered_json RemoteBridgeClient::authenticate(const std::string& email, const std::string& password) const {
  return post("authenticate", {{"email", email}, {"password", password}});
}

ordered_json RemoteBridgeClient::dashboard(const std::string& token) const {
  return post("dashboard", ordered_json::object(), token);
}

ordered_json RemoteBridgeClient::get_search(const std::string& token, long long search_id) const {
  return post("get_search", {{"search_id", search_id}}, token);
}

ordered_json RemoteBridgeClient::sync_job(const std::string& token, const ordered_json& job,
                                          const ordered_json& leads) const {
  ordered_json keys = ordered_json::object();
  keys["job"] = job;
  keys["leads"] = leads;
  return post("sync_job", keys, token);
}

// The order of checks decides the message: an HTML error page is reported by its status, and a cut
// body as too large, before either could be called invalid JSON.
ordered_json _interpret_bridge_reply(long status, const std::string& body, bool truncated) {
  if (status < 200 || status > 299) {
    std::string why = "respuesta HTTP " + std::to_string(status);
    if (status >= 300 && status < 400) why += " (redireccion no seguida)";
    throw connection_failure(why);
  }
  if (truncated) throw connection_failure("respuesta demasiado grande");
  ordered_json reply = ordered_json::parse(body, nullptr, false);
  if (reply.is_discarded()) throw connection_failure("la respuesta no es JSON");

  // From here on the bridge has answered in JSON, so failures are refusals, not connection errors.
  // A reply of [] gets the fixed text, while {"ok": false, "message": "X"} gives "X".
  if (!reply.is_object()) throw RemoteBridgeError(kRefused);
  auto ok = reply.find("ok");
  if (ok == reply.end() || !json_truthy(*ok)) throw RemoteBridgeError(refusal_message(reply));
  return reply;
}

// A db_host with any text in it turns bridge mode off; one of only blanks counts as unset.
bool bridge_mode(const config::Settings& settings) {
  return settings.enterprise_client_mode && util::ascii_trim(settings.db_host).empty() &&
         bridge_client(settings).enabled();
}

// A setting of 20 asks for 35 seconds; a sum of zero or less falls back to the client's default.
RemoteBridgeClient bridge_client(const config::Settings& settings) {
  return RemoteBridgeClient(settings.remote_bridge_url, settings.request_timeout_seconds + 15);
}

ordered_json normalize_bridge_search_payload(const ordered_json& search) {
  // Works on a copy, so keys not rewritten below survive. Every alias is read before any is
  // overwritten.
  ordered_json out = search.is_object() ? search : ordered_json::object();
  std::string name = util::ascii_trim(json_value_text(first_truthy(out, {"nombre", "name"})));
  std::string province = util::ascii_trim(json_value_text(first_truthy(out, {"provincia", "province"})));
  ordered_json cities = first_truthy(out, {"ciudades_json", "cities_json", "cities"});
  ordered_json keywords = first_truthy(out, {"keywords_json", "keywords"});
  // Null from a failed lookup and any other non-list become an empty list, so readers can iterate
  // without checking the kind.
  if (!cities.is_array()) cities = ordered_json::array();
  if (!keywords.is_array()) keywords = ordered_json::array();
  // A blank name is replaced by one built from the id: {"id": 7, "name": " "} becomes
  // "Programacion #7".
  if (name.empty()) {
    auto id = out.find("id");
    name = "Programacion #" + (id != out.end() ? json_value_text(*id) : std::string());
  }
  out["nombre"] = name;
  out["name"] = name;
  out["provincia"] = province;
  out["province"] = province;
  out["ciudades_json"] = cities;
  out["cities_json"] = cities;
  out["cities"] = cities;
  out["keywords_json"] = keywords;
  out["keywords"] = keywords;
  return out;
}

ordered_json normalize_bridge_card(const ordered_json& card) {
  ordered_json out = card.is_object() ? card : ordered_json::object();
  auto object_or_empty = [&](const char* key) {
    auto found = out.find(key);
    // Returned by value because ordered_json stores members in a vector, and the insertions below
    // may move them.
    return found != out.end() && found->is_object() ? *found : ordered_json::object();
  };
  // A card without a search still gets one carrying all the name, province, city and keyword keys.
  out["search"] = normalize_bridge_search_payload(object_or_empty("search"));
  out["summary"] = object_or_empty("summary");
  out["overview"] = object_or_empty("overview");
  return out;
}

std::string seal_bridge_token(const std::string& token, const std::string& session_key) {
  return util::crypto::seal(token, session_key, kTokenPurpose);
}

std::string unseal_bridge_token(const std::string& sealed, const std::string& session_key) {
  // A token written before sealing existed is used as it is.
  if (!util::crypto::looks_sealed(sealed)) return sealed;
  auto token = util::crypto::unseal(sealed, session_key, kTokenPurpose);
  // A sealed token that does not open with this session key ends here, so the sealed text is never
  // returned as a token.
  if (!token) throw RemoteBridgeError("El token del puente seguro no se pudo descifrar; inicia sesion de nuevo.");
  return *token;
}

}  // namespace glants::services::remote_bridge
