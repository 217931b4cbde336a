#include "app/launch/launcher.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/config/config.h"
#include "app/storage/engine.h"
#include "app/config/logging.h"
#include "app/models/migrations.h"
#include "app/models/models.h"
#include "app/launch/startup_hooks.h"
#include "app/web/app.h"
#include "app/util/descriptors.h"
#include "app/web/server.h"
#include "app/queue/worker_queue.h"

extern char** environ;

namespace glants::launch {
namespace {

constexpr int kMallocArenas = 2;

const char* kServerLog = "glants.server";

// How long the exit waits for running jobs before it says so in the log: the
// stop cuts their requests and pauses short, so they end within about a
// second; the exit then waits on for any that does not.
constexpr std::chrono::seconds kJobStopBound{10};

// A windowed start has no standard streams: point them at the null device so
// writes to them cannot fail.
void ensure_console_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// Asks the desktop to open `url` in the default browser; failures are ignored.
void open_in_browser(const std::string& url) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = opener;
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, opener, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main() {
  // Every request thread would otherwise keep an allocator arena of its own that
  // holds on to what its largest answer needed; two arenas give memory back
  // (measured: the resident size stays flat over hundreds of pages). A value
  // set in the environment wins.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kMallocArenas);
  // SIGINT/SIGTERM are taken by one thread that stops the server; every other
  // thread (workers included) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<web::WebApplication> app;
  try {
    // 1-2: configuration, database engine, first schema upgrade.
    const config::Settings& settings = config::get_settings();
    storage::install_process_engine(settings.resolved_database_url());
    models::migrations::run_lightweight_migrations(storage::engine());
    // 3: worker pool, tables, second upgrade, application object, defaults, templates.
    launch::before_web_application(settings);
    models::create_all(storage::engine());
    models::migrations::run_lightweight_migrations(storage::engine());
    app = web::create_web_application(storage::engine(), settings);
    launch::after_web_application(*app);
  } catch (const config::SettingsError& error) {
    std::cerr << error.what() << std::endl;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "No se pudo iniciar Korvandelo Glants: " << error.what() << std::endl;
    return 1;
  }

  ensure_console_streams();
  try {
    config::logging::open_file_log();
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }

  const config::Settings& settings = config::get_settings();
  const std::string start_url = "http://" + settings.app_host + ":" + std::to_string(settings.app_port) + "/empresa";

  // Every connection takes a descriptor: the usual soft limit would let a few
  // hundred idle connections starve the jobs and the database of theirs.
  util::raise_descriptor_limit();

  web::ServerOptions options;
  options.host = settings.app_host;
  options.port = settings.app_port;
  options.static_dir = app->static_dir;
  web::WebServer server(app->router, options);
  if (app->filter) server.set_filter(app->filter);
  if (!server.bind()) {
    std::string message = "No se pudo abrir " + settings.app_host + ":" + std::to_string(settings.app_port) +
                          ": el puerto ya esta en uso o la direccion no es valida.";
    config::logging::error(kServerLog, message);
    std::cerr << message << std::endl;
    return 1;
  }
  launch::after_bind(*app, settings);

  if (!settings.no_browser) {
    std::thread([start_url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      open_in_browser(start_url);
    }).detach();
  }
  // Joined before the server goes out of scope: it may still be inside stop()
  // when serve() returns.
  std::thread stopper([&server, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  });

  config::logging::info(kServerLog,
                        "Servidor iniciado en http://" + settings.app_host + ":" + std::to_string(server.port()));
  bool served = server.serve();
  // When serving ended on its own, the stopper still waits: wake it (the signal
  // is blocked, so it stays pending for that thread until sigwait takes it).
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  config::logging::info(kServerLog, served ? "Servidor detenido" : "El servidor se detuvo por un error");
  // Running jobs stop at their next check and every browser ends.
  bool jobs_ended = launch::at_exit(kJobStopBound);
  if (!jobs_ended) {
    config::logging::warning(kServerLog, kJobStillRunning);
    queue::join_worker_queue();
  }
  config::logging::close_file_log();
  int code = served ? 0 : 1;
  app.reset();
  storage::set_engine(nullptr);  // its connections close before the process ends
  return code;
}

}  // namespace glants::launch
