#include "app/config/config.h"

#include <openssl/rand.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/util/ascii.h"
#include "app/util/http_client.h"
#include "app/util/text.h"
#include "app/util/private_files.h"

namespace glants::config {
namespace fs = std::filesystem;
namespace {


const char* kSqliteRelativePrefix = "sqlite:///./";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void set_if_unset(const std::string& name, const std::string& value) {
  if (name.empty() || std::getenv(name.c_str())) return;
  ::setenv(name.c_str(), value.c_str(), 0);
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

std::vector<std::string> split_lines(const std::string& content) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream stream(content);
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

fs::path executable_dir() {
  std::error_code error;
  fs::path exe = fs::canonical("/proc/self/exe", error);
  if (error) return fs::current_path();
  return exe.parent_path();
}

// Parses a decimal integer with optional sign and surrounding blanks.
std::optional<long long> parse_integer(const std::string& raw) {
  std::string value = util::ascii_trim(raw);
  if (value.empty()) return std::nullopt;
  size_t start = (value[0] == '+' || value[0] == '-') ? 1 : 0;
  if (start == value.size()) return std::nullopt;
  for (size_t i = start; i < value.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
  }
  if (value.size() - start > 15) return std::nullopt;
  return std::stoll(value);
}

struct IntField {
  const char* variable;
  int Settings::*field;
  std::optional<int> min;
  std::optional<int> max;
};

const IntField kIntFields[] = {
    {"APP_PORT", &Settings::app_port, std::nullopt, std::nullopt},
    {"REQUEST_TIMEOUT_SECONDS", &Settings::request_timeout_seconds, std::nullopt, std::nullopt},
    {"JOB_WORKER_CONCURRENCY", &Settings::job_worker_concurrency, 1, 8},
    {"DEFAULT_RADIUS_METERS", &Settings::default_radius_meters, 1000, 50000},
    {"DEFAULT_MAX_RESULTS_PER_KEYWORD", &Settings::default_max_results_per_keyword, 1, 60},
    {"DB_PORT", &Settings::db_port, std::nullopt, std::nullopt},
    {"GLANTS_LOGIN_WAIT_SECONDS", &Settings::login_wait_seconds, 1, 3600},
};

struct TextField {
  const char* variable;
  std::string Settings::*field;
};

const TextField kTextFields[] = {
    {"APP_HOST", &Settings::app_host},
    {"DATABASE_URL", &Settings::database_url},
    {"DB_HOST", &Settings::db_host},
    {"DB_NAME", &Settings::db_name},
    {"DB_USER", &Settings::db_user},
    {"DB_PASS", &Settings::db_pass},
    {"LOCAL_SESSION_SECRET", &Settings::local_session_secret},
    {"GLANTS_REMOTE_BRIDGE_URL", &Settings::remote_bridge_url},
    {"GLANTS_PA_BASE_URL", &Settings::pa_base_url},
    {"GLANTS_NOMINATIM_URL", &Settings::nominatim_url},
    {"GLANTS_OSM_SITE_URL", &Settings::osm_site_url},
    {"GLANTS_OSM_CONTACT_URL", &Settings::osm_contact_url},
    {"GLANTS_MAPS_ORIGIN", &Settings::maps_origin},
    {"GOOGLE_MAPS_BROWSER_PATH", &Settings::google_maps_browser_path},
    {"GOOGLE_MAPS_WEB_HEADLESS", &Settings::google_maps_web_headless},
    {"GLANTS_CA_FILE", &Settings::ca_file},
};

// One DNS server: an IPv4 address or a bracketed IPv6 address, each with an optional ":port".
bool is_dns_server(const std::string& entry) {
  std::string host = entry;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return false;
    if (!port.empty()) port.erase(0, 1);
    in6_addr address6{};
    if (::inet_pton(AF_INET6, host.c_str(), &address6) != 1) return false;
  } else {
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    in_addr address4{};
    if (::inet_pton(AF_INET, host.c_str(), &address4) != 1) return false;
  }
  if (port.empty()) return entry.back() != ':';
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int number = std::stoi(port);
  return number >= 1 && number <= 65535;
}

std::string range_text(const IntField& field) {
  if (field.min && field.max) {
    return "un numero entero entre " + std::to_string(*field.min) + " y " + std::to_string(*field.max);
  }
  return "un numero entero";
}

std::vector<std::string> split_list(const std::string& value) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream stream(value);
  while (std::getline(stream, item, ',')) {
    item = util::ascii_trim(item);
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Reads one value of the standard .env format starting after "=".
std::string standard_value(const std::string& raw) {
  std::string value = util::ascii_trim(raw);
  if (value.empty()) return value;
  char quote = value[0];
  if (quote == '"' || quote == '\'') {
    std::string out;
    for (size_t i = 1; i < value.size(); ++i) {
      char c = value[i];
      if (c == quote) return out;
      if (quote == '"' && c == '\\' && i + 1 < value.size()) {
        char next = value[++i];
        switch (next) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case '\\': out.push_back('\\'); break;
          case '"': out.push_back('"'); break;
          case '\'': out.push_back('\''); break;
          default: out.push_back('\\'); out.push_back(next);
        }
        continue;
      }
      out.push_back(c);
    }
    return out;  // unterminated quote: the rest of the line
  }
  // Unquoted: an inline comment starts at a "#" that follows a blank.
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) return util::ascii_trim(value.substr(0, i));
  }
  return value;
}

