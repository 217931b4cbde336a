#pragma once
// The real program run for a test: its own base folder, a free port, every
// outside origin pointed at a closed port unless the test names a fake, no
// browser of its own; with helpers that post forms and read jobs over HTTP
// the way the pages do (same-origin posts).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace glants::testing {

struct HttpAnswer {
  int status = 0;  // 0 when the server could not be reached
  std::string body;
  std::string location;
  std::multimap<std::string, std::string> headers;  // as sent, names as the server wrote them

  // The first value of a header ("" when absent); `name` as the server writes it.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

class AppUnderTest {
 public:
  // `overrides` add to or replace the default environment (an empty value unsets).
  AppUnderTest(std::filesystem::path base_dir, std::map<std::string, std::string> overrides = {});
  ~AppUnderTest();
  AppUnderTest(const AppUnderTest&) = delete;
  AppUnderTest& operator=(const AppUnderTest&) = delete;

  // Starts the program and waits for its first 200 on /empresa/login.
  bool start(double seconds = 30);
  // SIGTERM and the exit code (absent when it did not end in time).
  std::optional<int> stop(double seconds = 15);
  // SIGKILL, then waits for the process to be gone.
  void kill();
  bool running();

  int port() const { return port_; }
  const std::filesystem::path& base_dir() const { return base_dir_; }
  // What the program printed, and its process log.
  std::string output() const;
  std::string app_log() const;
  // Beside the base folder, so a full disk there does not silence the program.
  std::filesystem::path output_file() const;

  HttpAnswer get(const std::string& path, const std::map<std::string, std::string>& headers = {}) const;
  // A URL-encoded form post with this server's Origin.
  HttpAnswer post_form(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::map<std::string, std::string>& headers = {}) const;

  // Posts the job form; the new job's id, or absent when the answer was no redirect to it.
  std::optional<long long> create_job(const std::vector<std::pair<std::string, std::string>>& fields) const;
  // The job as its live data shows it (status, progress, totals, error), or nothing.
  std::optional<nlohmann::json> job(long long id) const;
  // Polls the job until `done` holds or `seconds` pass; the last row read.
  nlohmann::json wait_for_job(long long id, const std::function<bool(const nlohmann::json&)>& done,
                              double seconds) const;
  static bool finished(const nlohmann::json& job);

 private:
  std::filesystem::path base_dir_;
  std::map<std::string, std::string> environment_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace glants::testing
