/*
 * Gives the suites their surroundings: a temporary folder tied to an object's lifetime, the
 * MariaDB settings from the environment, and fixture files read whole. Settings are read afresh on
 * each call, and an unset variable counts the same as an empty one.
 */
#include "tests/support/test_env.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace glants::testing {

TempDir::TempDir() {
  std::random_device device;
  std::mt19937_64 random(device());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("glants-test-" + std::to_string(random()));
    // create_directory returns false when the folder already exists, so a name in use leads to
    // another draw and is never shared.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::optional<MysqlServer> mysql_test_server() {
  auto read = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  MysqlServer server;
  server.host = read("GLANTS_TEST_MYSQL_HOST");
  // The host alone decides whether a server is configured; the other values may be empty.
  if (server.host.empty()) return std::nullopt;
  std::string port = read("GLANTS_TEST_MYSQL_PORT");
  // An empty port means 3306; text that does not start with a number makes stoi throw.
  server.port = port.empty() ? 3306 : std::stoi(port);
  server.user = read("GLANTS_TEST_MYSQL_USER");
  server.password = read("GLANTS_TEST_MYSQL_PASSWORD");
  server.database = read("GLANTS_TEST_MYSQL_DATABASE");
  return server;
}

bool mysql_required() {
  auto flag = [](const char* name) {
    const char* value = std::getenv(name);
    // Only the exact texts 1 and true switch a flag on, so CI=false or CI=TRUE does not.
    return value && (std::string(value) == "1" || std::string(value) == "true");
  };
  return flag("GLANTS_TEST_MYSQL_REQUIRED") || flag("CI");
}

std::string read_fixture(const std::string& relative_path) {
  // Binary mode keeps line endings and other bytes as stored.
  std::ifstream in(std::string(GLANTS_FIXTURES_DIR) + "/" + relative_path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative_path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace glants::testing