std::string stamp_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%d/%m %H:%M:%S", &local);
  return buffer;
}

}  // namespace

bool is_truthy(const std::string& value) {
  std::string flag = util::ascii_lower(util::ascii_trim(value));
  return flag == "1" || flag == "on" || flag == "yes" || flag == "true";
}

bool packaged_mode() {
#ifdef GLANTS_PACKAGED
  return true;
#else
  return false;
#endif
}

fs::path app_dir() {
#ifdef GLANTS_PACKAGED
  return executable_dir() / "app";
#else
  // A copied or installed build carries its data files beside it; the
  // development build finds them in the source tree it was built from.
  fs::path beside = executable_dir() / "app";
  std::error_code error;
  if (fs::is_directory(beside / "templates", error)) return beside;
  return fs::path(GLANTS_SOURCE_DIR) / "app";
#endif
}

fs::path web_files_dir() {
  if (auto value = env("GLANTS_WEB_DIR"); value && !util::ascii_trim(*value).empty()) {
    return fs::absolute(fs::path(util::ascii_trim(*value))).lexically_normal();
  }
  return app_dir();
}

const fs::path& base_dir() {
  static const fs::path dir = [] {
    if (auto value = env("GLANTS_BASE_DIR"); value && !util::ascii_trim(*value).empty()) {
      return fs::absolute(fs::path(util::ascii_trim(*value))).lexically_normal();
    }
    return app_dir().parent_path();
  }();
  return dir;
}

const std::string& build_stamp() {
  static const std::string stamp = stamp_now();
  return stamp;
}

void apply_env_file(const fs::path& path) {
  auto content = read_file(path);
  if (!content) return;
  for (const std::string& raw_line : split_lines(util::text::sanitize_utf8(*content))) {
    std::string line = util::ascii_trim(raw_line);
    if (line.empty() || line[0] == '#') continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = util::ascii_trim(line.substr(0, equals));
    std::string value = util::ascii_trim(line.substr(equals + 1));
    size_t begin = value.find_first_not_of('"');
    value = begin == std::string::npos ? "" : value.substr(begin, value.find_last_not_of('"') - begin + 1);
    begin = value.find_first_not_of('\'');
    value = begin == std::string::npos ? "" : value.substr(begin, value.find_last_not_of('\'') - begin + 1);
    set_if_unset(name, value);
  }
}

void apply_standard_env_file(const fs::path& path) {
  auto content = read_file(path);
  if (!content) return;
  for (const std::string& raw_line : split_lines(util::text::sanitize_utf8(*content))) {
    std::string line = util::ascii_trim(raw_line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0 || line.rfind("export\t", 0) == 0) line = util::ascii_trim(line.substr(7));
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = util::ascii_trim(line.substr(0, equals));
    bool valid_name = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '_' || c == '.' || c == '-';
    });
    if (!valid_name) continue;
    set_if_unset(name, standard_value(line.substr(equals + 1)));
  }
}

std::vector<fs::path> env_file_candidates() {
  if (packaged_mode()) {
    if (is_truthy(env("KORVANDELO_ALLOW_CLIENT_ENV").value_or(""))) return {executable_dir() / ".env"};
    return {};
  }
  return {fs::current_path() / ".env", base_dir() / ".env"};
}

void load_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const fs::path& candidate : env_file_candidates()) {
      std::error_code error;
      if (!fs::is_regular_file(candidate, error)) continue;
      apply_env_file(candidate);
      apply_standard_env_file(candidate);
    }
  });
}

