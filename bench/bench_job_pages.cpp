// The job pages under load, on the real program and a SQLite file: the job page
// of a 2 000-lead job (bar 60 ms) and the live endpoint's requests per second
// (250 map points, 16 leads, 40 events) against nginx serving the same body as
// a static file with the same wrk settings (bar 25 %). Prints one line per figure.
// The comparison: the very bytes the program answered are nginx's file; both
// get the same wrk run, a new connection per request (Connection: close) so
// every request pays its accept and close on both sides; nginx runs two worker
// processes, the program its own two I/O threads. Pinned runs (bench/run) put
// wrk, the program and nginx on the same two cores.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/storage/database.h"
#include "app/models/migrations.h"
#include "app/models/models.h"
#include "app/util/json_text.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using glants::testing::ChildProcess;

constexpr int kLeads = 2000;
constexpr const char* kWrkArgs = "-t2 -c8 -d4s";

// A finished job with coordinates, 40 scan events and 2 000 leads (every one
// with coordinates, most with a phone, one pair in every 50 sharing a group).
long long store_big_job(const fs::path& database) {
  auto engine = glants::storage::Engine::create("sqlite:///" + database.string());
  glants::models::migrations::run_lightweight_migrations(engine);
  glants::models::create_all(engine);
  glants::models::migrations::run_lightweight_migrations(engine);
  glants::storage::UnitOfWork uow(engine);
  glants::models::SearchJob job;
  job.name = "Dentistas de Rosario";
  job.city = "Rosario";
  job.latitude = -32.9468;
  job.longitude = -60.6393;
  job.radius_meters = 15000;
  job.max_results_per_keyword = 130;
  job.status = "completed";
  job.progress_percent = 100;
  job.progress_message = "Escaneo completado";
  job.keywords_json = R"(["dentista", "odontologia"])";
  nlohmann::json events = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) {
    events.push_back({{"type", "lead_nuevo_osm"}, {"message", "Nuevo lead OSM: Consultorio " + std::to_string(i)},
                      {"label", "ciudad"}, {"keyword", "dentista"}, {"created_at", "2025-03-04T12:15:02"}});
  }
  job.scan_events_json = glants::util::to_storage_json(events);
  auto held = uow.add(job);
  uow.commit();
  for (int i = 0; i < kLeads; ++i) {
    glants::models::Lead lead;
    lead.job_id = held->id;
    lead.name = "Consultorio Odontológico Número " + std::to_string(i);
    lead.normalized_name = "consultorio odontologico numero " + std::to_string(i);
    lead.source_keyword = "dentista";
    lead.category_group = "odontologia";
    lead.city = i % 7 == 0 ? "Funes" : "Rosario";
    if (i % 5 != 0) {
      lead.phone = "341555" + std::to_string(1000 + i);
      lead.normalized_phone = "543415551" + std::to_string(1000 + i);
    }
    lead.website = "https://consultorio" + std::to_string(i) + ".example.com.ar/";
    lead.website_domain = "consultorio" + std::to_string(i) + ".example.com.ar";
    lead.email = i % 3 == 0 ? std::optional<std::string>("turnos" + std::to_string(i) + "@example.com.ar") : std::nullopt;
    lead.address = "Córdoba " + std::to_string(1000 + i);
    lead.latitude = -32.9468 + (i % 40) * 0.002;
    lead.longitude = -60.6393 + (i / 40) * 0.002;
    lead.score = 40 + i % 60;
    lead.duplicate_group_key = i % 50 < 2 ? "phone:dup" + std::to_string(i / 50) : "name:lead" + std::to_string(i);
    lead.created_at = glants::storage::DateTime{std::chrono::seconds{1700000000 + i}};
    uow.add(lead);
  }
  uow.commit();
  return held->id;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// "Requests/sec:" of a wrk run against `url`, or a negative number when wrk fails.
