#pragma once
// The process log app.log under LOCALAPPDATA/KorvandeloGlants/logs (the
// current directory when LOCALAPPDATA is unset), level info, lines
// "2025-03-04 09:15:02,418 INFO name: message".

#include <filesystem>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace glants::config::logging {

// The folder of app.log for the current environment.
std::filesystem::path log_directory();

// Opens app.log for appending (creating its folder). Throws std::runtime_error
// when the folder cannot be created.
void open_file_log();

// A logger writing to the file log under `name` (a no-op logger before open_file_log).
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Writes one record at that level under `name`.
void info(const std::string& name, const std::string& message);
void warning(const std::string& name, const std::string& message);
void error(const std::string& name, const std::string& message);

// Flushes and closes the file log.
void close_file_log();

}  // namespace glants::config::logging