Settings load_settings_from_environment() {
  Settings settings;
  settings.enterprise_client_mode = packaged_mode();
  settings.remote_bridge_url = DEFAULT_REMOTE_BRIDGE_URL;
  settings.pa_base_url = DEFAULT_PA_BASE_URL;
  settings.nominatim_url = DEFAULT_NOMINATIM_URL;
  settings.overpass_urls = {DEFAULT_OVERPASS_PRIMARY_URL, DEFAULT_OVERPASS_MIRROR_URL};
  settings.osm_site_url = DEFAULT_OSM_SITE_URL;
  settings.osm_contact_url = DEFAULT_OSM_CONTACT_URL;
  settings.maps_origin = DEFAULT_MAPS_ORIGIN;

  if (auto value = env("APP_ENV")) settings.app_env = *value;
  if (settings.app_env != "development" && settings.app_env != "production" && settings.app_env != "test") {
    throw SettingsError("Configuracion invalida: APP_ENV debe ser development, production o test (valor recibido: '" +
                        settings.app_env + "')");
  }
  for (const TextField& field : kTextFields) {
    if (auto value = env(field.variable)) settings.*field.field = *value;
  }
  for (const IntField& field : kIntFields) {
    auto value = env(field.variable);
    if (!value) continue;
    auto parsed = parse_integer(*value);
    bool in_range = parsed && (!field.min || *parsed >= *field.min) && (!field.max || *parsed <= *field.max) &&
                    *parsed >= INT32_MIN && *parsed <= INT32_MAX;
    if (!in_range) {
      throw SettingsError("Configuracion invalida: " + std::string(field.variable) + " debe ser " + range_text(field) +
                          " (valor recibido: '" + *value + "')");
    }
    settings.*field.field = static_cast<int>(*parsed);
  }
  // Off when empty (unlike the other numbers, an empty value is a valid choice here).
  if (auto value = env("GLANTS_SCHEDULER_MINUTES"); value && !util::ascii_trim(*value).empty()) {
    auto parsed = parse_integer(*value);
    if (!parsed || *parsed < 0 || *parsed > 60) {
      throw SettingsError("Configuracion invalida: GLANTS_SCHEDULER_MINUTES debe ser un numero entero entre 0 y 60 "
                          "(valor recibido: '" + *value + "')");
    }
    settings.scheduler_minutes = static_cast<int>(*parsed);
  }
  if (auto value = env("ENTERPRISE_CLIENT_MODE")) settings.enterprise_client_mode = is_truthy(*value);
  if (auto value = env("GLANTS_OVERPASS_URLS")) settings.overpass_urls = split_list(*value);
  settings.no_browser = is_truthy(env("GLANTS_NO_BROWSER").value_or(""));
  if (auto value = env("GLANTS_DNS_SERVERS")) {
    if (util::ascii_lower(util::ascii_trim(*value)) == "off") {
      settings.dns_checks_off = true;
    } else {
      settings.dns_servers = split_list(*value);
      for (const std::string& server : settings.dns_servers) {
        if (!is_dns_server(server)) {
          throw SettingsError("Configuracion invalida: GLANTS_DNS_SERVERS debe ser una lista de direcciones IP "
                              "separadas por comas (con :puerto opcional), vacia u 'off' (valor recibido: '" +
                              *value + "')");
        }
      }
    }
  }
  return settings;
}

const Settings& get_settings() {
  static std::mutex mutex;
  static std::optional<Settings> settings;
  std::lock_guard lock(mutex);
  if (!settings) {
    load_environment();
    build_stamp();
    settings = load_settings_from_environment();
  }
  return *settings;
}

std::string Settings::resolved_database_url() const {
  if (!db_host.empty() && !db_name.empty() && !db_user.empty()) {
    return "mysql://" + util::form_encode(db_user) + ":" + util::form_encode(db_pass) + "@" + db_host + ":" +
           std::to_string(db_port) + "/" + db_name + "?charset=utf8mb4";
  }
  if (database_url.rfind(kSqliteRelativePrefix, 0) == 0) {
    fs::path file = base_dir() / database_url.substr(std::string(kSqliteRelativePrefix).size());
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(file, error);
    return "sqlite:///" + (error ? fs::absolute(file).lexically_normal() : resolved).string();
  }
  return database_url;
}

bool Settings::uses_sqlite() const { return resolved_database_url().rfind("sqlite", 0) == 0; }

std::string session_signing_key(const Settings& settings) {
  if (!settings.local_session_secret.empty()) return settings.local_session_secret;
  if (!settings.db_pass.empty()) return settings.db_pass;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  fs::path path = base_dir() / "data" / "session.key";
  if (auto existing = read_file(path); existing && existing->size() >= 32) return *existing;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no se pudo generar la clave de sesion");
  std::string key(reinterpret_cast<char*>(bytes), sizeof bytes);
  util::ensure_private_directory(path.parent_path());
  fs::path temporary = path;
  temporary += ".tmp";
  // Created with mode 0600 from the start so the key is never readable by others.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("no se pudo guardar la clave de sesion");
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fd);
  if (!written) throw std::runtime_error("no se pudo guardar la clave de sesion");
  fs::rename(temporary, path);
  return key;
}

}  // namespace glants::config