double wrk_requests_per_second(const std::string& url) {
  std::string command = std::string("wrk ") + kWrkArgs + " -H 'Connection: close' '" + url + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  std::smatch match;
  if (!std::regex_search(output, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk said: %s\n", output.c_str());
    return -1;
  }
  return std::stod(match[1]);
}

// An nginx of our own on a free loopback port, serving `root`, with its own
// configuration, pid file and temporary folders under `dir`.
class OwnNginx {
 public:
  OwnNginx(const fs::path& dir, const fs::path& root) : port_(glants::testing::free_port()) {
    fs::create_directories(dir / "temp");
    std::ofstream(dir / "nginx.conf") << "worker_processes 2;\ndaemon off;\npid " << (dir / "nginx.pid").string()
                                      << ";\nerror_log " << (dir / "error.log").string()
                                      << ";\nevents { worker_connections 512; }\nhttp {\n  access_log off;\n"
                                      << "  client_body_temp_path " << (dir / "temp").string() << ";\n"
                                      << "  proxy_temp_path " << (dir / "temp").string() << ";\n"
                                      << "  fastcgi_temp_path " << (dir / "temp").string() << ";\n"
                                      << "  uwsgi_temp_path " << (dir / "temp").string() << ";\n"
                                      << "  scgi_temp_path " << (dir / "temp").string() << ";\n"
                                      << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root "
                                      << root.string() << ";\n    default_type application/json;\n  }\n}\n";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-e", (dir / "error.log").string(), "-p", dir.string(), "-c",
                                 (dir / "nginx.conf").string()},
        std::map<std::string, std::string>{}, dir, dir / "nginx.out");
  }
  ~OwnNginx() {
    process_->send_signal(SIGQUIT);
    process_->wait_for_exit(5);
  }
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace

int main(int argc, char** argv) {
  // "--prepare DIR" only writes the benchmark's database under DIR/data (for profiling).
  if (argc == 3 && std::string(argv[1]) == "--prepare") {
    fs::create_directories(fs::path(argv[2]) / "data");
    std::printf("job %lld\n", store_big_job(fs::path(argv[2]) / "data" / "glants.db"));
    return 0;
  }
  glants::testing::TempDir dir;
  fs::create_directories(dir.path() / "data");
  long long job_id = store_big_job(dir.path() / "data" / "glants.db");

  int port = glants::testing::free_port();
  ChildProcess app({GLANTS_BINARY},
                   {{"GLANTS_BASE_DIR", dir.path().string()}, {"LOCALAPPDATA", dir.path().string()},
                    {"GLANTS_NO_BROWSER", "1"}, {"APP_PORT", std::to_string(port)}, {"DB_HOST", ""},
                    {"DATABASE_URL", ""}},
                   dir.path(), dir.path() / "output.txt");
  if (!glants::testing::wait_for_status(port, "/empresa/login", 200, 30)) {
    std::fprintf(stderr, "the server did not answer\n");
    return 1;
  }
  std::string page_path = "/jobs/" + std::to_string(job_id);
  std::string live_path = "/api/jobs/" + std::to_string(job_id) + "/live";

  httplib::Client client("127.0.0.1", port);
  std::vector<double> page_ms;
  size_t page_bytes = 0;
  for (int run = 0; run < 21; ++run) {
    auto begin = std::chrono::steady_clock::now();
    auto answer = client.Get(page_path);
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "the job page did not answer 200\n");
      return 1;
    }
    page_bytes = answer->body.size();
    if (run > 0) page_ms.push_back(elapsed);
  }
  double page_median = median(page_ms);
  std::printf("job_page_2000_leads_ms: %.1f (median of %zu, %zu KiB; bar 60 ms; ratio %.2f)\n", page_median,
              page_ms.size(), page_bytes / 1024, page_median / 60.0);

  auto live = client.Get(live_path);
  if (!live || live->status != 200) {
    std::fprintf(stderr, "the live endpoint did not answer 200\n");
    return 1;
  }
  auto parsed = nlohmann::json::parse(live->body);
  fs::create_directories(dir.path() / "nginx" / "root" / "api");
  std::ofstream(dir.path() / "nginx" / "root" / "live.json", std::ios::binary) << live->body;
  double app_rps = wrk_requests_per_second("http://127.0.0.1:" + std::to_string(port) + live_path);
  double nginx_rps = 0;
  {
    OwnNginx nginx(dir.path() / "nginx", dir.path() / "nginx" / "root");
    if (!glants::testing::wait_for_status(nginx.port(), "/live.json", 200, 10)) {
      std::fprintf(stderr, "nginx did not answer\n");
      return 1;
    }
    nginx_rps = wrk_requests_per_second("http://127.0.0.1:" + std::to_string(nginx.port()) + "/live.json");
  }
  if (app_rps < 0 || nginx_rps <= 0) return 1;
  std::printf("job_live_requests_per_s: %.0f vs nginx %.0f (%zu map points, %zu leads, %zu events, %zu KiB; "
              "wrk %s, Connection: close; bar 25%%; ratio %.2f)\n",
              app_rps, nginx_rps, parsed["map_points"].size(), parsed["leads"].size(), parsed["timeline"].size(),
              live->body.size() / 1024, kWrkArgs, app_rps / nginx_rps);
  app.send_signal(SIGTERM);
  app.wait_for_exit(10);
  return 0;
}
