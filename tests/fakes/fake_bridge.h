#pragma once
// A fake of the CRM's remote bridge: a real HTTPS server on 127.0.0.1 (an
// ephemeral port) with a self-signed certificate made when it starts by the
// `openssl` command line tool. Clients trust it through GLANTS_CA_FILE set to
// ca_file(). It answers the four actions from the accounts, cards and searches
// it is given, records every request, and can be switched to refuse, fail or
// misbehave in the ways a real CRM might.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace glants::testing {

struct FakeBridgeRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string raw_body;
  nlohmann::ordered_json body;  // the parsed body (null when it was not JSON)
  std::string action() const { return body.is_object() ? body.value("action", "") : ""; }
};

// How the fake answers every request.
enum class FakeBridgeMode {
  normal,                  // the actions as configured
  refuse_with_message,     // status 200, {"ok": false, "message": refusal_message}
  refuse_without_message,  // status 200, {"ok": false}
  status_500,              // status 500 with a JSON body that says ok
  html,                    // status 200 with an HTML page
  slow,                    // answers normally after slow_seconds
  redirect,                // 302 to a path of the same server that would answer ok
  custom,                  // custom_status, custom_content_type, custom_body
};

class FakeBridge {
 public:
  // Makes the certificate and starts serving; throws std::runtime_error when
  // the openssl tool is missing or the server cannot start.
  FakeBridge();
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  // https://127.0.0.1:{port}/api/glants_local_bridge.php
  std::string url() const;
  // The certificate to trust (PEM).
  std::filesystem::path ca_file() const;

  // Switches; they apply to every request from then on.
  void set_mode(FakeBridgeMode mode);
  void set_refusal_message(std::string message);
  void set_slow_seconds(double seconds);
  void set_custom_reply(int status, std::string content_type, std::string body);

  // A login the fake accepts (email and password compared exactly) and the
  // token it hands out for it; the token then opens the other actions.
  void add_account(const std::string& email, const std::string& password, nlohmann::ordered_json company,
                   const std::string& token);
  // What "dashboard" answers as `search_cards` for any valid token.
  void set_search_cards(nlohmann::ordered_json cards);
  // What "get_search" answers as `search` for this id.
  void set_search(long long search_id, nlohmann::ordered_json search);
  // The `server_job_id` of the next accepted "sync_job" (counts up from there).
  void set_next_server_job_id(long long id);

  std::vector<FakeBridgeRequest> requests() const;
  // The bodies of the accepted "sync_job" requests, oldest first.
  std::vector<nlohmann::ordered_json> synced() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glants::testing
