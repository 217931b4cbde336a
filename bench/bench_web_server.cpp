// The web server of the real program under slow and hostile peers:
//   - latency of a normal GET / from a new connection while 500 slow sockets
//     (half idle, half trickling a header) are held;
//   - requests/s over kept-alive connections on a job's JSON next to nginx
//     serving the same body as a static file (2 workers, as the server has 2
//     I/O threads), same wrk settings;
//   - resident memory after multi-range, oversized-body, oversized-keyword and
//     header-flood requests.
// Prints one line per figure with its bar.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/storage/database.h"
#include "app/models/migrations.h"
#include "app/models/models.h"
#include "app/util/json_text.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_env.h"

namespace {

using namespace glants;
using Clock = std::chrono::steady_clock;

// A finished job whose row is as large as a live job's: 40 scan events, a
// resume state and its totals. Nothing is queued, so no sweep starts.
long long store_finished_job(const std::filesystem::path& base) {
  ::setenv("GLANTS_BASE_DIR", base.c_str(), 1);
  auto engine = storage::Engine::create("sqlite:///" + (base / "data" / "glants.db").string());
  models::migrations::run_lightweight_migrations(engine);
  models::create_all(engine);
  storage::UnitOfWork uow(engine);
  models::SearchJob job;
  job.name = "Medicion del servidor";
  job.city = "Rosario";
  job.keywords_json = R"(["bar", "cerveceria", "pub"])";
  job.total_keywords = 3;
  job.processed_keywords = 3;
  job.status = "completed";
  job.progress_percent = 100;
  job.progress_message = "Escaneo completado";
  job.total_raw = 250;
  job.total_processed = 250;
  nlohmann::json events = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) {
    events.push_back({{"type", "lead_nuevo_pa"},
                      {"message", "Nuevo lead PA: Cerveceria del Puerto numero " + std::to_string(i)},
                      {"label", "Rosario centro"},
                      {"keyword", "cerveceria"},
                      {"created_at", "2025-03-04T12:15:02"}});
  }
  job.scan_events_json = util::to_storage_json(events);
  job.resume_state_json = R"({"completed_subzones": ["bar::Rosario centro", "cerveceria::Rosario centro"]})";
  auto held = uow.add(job);
  uow.commit();
  return held->id;
}

std::map<std::string, std::string> app_environment(const std::filesystem::path& base, int port) {
  return {{"GLANTS_BASE_DIR", base.string()}, {"LOCALAPPDATA", base.string()}, {"GLANTS_NO_BROWSER", "1"},
          {"APP_PORT", std::to_string(port)},  {"DB_HOST", ""},                 {"DATABASE_URL", ""}};
}


std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// wrk's requests/s for one URL (0 when wrk failed).
double wrk_requests_per_second(const std::string& url, int threads, int connections) {
  std::string out = run_command("wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                                " -d5s " + url + " 2>&1");
  auto at = out.find("Requests/sec:");
  if (at == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "wrk on %s: %s\n", url.c_str(), out.c_str());
    return 0;
  }
  return std::atof(out.c_str() + at + 13);
}

// nginx on its own loopback port, serving `body` as /job.json from a temporary folder.
class Nginx {
 public:
  explicit Nginx(const std::string& body) : port_(testing::free_port()) {
    std::filesystem::create_directories(dir_.path() / "www");
    std::ofstream(dir_.path() / "www" / "job.json") << body;
    const std::string d = dir_.path().string();
    std::ofstream(dir_.path() / "nginx.conf")
        << "worker_processes 2;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d
        << "/proxy;\n  fastcgi_temp_path " << d << "/fastcgi;\n  keepalive_requests 1000000;\n"
        << "  default_type application/json;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << d << "/www; }\n}\n";
    process_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"},
        std::map<std::string, std::string>{}, dir_.path(), dir_.path() / "output.txt");
  }
  ~Nginx() {
    // SIGTERM to the master: it ends its workers before it exits.
    process_->send_signal(SIGTERM);
    process_->wait_for_exit(10);
  }
  bool ready() { return testing::wait_for_status(port_, "/job.json", 200, 10); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/job.json"; }
  std::string log() const { return testing::read_file(dir_.path() / "error.log"); }

 private:
  testing::TempDir dir_;
  int port_;
  std::unique_ptr<testing::ChildProcess> process_;
};

