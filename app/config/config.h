#pragma once
// Settings of the process: read once from the environment (optionally filled
// from .env files) into one validated record shared by every part of the
// system. Thread-safe: the record is built on first use and never changes.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace glants::config {

// The public services the system calls and the contact page named in the
// OpenStreetMap user agent: the defaults of their settings.
inline constexpr const char* DEFAULT_PA_BASE_URL = "https://www.paginasamarillas.com.ar";
inline constexpr const char* DEFAULT_NOMINATIM_URL = "https://nominatim.openstreetmap.org/search";
inline constexpr const char* DEFAULT_OVERPASS_PRIMARY_URL = "https://overpass-api.de/api/interpreter";
inline constexpr const char* DEFAULT_OVERPASS_MIRROR_URL = "https://overpass.kumi.systems/api/interpreter";
inline constexpr const char* DEFAULT_OSM_SITE_URL = "https://www.openstreetmap.org";
inline constexpr const char* DEFAULT_OSM_CONTACT_URL = "https://korvandelo.com";
inline constexpr const char* DEFAULT_MAPS_ORIGIN = "https://www.google.com";
inline constexpr const char* DEFAULT_REMOTE_BRIDGE_URL = "https://crm.korvandelo.com/api/glants_local_bridge.php";

// Raised when a variable does not parse or is out of range; the message
// names the variable and what it accepts. Start-up stops on it.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string app_env = "development";
  std::string app_host = "127.0.0.1";
  int app_port = 8010;
  std::string database_url = "sqlite:///./data/glants.db";
  int request_timeout_seconds = 25;
  int job_worker_concurrency = 2;
  int default_radius_meters = 50000;
  int default_max_results_per_keyword = 20;
  std::string db_host;
  int db_port = 3306;
  std::string db_name;
  std::string db_user;
  std::string db_pass;
  std::string local_session_secret;
  bool enterprise_client_mode = false;
  std::string remote_bridge_url;

  // Origins of the outside services (tests and users may point them elsewhere).
  std::string pa_base_url;                  // GLANTS_PA_BASE_URL
  std::string nominatim_url;                // GLANTS_NOMINATIM_URL
  std::vector<std::string> overpass_urls;   // GLANTS_OVERPASS_URLS, primary first
  std::string osm_site_url;                 // GLANTS_OSM_SITE_URL
  std::string osm_contact_url;              // GLANTS_OSM_CONTACT_URL (in the OSM user agent)
  std::string maps_origin;                  // GLANTS_MAPS_ORIGIN
  std::string google_maps_browser_path;     // GOOGLE_MAPS_BROWSER_PATH
  std::string google_maps_web_headless = "1";  // GOOGLE_MAPS_WEB_HEADLESS
  std::string ca_file;                      // GLANTS_CA_FILE
  bool no_browser = false;                  // GLANTS_NO_BROWSER
  // GLANTS_SCHEDULER_MINUTES: in operator mode, run the due company searches
  // every that many minutes (1..60); 0 or empty leaves it to the /scheduled page.
  int scheduler_minutes = 0;
  // GLANTS_DNS_SERVERS: the DNS servers that check the mail domains of stored
  // e-mails, "address" or "address:port" (IPv6 in brackets), comma-separated.
  // Empty: the system's resolvers; "off": no checks.
  std::vector<std::string> dns_servers;
  bool dns_checks_off = false;
  // GLANTS_LOGIN_WAIT_SECONDS: the first wait imposed after repeated failed
  // company logins (it doubles with each further failure).
  int login_wait_seconds = 30;

  // The database location from db_* or database_url (see the rules in config.cpp).
  std::string resolved_database_url() const;
  // True when resolved_database_url() designates SQLite.
  bool uses_sqlite() const;
};

// The one settings record of the process. The first call loads .env files
// and builds it from the environment; later calls return the same record.
// Throws SettingsError on an invalid value.
const Settings& get_settings();

// Builds a record from the current environment without caching it (tests).
Settings load_settings_from_environment();

// The application base directory (the folder that holds app/);
// GLANTS_BASE_DIR overrides it.
const std::filesystem::path& base_dir();

// The folder of the application's own files (templates/, static/): app/
// beside the executable when it holds templates/ (a copied or installed
// build), else the source tree's app/ (the development build).
std::filesystem::path app_dir();
// Where the page templates (templates/) and static files (static/) are read:
// the folder GLANTS_WEB_DIR names, else app_dir().
std::filesystem::path web_files_dir();

// Start time of the process as "%d/%m %H:%M:%S" (local clock).
const std::string& build_stamp();

// The truthy set: trimmed, lower-cased "1", "on", "yes", "true".
bool is_truthy(const std::string& value);

// The own .env line reader: sets variables that are not set yet.
void apply_env_file(const std::filesystem::path& path);

// The standard .env reader (export prefix, quotes, inline comments); fills
// only variables still unset.
void apply_standard_env_file(const std::filesystem::path& path);

// The .env candidates of this build mode, in order.
std::vector<std::filesystem::path> env_file_candidates();

// Applies every existing candidate with both readers. Runs once per process.
void load_environment();

// True in the packaged desktop build.
bool packaged_mode();

// The key that signs the company session: local_session_secret, else db_pass,
// else 32 random bytes kept in data/session.key under base_dir (mode 0600).
std::string session_signing_key(const Settings& settings);

}  // namespace glants::config
