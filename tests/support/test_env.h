#pragma once
// Helpers shared by the test suites: temporary folders and the MariaDB test server.

#include <filesystem>
#include <optional>
#include <string>

namespace glants::testing {

// Builds with AddressSanitizer or ThreadSanitizer run several times slower, so
// the time bounds of the tests that measure a delay stretch by this factor.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double kTimingSlack = 3.0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr double kTimingSlack = 3.0;
#else
inline constexpr double kTimingSlack = 1.0;
#endif
#else
inline constexpr double kTimingSlack = 1.0;
#endif

// A folder under the system temp dir, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct MysqlServer {
  std::string host;
  int port = 3306;
  std::string user;
  std::string password;
  std::string database;
};

// The MariaDB test server from GLANTS_TEST_MYSQL_*; absent when not configured.
std::optional<MysqlServer> mysql_test_server();

// True when the MySQL suites must run (GLANTS_TEST_MYSQL_REQUIRED or CI=true):
// then a missing server is a failure, not a skip.
bool mysql_required();

// Reads a fixture file from tests/fixtures.
std::string read_fixture(const std::string& relative_path);

}  // namespace glants::testing
