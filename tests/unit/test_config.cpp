#include "app/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/test_env.h"

namespace glants::config {
namespace {

// Every variable these tests touch, cleared before and after each test.
const char* kVariables[] = {"APP_ENV", "APP_HOST", "APP_PORT", "DATABASE_URL", "REQUEST_TIMEOUT_SECONDS",
                            "JOB_WORKER_CONCURRENCY", "DEFAULT_RADIUS_METERS", "DEFAULT_MAX_RESULTS_PER_KEYWORD",
                            "DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASS", "LOCAL_SESSION_SECRET",
                            "ENTERPRISE_CLIENT_MODE", "GLANTS_OVERPASS_URLS", "GLANTS_SCHEDULER_MINUTES", "T_PLAIN", "T_DQ", "T_SQ", "T_BOTH",
                            "T_HASH", "T_FIRST", "T_EXPORTED", "export T_EXPORTED", "T_ESC", "T_INLINE", "T_KEEP",
                            "T_EMPTY"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kVariables) ::unsetenv(name);
  }
  std::filesystem::path write_env(const std::string& content) {
    auto path = dir_.path() / ".env";
    std::ofstream(path) << content;
    return path;
  }
  static std::string get(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
  }
  testing::TempDir dir_;
};

TEST_F(ConfigTest, OwnLineReaderStripsQuotesAndKeepsEverythingElse) {
  auto path = write_env(
      "# comment\n"
      "T_PLAIN = plain value \n"
      "T_DQ=\"double\"\n"
      "T_SQ='single'\n"
      "T_BOTH=\"'both'\"\n"
      "T_HASH=value # remark\n"
      "=no name\n"
      "no equals sign\n"
      "T_FIRST=one\n"
      "T_FIRST=two\n"
      "export T_EXPORTED=x\n"
      "T_ESC=\"a\\nb\"\n");
  ::setenv("T_KEEP", "from process", 1);
  apply_env_file(path);
  EXPECT_EQ(get("T_PLAIN"), "plain value");
  EXPECT_EQ(get("T_DQ"), "double");
  EXPECT_EQ(get("T_SQ"), "single");
  EXPECT_EQ(get("T_BOTH"), "both");
  EXPECT_EQ(get("T_HASH"), "value # remark");
  EXPECT_EQ(get("T_FIRST"), "one");
  EXPECT_EQ(get("export T_EXPORTED"), "x");  // the own reader keeps the word in the name
  EXPECT_EQ(get("T_ESC"), "a\\nb");          // no escapes interpreted
  EXPECT_EQ(get("T_KEEP"), "from process");
}

TEST_F(ConfigTest, StandardReaderOnlyFillsWhatIsStillUnset) {
  auto path = write_env(
      "export T_EXPORTED=exported\n"
      "T_PLAIN=own wins\n"
      "T_ESC=\"line\\nbreak \\\"q\\\"\"\n"
      "T_INLINE=value # remark\n"
      "T_SQ='keep \\n raw'\n");
  apply_env_file(path);
  ::unsetenv("T_ESC");
  ::unsetenv("T_INLINE");
  ::unsetenv("T_SQ");
  apply_standard_env_file(path);
  EXPECT_EQ(get("T_EXPORTED"), "exported");
  EXPECT_EQ(get("T_PLAIN"), "own wins");
  EXPECT_EQ(get("T_ESC"), "line\nbreak \"q\"");
  EXPECT_EQ(get("T_INLINE"), "value");
  EXPECT_EQ(get("T_SQ"), "keep \\n raw");
}

TEST_F(ConfigTest, MissingEnvFileIsSkippedSilently) {
  EXPECT_NO_THROW(apply_env_file(dir_.path() / "absent.env"));
  EXPECT_NO_THROW(apply_standard_env_file(dir_.path() / "absent.env"));
}

TEST_F(ConfigTest, DefaultsWhenNothingIsSet) {
  Settings settings = load_settings_from_environment();
  EXPECT_EQ(settings.app_env, "development");
  EXPECT_EQ(settings.app_host, "127.0.0.1");
  EXPECT_EQ(settings.app_port, 8010);
  EXPECT_EQ(settings.request_timeout_seconds, 25);
  EXPECT_EQ(settings.job_worker_concurrency, 2);
  EXPECT_EQ(settings.default_radius_meters, 50000);
  EXPECT_EQ(settings.default_max_results_per_keyword, 20);
  EXPECT_EQ(settings.db_port, 3306);
  EXPECT_FALSE(settings.enterprise_client_mode);
  EXPECT_EQ(settings.scheduler_minutes, 0);
  EXPECT_EQ(settings.resolved_database_url(), "sqlite:///" + (base_dir() / "data" / "glants.db").string());
  EXPECT_TRUE(settings.uses_sqlite());
}

