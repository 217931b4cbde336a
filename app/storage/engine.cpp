#include "app/storage/engine.h"

#include <mutex>
#include <stdexcept>

#include "app/storage/errors.h"
#include "app/storage/mysql_connection.h"
#include "app/storage/sqlite_connection.h"
#include "app/storage/unit_of_work.h"

namespace glants::storage {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// SQLite has no connection-level pool settings; keep enough for every thread.
PoolOptions sqlite_pool_options(PoolOptions options) {
  options.pool_size = 8;
  options.max_overflow = 200;
  options.pre_ping = false;
  options.recycle_seconds = 0;
  // A job that commits and reads again gets its own connection back, whose
  // account of changes lets the bank keep its city look-ups (jobs/bank_city_leads.h).
  options.lifo = true;
  return options;
}

std::atomic<std::uint64_t> engine_serials{0};

}  // namespace

Engine::Engine(Token, Dialect dialect, std::string url, const std::string& connect_string, PoolOptions options)
    : dialect_(dialect), url_(std::move(url)), connect_string_(connect_string), serial_(++engine_serials) {
  auto opener = dialect_ == Dialect::sqlite ? open_sqlite_connection : open_mysql_connection;
  pool_ = std::make_unique<ConnectionPool>([opener, connect_string] { return opener(connect_string); }, options);
}

std::shared_ptr<Engine> Engine::create(const std::string& url, PoolOptions options) {
  if (starts_with(url, "sqlite")) {
    return std::make_shared<Engine>(Token{}, Dialect::sqlite, url, sqlite_connect_string(url),
                                    sqlite_pool_options(options));
  }
  if (!starts_with(url, "mysql")) throw DatabaseError("tipo de base de datos no soportado: " + url, ErrorKind::other);
  return std::make_shared<Engine>(Token{}, Dialect::mysql, url, mysql_connect_string(url), options);
}

ChangeStamp Engine::change_stamp() {
  ChangeStamp stamp;
  stamp.engine = serial_;
  // Read before the data version: a commit between the two reads moves one of them.
  stamp.writes = writes_.load(std::memory_order_acquire);
  if (dialect_ != Dialect::sqlite) {
    stamp.known = true;
    return stamp;
  }
  std::lock_guard lock(watch_mutex_);
  try {
    if (!watch_) {
      watch_ = open_sqlite_connection(connect_string_);
      watch_->execute("PRAGMA busy_timeout=0", {});
    }
    // PRAGMA data_version changes whenever another connection (a pooled one
    // of this process or any other process) has committed since the last call.
    auto rows = watch_->query("PRAGMA data_version", {});
    if (rows.empty() || rows[0].empty()) return stamp;
    stamp.outside = as_integer(rows[0][0]).value_or(0);
    stamp.sees_outside_writes = true;
    stamp.known = true;
  } catch (const DatabaseError&) {
    watch_.reset();  // opened again next time
  }
  return stamp;
}

namespace {

// The process engine and its lock. Never destroyed: a thread may still ask for
// the engine while the process ends; the launcher uninstalls the engine itself
// before it returns.
struct ProcessEngine {
  std::mutex mutex;
  std::shared_ptr<Engine> engine;
};

ProcessEngine& process_engine() {
  static ProcessEngine& state = *new ProcessEngine;
  return state;
}

}  // namespace

std::shared_ptr<Engine> engine() {
  ProcessEngine& state = process_engine();
  std::lock_guard lock(state.mutex);
  if (!state.engine) throw std::logic_error("no process database engine is installed");
  return state.engine;
}

std::shared_ptr<Engine> set_engine(std::shared_ptr<Engine> replacement) {
  ProcessEngine& state = process_engine();
  std::lock_guard lock(state.mutex);
  std::swap(state.engine, replacement);
  return replacement;
}

void install_process_engine(const std::string& url) { set_engine(Engine::create(url)); }

std::unique_ptr<UnitOfWork> SessionLocal() { return std::make_unique<UnitOfWork>(engine()); }

}  // namespace glants::storage
