/*
 * Launches the program as a child process and talks to it over HTTP on 127.0.0.1. The constructor
 * only prepares folders, a port and an environment; start() launches the process and must succeed
 * before the request helpers get answers. Requests go through get() and post_form(), which turn a
 * failed connection into status 0, and the job helpers build on those two. The folder, port and
 * environment belong to the object, so a start() after stop() or kill() resumes on the same data.
 */
#include "tests/support/app_under_test.h"

#include <cstdlib>

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace glants::testing {

AppUnderTest::AppUnderTest(std::filesystem::path base_dir, std::map<std::string, std::string> overrides)
    : base_dir_(std::move(base_dir)), port_(free_port()) {
  std::filesystem::create_directories(base_dir_);
  // No browser on the search path: the Maps web source fails at once instead
  // of starting one, so the directory fake steers the pace of a job.
  std::filesystem::path empty_bin = base_dir_.parent_path() / (base_dir_.filename().string() + "-bin");
  std::filesystem::create_directories(empty_bin);
  const std::string closed = "http://127.0.0.1:9";
  environment_ = {
      {"GLANTS_BASE_DIR", base_dir_.string()},
      {"LOCALAPPDATA", base_dir_.string()},
      {"GLANTS_NO_BROWSER", "1"},
      {"APP_PORT", std::to_string(port_)},
      {"APP_ENV", ""},
      {"DB_HOST", ""},
      {"DB_NAME", ""},
      {"DB_USER", ""},
      {"DB_PASS", ""},
      {"DATABASE_URL", ""},
      {"PATH", empty_bin.string()},
      {"GOOGLE_MAPS_BROWSER_PATH", ""},
      {"GLANTS_PA_BASE_URL", closed},
      {"GLANTS_NOMINATIM_URL", closed},
      {"GLANTS_OVERPASS_URLS", closed},
      {"GLANTS_OSM_SITE_URL", closed},
      {"GLANTS_MAPS_ORIGIN", closed},
      {"GLANTS_REMOTE_BRIDGE_URL", closed},
      {"GLANTS_DNS_SERVERS", "off"},
  };
  // Applied last, so a test's value wins over a default. port_ does not follow an APP_PORT given
  // here, and the helpers keep calling port_.
  for (auto& [name, value] : overrides) environment_[name] = value;
}

AppUnderTest::~AppUnderTest() {
  if (process_ && process_->running()) kill();
}

bool AppUnderTest::start(double seconds) {
  // GLANTS_TEST_BINARY runs another build of the program (an older one, to see a test fail before a fix).
  const char* other = std::getenv("GLANTS_TEST_BINARY");
  // A variable that is set but empty counts as unset.
  std::string binary = other && *other ? other : GLANTS_BINARY;
  // The new child is created before the old one is released, so end a running process with stop()
  // or kill() before starting again on the same port.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary}, environment_, base_dir_, output_file());
  return wait_for_status(port_, "/empresa/login", 200, seconds);
}

std::optional<int> AppUnderTest::stop(double seconds) {
  // Absent means either never started or still running after the wait; in the second case the
  // destructor kills the process later.
  if (!process_) return std::nullopt;
  process_->send_signal(SIGTERM);
  return process_->wait_for_exit(seconds);
}

void AppUnderTest::kill() {
  if (!process_) return;
  process_->send_signal(SIGKILL);
  process_->wait_for_exit(30);
}

bool AppUnderTest::running() { return process_ && process_->running(); }

std::filesystem::path AppUnderTest::output_file() const {
  // For a base folder /tmp/t/run this gives /tmp/t/run-output.txt.
  return base_dir_.parent_path() / (base_dir_.filename().string() + "-output.txt");
}

std::string AppUnderTest::output() const { return read_file(output_file()); }

std::string AppUnderTest::app_log() const { return read_file(base_dir_ / "KorvandeloGlants" / "logs" / "app.log"); }

namespace {

HttpAnswer answer_of(const httplib::Result& result) {
  HttpAnswer answer;
  // Status stays 0 here, so callers can compare status without a separate transport check.
  if (!result) return answer;
  answer.status = result->status;
  answer.body = result->body;
  answer.location = result->get_header_value("Location");
  // The multimap keeps repeated headers, such as several Set-Cookie lines.
  for (const auto& [name, value] : result->headers) answer.headers.emplace(name, value);
  return answer;
}

}  // namespace

HttpAnswer AppUnderTest::get(const std::string& path, const std::map<std::string, std::string>& headers) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2);
  client.set_read_timeout(30);
  httplib::Headers sent(headers.begin(), headers.end());
  return answer_of(client.Get(path, sent));
}

HttpAnswer AppUnderTest::post_form(const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& fields,
                                   const std::map<std::string, std::string>& headers) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(2);
  client.set_read_timeout(30);
  httplib::Headers sent = {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}};
  for (const auto& [name, value] : headers) {
    // Headers is a multimap: without the erase, a caller's Origin would be sent beside the default
    // instead of replacing it.
    sent.erase(name);
    sent.emplace(name, value);
  }
  httplib::Params params;
  // Repeated field names are all sent, which lets a form carry several values under one name.
  for (const auto& [name, value] : fields) params.emplace(name, value);
  return answer_of(client.Post(path, sent, params));
}

std::optional<long long> AppUnderTest::create_job(
    const std::vector<std::pair<std::string, std::string>>& fields) const {
  HttpAnswer answer = post_form("/jobs", fields);
  const std::string prefix = "/jobs/";
  // rfind at position 0 is a prefix test: a 303 to "/jobs/42" yields 42, while a form shown again
  // with status 200 yields nothing.
  if (answer.status != 303 || answer.location.rfind(prefix, 0) != 0) return std::nullopt;
  return std::stoll(answer.location.substr(prefix.size()));
}

std::optional<nlohmann::json> AppUnderTest::job(long long id) const {
  // The job page is HTML; its live data carries the job's state.
  HttpAnswer answer = get("/api/jobs/" + std::to_string(id) + "/live");
  if (answer.status != 200) return std::nullopt;
  // With exceptions off, a malformed body becomes a discarded value and is reported as absent.
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("job")) return std::nullopt;
  return parsed["job"];
}

nlohmann::json AppUnderTest::wait_for_job(long long id, const std::function<bool(const nlohmann::json&)>& done,
                                          double seconds) const {
  // Stays null if no read succeeds, and finished() returns false for null.
  nlohmann::json last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // A failed read keeps the previous row and polling goes on, so the wait can span a restart of
    // the program.
    if (auto row = job(id)) {
      last = *row;
      if (done(last)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A timeout also ends here, so callers must check the returned row themselves.
  return last;
}

bool AppUnderTest::finished(const nlohmann::json& job) {
  // Any status other than these two counts as finished, failures included, and so does an object
  // with no status.
  return job.is_object() && job.value("status", "") != "queued" && job.value("status", "") != "running";
}

}  // namespace glants::testing