std::string origin_header(int port) { return "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Sends `head` and then up to `total` filler bytes in pieces, stopping when the
// server stops reading (it answered and closed); returns the answer status.
int stream_until_refused(int port, const std::string& head, size_t total, const std::string& piece) {
  testing::RawConnection connection(port);
  if (!connection.send(head)) return 0;
  for (size_t sent = 0; sent < total; sent += piece.size()) {
    if (!connection.send(piece)) break;
  }
  auto answer = connection.read_answer(10);
  return answer ? answer->status : 0;
}

// The hostile requests of a local attacker; returns how many were answered
// with the refusal expected of them.
int hostile_requests(int port) {
  std::vector<std::future<int>> refusals;
  // Multi-range requests over the largest static file: 2 700 ranges of the whole file each.
  std::string ranges = "Range: bytes=0-";
  for (int i = 1; i < 2700; ++i) ranges += ",0-";
  for (int i = 0; i < 8; ++i) {
    refusals.push_back(std::async(std::launch::async, [port, ranges] {
      testing::RawConnection connection(port);
      connection.send(testing::get_request(port, "/static/vendor/leaflet/leaflet.js", ranges + "\r\n", false));
      auto answer = connection.read_answer(30);
      return answer && answer->status == 200 && answer->body.size() < 1024 * 1024 ? 1 : 0;
    }));
  }
  // A 5 MB keyword, a dozen times, URL-encoded and as form-data.
  for (int i = 0; i < 12; ++i) {
    refusals.push_back(std::async(std::launch::async, [port, i] {
      std::string keyword(5 * 1000 * 1000, 'k');
      std::string body, type;
      if (i % 2 == 0) {
        body = "name=Bomba&city=Rosario&keywords_raw=" + keyword;
        type = "application/x-www-form-urlencoded";
      } else {
        body = "--b\r\nContent-Disposition: form-data; name=\"keywords_raw\"\r\n\r\n" + keyword + "\r\n--b--\r\n";
        type = "multipart/form-data; boundary=b";
      }
      std::string head = "POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                         origin_header(port) + "Content-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      return stream_until_refused(port, head + body, 0, "") == 413 ? 1 : 0;
    }));
  }
  // 600 000 keyword lines.
  refusals.push_back(std::async(std::launch::async, [port] {
    std::string lines;
    for (int i = 0; i < 600000; ++i) lines += "k" + std::to_string(i) + "%0A";
    std::string body = "name=Bomba&city=Rosario&keywords_raw=" + lines;
    std::string head = "POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                       origin_header(port) + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    return stream_until_refused(port, head + body, 0, "") == 413 ? 1 : 0;
  }));
  // A 100 MB body.
  refusals.push_back(std::async(std::launch::async, [port] {
    std::string head = "POST /jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                       origin_header(port) +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000000\r\n\r\n";
    return stream_until_refused(port, head, 100000000, std::string(64 * 1024, 'x')) == 413 ? 1 : 0;
  }));
  // Five million header lines.
  refusals.push_back(std::async(std::launch::async, [port] {
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string piece;
    for (int i = 0; i < 8192; ++i) piece += "X-A: b\r\n";
    return stream_until_refused(port, head, 5000000ull * 8, piece) == 431 ? 1 : 0;
  }));
  int answered = 0;
  for (auto& refusal : refusals) answered += refusal.get();
  return answered;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::TempDir dir;
  long long job_id = store_finished_job(dir.path());
  int port = testing::free_port();
  testing::ChildProcess app({GLANTS_BINARY}, app_environment(dir.path(), port), dir.path(), dir.path() / "output.txt");
  if (!testing::wait_for_status(port, "/empresa/login", 200, 30)) {
    std::fprintf(stderr, "the server did not answer: %s\n", testing::read_file(dir.path() / "output.txt").c_str());
    return 1;
  }
  int status = 0;

  {
    testing::SlowClients slow(port, 250, 250, std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto [median, worst, count] = testing::home_latency_ms(port, 20);
    std::printf("home_latency_with_500_slow_sockets_ms: median %.1f, worst %.1f of %zu (%d sockets held, "
                "half idle, half trickling a header; bar 1000 ms; ratio %.2f)\n",
                median, worst, count, slow.opened(), worst / 1000.0);
    if (worst >= 1000) status = 1;
  }

  const std::string job_url = "http://127.0.0.1:" + std::to_string(port) + "/api/jobs/" + std::to_string(job_id) + "/live";
  testing::RawConnection reader(port);
  reader.send(testing::get_request(port, "/api/jobs/" + std::to_string(job_id) + "/live"));
  auto body = reader.read_answer();
  if (!body || body->status != 200) {
    std::fprintf(stderr, "the job's live data did not answer\n");
    return 1;
  }
  Nginx nginx(body->body);
  if (!nginx.ready()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.log().c_str());
    return 1;
  }
  for (auto [threads, connections] : {std::pair{1, 1}, std::pair{2, 16}}) {
    double ours = wrk_requests_per_second(job_url, threads, connections);
    double theirs = wrk_requests_per_second(nginx.url(), threads, connections);
    std::printf("keep_alive_job_live_requests_per_second_c%d: %.0f vs nginx %.0f (GET /api/jobs/{id}/live, "
                "%zu-byte body, wrk -t%d -c%d -d5s; bar >= 25%% of nginx; ratio %.2f)\n",
                connections, ours, theirs, body->body.size(), threads, connections, theirs > 0 ? ours / theirs : 0);
    if (theirs <= 0 || ours < theirs / 4) status = 1;
  }

  int refused = hostile_requests(port);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss = testing::resident_kib(app.pid());
  bool alive = app.running() && testing::wait_for_status(port, "/", 200, 5);
  std::printf("resident_memory_after_hostile_requests_mib: %.1f (%d of 23 refused as expected; server %s; "
              "bar < 80 MiB; ratio %.2f)\n",
              rss / 1024.0, refused, alive ? "still serving" : "DOWN", rss / 1024.0 / 80.0);
  if (!alive || rss < 0 || rss >= 80 * 1024 || refused != 23) status = 1;

  app.send_signal(SIGTERM);
  app.wait_for_exit(10);
  return status;
}