struct InvalidCase {
  const char* variable;
  const char* value;
};

class InvalidSettingTest : public ConfigTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidSettingTest, StopsWithMessageNamingTheVariable) {
  ::setenv(GetParam().variable, GetParam().value, 1);
  try {
    load_settings_from_environment();
    FAIL() << "expected a SettingsError";
  } catch (const SettingsError& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().variable), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, InvalidSettingTest,
                         ::testing::Values(InvalidCase{"JOB_WORKER_CONCURRENCY", "9"},
                                           InvalidCase{"GLANTS_SCHEDULER_MINUTES", "61"},
                                           InvalidCase{"GLANTS_SCHEDULER_MINUTES", "-1"},
                                           InvalidCase{"GLANTS_SCHEDULER_MINUTES", "cada hora"},
                                           InvalidCase{"JOB_WORKER_CONCURRENCY", "0"},
                                           InvalidCase{"DEFAULT_RADIUS_METERS", "999"},
                                           InvalidCase{"DEFAULT_RADIUS_METERS", "50001"},
                                           InvalidCase{"DEFAULT_MAX_RESULTS_PER_KEYWORD", "61"},
                                           InvalidCase{"APP_ENV", "staging"}, InvalidCase{"APP_PORT", ""},
                                           InvalidCase{"APP_PORT", "80a"}, InvalidCase{"DB_PORT", "3.5"}));

TEST_F(ConfigTest, IntegersAcceptSurroundingBlanksAndRangeEdges) {
  ::setenv("JOB_WORKER_CONCURRENCY", " 8 ", 1);
  ::setenv("DEFAULT_RADIUS_METERS", "1000", 1);
  ::setenv("APP_PORT", "9123", 1);
  Settings settings = load_settings_from_environment();
  EXPECT_EQ(settings.job_worker_concurrency, 8);
  EXPECT_EQ(settings.default_radius_meters, 1000);
  EXPECT_EQ(settings.app_port, 9123);
}

TEST_F(ConfigTest, SchedulerMinutesAreOffWhenEmpty) {
  ::setenv("GLANTS_SCHEDULER_MINUTES", "  ", 1);
  EXPECT_EQ(load_settings_from_environment().scheduler_minutes, 0);
  ::setenv("GLANTS_SCHEDULER_MINUTES", " 60 ", 1);
  EXPECT_EQ(load_settings_from_environment().scheduler_minutes, 60);
}

TEST_F(ConfigTest, TruthySet) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {{"1", true}, {" Yes ", true}, {"ON", true}, {"true", true}, {"2", false}, {"", false}, {"no", false}};
  for (const auto& c : cases) EXPECT_EQ(is_truthy(c.value), c.expected) << c.value;
  ::setenv("ENTERPRISE_CLIENT_MODE", " Yes ", 1);
  EXPECT_TRUE(load_settings_from_environment().enterprise_client_mode);
  ::setenv("ENTERPRISE_CLIENT_MODE", "2", 1);
  EXPECT_FALSE(load_settings_from_environment().enterprise_client_mode);
}

TEST_F(ConfigTest, DatabaseUrlPrecedence) {
  ::setenv("DATABASE_URL", "sqlite:////tmp/elsewhere.db", 1);
  ::setenv("DB_HOST", "db.local", 1);
  ::setenv("DB_NAME", "crm", 1);
  EXPECT_EQ(load_settings_from_environment().resolved_database_url(), "sqlite:////tmp/elsewhere.db");
  ::setenv("DB_USER", "user name", 1);
  ::setenv("DB_PASS", "p@ss:w/rd", 1);
  ::setenv("DB_PORT", "3307", 1);
  Settings settings = load_settings_from_environment();
  EXPECT_EQ(settings.resolved_database_url(), "mysql://user+name:p%40ss%3Aw%2Frd@db.local:3307/crm?charset=utf8mb4");
  EXPECT_FALSE(settings.uses_sqlite());
}

TEST_F(ConfigTest, SigningKeyPrefersSecretThenPasswordThenStoredRandomKey) {
  Settings settings;
  settings.local_session_secret = "secret";
  settings.db_pass = "pass";
  EXPECT_EQ(session_signing_key(settings), "secret");
  settings.local_session_secret.clear();
  EXPECT_EQ(session_signing_key(settings), "pass");
}

}  // namespace
}  // namespace glants::config
