#pragma once
// The DevTools session of the Maps web source: one private browser and one
// page connection over the DevTools protocol, with every command bounded.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/util/clock.h"

namespace glants::services {

// Failure of the Maps web source, with the Spanish sentence the user reads.
class GoogleMapsWebError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bound on every DevTools command unless a client is told otherwise.
inline constexpr double kDevToolsCommandTimeoutSeconds = 30.0;

// One browser instance with one DevTools page connection. The profile folder
// ("ko-glants-gmaps-{pid}-*" in the system's temporary folder, registered with
// maps_browsers) is created with the object; open() starts the browser on a
// free loopback debugging port of its own and connects; close() (also run by
// the destructor) disconnects, ends the browser and removes the profile.
// Commands run one at a time on the calling thread, each bounded by the
// command time-out. Used by one thread: the one that opens it also closes it.
class CdpSession {
 public:
  // Throws std::filesystem::filesystem_error when the profile cannot be made,
  // GoogleMapsWebError maps_browsers::kShuttingDown when the process stops.
  // Once `stop` is requested, a command or pause in progress ends (within a
  // tenth of a second for a command) with util::StopRequested.
  CdpSession(std::string browser_path, bool headless, util::Clock& clock,
              double command_timeout_seconds = kDevToolsCommandTimeoutSeconds, std::stop_token stop = {});
  ~CdpSession();
  CdpSession(const CdpSession&) = delete;
  CdpSession& operator=(const CdpSession&) = delete;

  // Launches the browser, waits for its DevTools endpoint, connects to a new
  // page target and enables the Page and Runtime domains. Raises
  // GoogleMapsWebError "No pude abrir Chrome/Edge para Google Maps Web." when
  // the browser cannot be started or its endpoint never answers; on any
  // failure the browser is ended and the profile removed before the failure
  // is passed on.
  void open();
  // Closes the connection, ends the browser (terminate, then kill after 4 s)
  // and removes the profile, ignoring errors. Safe to call more than once.
  void close() noexcept;

  // Sends one DevTools command and returns its `result` (an empty object when
  // the answer has none). Raises GoogleMapsWebError "Sesion CDP no iniciada."
  // without a connection, one holding the rendered `error` member when the
  // browser answers with an error, and "Google Maps Web no respondio a
  // tiempo." when no answer comes within the command time-out; the
  // connection is dropped then, so every later command of the session raises
  // "Sesion CDP no iniciada." until recover(). A closed connection or an answer that is not
  // JSON propagates as the transport (boost::system::system_error) or parse
  // (nlohmann::json::parse_error) failure it is.
  nlohmann::json call(const std::string& method, const nlohmann::json& params);
  // Page.navigate to `url`, then a pause of `wait_seconds` on the clock.
  void navigate(const std::string& url, double wait_seconds = 4.0);
  // Evaluates `expression` in the page (promises awaited, result by value) and
  // returns its value; absent when there is none or the script threw.
  std::optional<nlohmann::json> eval_json(const std::string& expression);

  // False before open() and after a command time-out dropped the connection.
  bool connected() const;
  // Makes the session usable again after a time-out dropped its connection:
  // closes the page that stopped answering and connects to a new page of the
  // same browser, used once it answers a trivial command (bounded by 5 s);
  // failing that, ends the browser and starts a new one with a fresh profile.
  // Raises GoogleMapsWebError as open() does when no browser can be reached;
  // then the browser is ended and the profile removed.
  void recover();

  const std::string& browser_path() const;
  // The profile folder; empty once removed.
  const std::filesystem::path& user_data_dir() const;
  // The debugging port; 0 before open().
  int port() const;
  // Process id of the browser; -1 when none runs.
  int browser_pid() const;
  util::Clock& clock() const;
  const std::stop_token& stop() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glants::services
