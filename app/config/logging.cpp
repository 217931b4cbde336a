#include "app/config/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "app/util/private_files.h"

namespace glants::config::logging {
namespace {

// The file log's sink and its lock. Never destroyed, so that a late log line
// at the end of the process finds them; close_file_log lets the sink go.
struct FileLog {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::sink> sink;
};

FileLog& file_log() {
  static FileLog& log = *new FileLog;
  return log;
}

// Level names in capitals, as the log has always shown them.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& out) override {
    const char* name = "INFO";
    switch (message.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    out.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

}  // namespace

std::filesystem::path log_directory() {
  const char* base = std::getenv("LOCALAPPDATA");
  std::filesystem::path root = base && *base ? std::filesystem::path(base) : std::filesystem::path(".");
  return root / "KorvandeloGlants" / "logs";
}

void open_file_log() {
  FileLog& log = file_log();
  std::lock_guard lock(log.mutex);
  std::filesystem::path folder = log_directory();
  try {
    util::ensure_private_directory(folder);
    util::ensure_private_file(folder / "app.log");
  } catch (const std::exception&) {
    throw std::runtime_error("No se pudo crear la carpeta de registro " + folder.string());
  }
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "app.log").string(), false);
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::info);
  log.sink = sink;
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  FileLog& log = file_log();
  std::lock_guard lock(log.mutex);
  const std::shared_ptr<spdlog::sinks::sink>& file_sink = log.sink;
  if (auto existing = spdlog::get(name); existing && (!file_sink || !existing->sinks().empty())) {
    if (!file_sink || existing->sinks().front() == file_sink) return existing;
    spdlog::drop(name);
  }
  std::shared_ptr<spdlog::logger> logger;
  if (file_sink) {
    logger = std::make_shared<spdlog::logger>(name, file_sink);
  } else {
    logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>());
  }
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void info(const std::string& name, const std::string& message) { get(name)->info(message); }
void warning(const std::string& name, const std::string& message) { get(name)->warn(message); }
void error(const std::string& name, const std::string& message) { get(name)->error(message); }

void close_file_log() {
  FileLog& log = file_log();
  std::lock_guard lock(log.mutex);
  spdlog::drop_all();
  log.sink.reset();
}

}  // namespace glants::config::logging
