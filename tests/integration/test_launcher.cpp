// The real program: start-up order, file log, database file, static files,
// settings validation, port conflicts and stopping on a signal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using testing::ChildProcess;

// Runs the built program as a child process and judges it from outside: by its HTTP answers, exit
// code, captured output, and the files and log it leaves. Every path it is given lies in the
// test's own temporary folder, and a test waits for the login page to answer before it looks at
// anything the running program produced.
class LauncherTest : public ::testing::Test {
 protected:
  // The base folder and the log root both point at the temporary folder. With `DB_HOST` and
  // `DATABASE_URL` empty the program keeps its data in `data/glants.db` there, as the first test
  // checks.
  std::map<std::string, std::string> env(int port) {
    return {{"GLANTS_BASE_DIR", dir_.path().string()},
            {"LOCALAPPDATA", dir_.path().string()},
            {"GLANTS_NO_BROWSER", "1"},
            {"APP_PORT", std::to_string(port)},
            {"DB_HOST", ""},
            {"DATABASE_URL", ""}};
  }
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> variables) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{GLANTS_BINARY}, std::move(variables), dir_.path(),
                                          dir_.path() / "output.txt");
  }
  // Only computes the path, creating nothing. It holds while `LOCALAPPDATA` is the temporary
  // folder, as `env` sets it.
  std::filesystem::path log_file() { return dir_.path() / "KorvandeloGlants" / "logs" / "app.log"; }
  // GoogleTest builds a new fixture for each test, so no two share a folder. As a member it also
  // outlives the child processes, which are locals of the test bodies.
  testing::TempDir dir_;
};

TEST_F(LauncherTest, StartsServesAndLogsThenStopsOnSigterm) {
  int port = testing::free_port();
  auto app = start(env(port));
  ASSERT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20)) << testing::read_file(dir_.path() / "output.txt");

  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "glants.db"));
  std::string log = testing::read_file(log_file());
  // The closing newline pins the whole port number: without it, an expected 8080 would also match
  // a logged 80801.
  std::regex start_line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO glants\.server: Servidor iniciado en http://127\.0\.0\.1:)" +
                        std::to_string(port) + "\n");
  EXPECT_TRUE(std::regex_search(log, start_line)) << log;

  httplib::Client client("127.0.0.1", port);
  auto css = client.Get("/static/css/app.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_NE(css->get_header_value("Content-Type").find("text/css"), std::string::npos);
  // Ways of spelling a path out of the static folder: plain dot segments, encoded dots, encoded
  // slashes, doubly encoded dots, a start from a real subfolder, and an absolute path after a
  // double slash.
  for (const char* escape : {"/static/../CMakeLists.txt", "/static/%2e%2e/%2e%2e/CMakeLists.txt",
                             "/static/..%2f..%2fCMakeLists.txt", "/static/%252e%252e/CMakeLists.txt",
                             "/static/css/../../../CMakeLists.txt", "/static//etc/passwd"}) {
    auto response = client.Get(escape);
    ASSERT_TRUE(response) << escape;
    EXPECT_EQ(response->status, 404) << escape;
    // Checks the body as well as the status, since this text would come from the CMakeLists.txt
    // the paths aim at.
    EXPECT_EQ(response->body.find("cmake_minimum_required"), std::string::npos) << escape;
  }

  app->send_signal(SIGTERM);
  // The result is an optional, so a process that did not end in time compares unequal to 0 and
  // fails here too. The log is read only after the exit, when the closing line must be there.
  EXPECT_EQ(app->wait_for_exit(15), 0);
  EXPECT_NE(testing::read_file(log_file()).find("INFO glants.server: Servidor detenido"), std::string::npos);

  // A second start appends to the same log.
  auto again = start(env(port));
  ASSERT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20));
  // SIGINT must stop the program as cleanly as SIGTERM did above.
  again->send_signal(SIGINT);
  EXPECT_EQ(again->wait_for_exit(15), 0);
  std::string both = testing::read_file(log_file());
  size_t first = both.find("Servidor iniciado");
  // Searching from one past the first match finds the second start. If there were no first match,
  // npos + 1 wraps to 0 and the search still finds nothing, so the check fails as it should.
  EXPECT_NE(both.find("Servidor iniciado", first + 1), std::string::npos) << both;
}

TEST_F(LauncherTest, DataAndLogFoldersAreTheUsersAlone) {
  namespace fs = std::filesystem;
  // In octal, folders are expected at 0700 and files at 0600.
  const fs::perms folder = fs::perms::owner_all;
  const fs::perms file = fs::perms::owner_read | fs::perms::owner_write;
  // A log left readable by everyone by an older version is tightened as well.
  fs::create_directories(log_file().parent_path());
  std::ofstream(log_file()) << "";
  // Set explicitly so that the starting modes do not depend on the umask of whoever runs the test.
  fs::permissions(log_file().parent_path(), fs::perms(0755));
  fs::permissions(log_file(), fs::perms(0644));

  int port = testing::free_port();
  auto app = start(env(port));
  ASSERT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20));
  EXPECT_EQ(fs::status(dir_.path() / "data").permissions(), folder);
  for (const char* name : {"glants.db", "glants.db-wal", "glants.db-shm"}) {
    fs::path path = dir_.path() / "data" / name;
    // SQLite keeps the -wal and -shm files only in WAL mode and while they are needed, so they are
    // checked when present. The main file is required separately below, because this loop would
    // pass over its absence.
    if (fs::exists(path)) {
      EXPECT_EQ(fs::status(path).permissions(), file) << name;
    }
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "glants.db"));
  EXPECT_EQ(fs::status(log_file().parent_path()).permissions(), folder);
  EXPECT_EQ(fs::status(log_file()).permissions(), file);
}

TEST_F(LauncherTest, LogGoesUnderTheCurrentDirectoryWithoutLocalAppData) {
  int port = testing::free_port();
  auto variables = env(port);
  // The child is started in the temporary folder, so the fallback leads to the same place as
  // before.
  variables["LOCALAPPDATA"] = "";
  auto app = start(variables);
  ASSERT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "KorvandeloGlants" / "logs" / "app.log"));
}

// A build copied elsewhere with its data files beside it reads those (not the
// source tree it was built from); GLANTS_WEB_DIR names another folder.
TEST_F(LauncherTest, MovedBuildReadsTheTemplatesAndStaticFilesBesideIt) {
  namespace fs = std::filesystem;
  // Marks a copy of the web files in two places: a comment appended to the login template and the
  // whole text of `origen.txt`. A test can then tell which folder served a page and which served a
  // static file.
  auto copy_app = [](const fs::path& to, const std::string& marker) {
    fs::create_directories(to);
    fs::copy(fs::path(GLANTS_SOURCE_DIR) / "app" / "templates", to / "templates", fs::copy_options::recursive);
    fs::create_directories(to / "static");
    std::ofstream(to / "templates" / "enterprise_login.html", std::ios::app) << "<!-- " << marker << " -->\n";
    std::ofstream(to / "static" / "origen.txt") << marker;
  };
  const fs::path moved = dir_.path() / "instalado";
  fs::create_directories(moved);
  // `copy_file` carries the file's attributes over as well, so the copy can still be executed.
  fs::copy_file(GLANTS_BINARY, moved / "korvandelo-glants");
  copy_app(moved / "app", "copia junto al programa");
  // Here `templates` and `static` lie directly in the folder, without an `app` level, because the
  // variable names the folder that holds them.
  copy_app(dir_.path() / "otra", "carpeta del ajuste");

  struct Case {
    const char* label;
    // An empty value stands for no setting, which leaves the program to use the files beside it.
    std::string web_dir;
    const char* marker;
  };
  const Case cases[] = {{"beside the executable", "", "copia junto al programa"},
                        {"GLANTS_WEB_DIR", (dir_.path() / "otra").string(), "carpeta del ajuste"}};
  // Both marked folders exist in both rounds, so the variable alone decides which marker comes
  // back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int port = testing::free_port();
    auto variables = env(port);
    variables["GLANTS_WEB_DIR"] = c.web_dir;
    ChildProcess app({(moved / "korvandelo-glants").string()}, variables, dir_.path(), dir_.path() / "output.txt");
    ASSERT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20)) << testing::read_file(dir_.path() / "output.txt");
    httplib::Client client("127.0.0.1", port);
    auto page = client.Get("/empresa/login");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(c.marker), std::string::npos);
    auto file = client.Get("/static/origen.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, c.marker);
    app.send_signal(SIGTERM);
    // Each round ends its process before the next one starts and writes to the same output file.
    EXPECT_EQ(app.wait_for_exit(15), 0);
  }

  // A folder without templates stops the start-up, naming it.
  int port = testing::free_port();
  auto variables = env(port);
  // This folder is never created. The program has to end by itself, so no signal is sent before
  // the wait.
  variables["GLANTS_WEB_DIR"] = (dir_.path() / "vacia").string();
  ChildProcess app({(moved / "korvandelo-glants").string()}, variables, dir_.path(), dir_.path() / "output.txt");
  auto code = app.wait_for_exit(20);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(testing::read_file(dir_.path() / "output.txt").find("vacia"), std::string::npos);
}

// One variable with a value that the program must refuse.
struct BadSetting {
  const char* variable;
  const char* value;
};

// `LauncherTest` already derives from `::testing::Test`, so the parameter is added through
// `WithParamInterface`; `TestWithParam` would bring in a second `Test` base.
class LauncherSettingsTest : public LauncherTest, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(LauncherSettingsTest, InvalidSettingStopsStartUpNamingTheVariable) {
  int port = testing::free_port();
  auto variables = env(port);
  // Replaces one entry of an environment that otherwise starts, so the refusal can only come from
  // this value.
  variables[GetParam().variable] = GetParam().value;
  auto app = start(variables);
  auto code = app->wait_for_exit(20);
  // An empty optional means the program was still running when the wait ended; only a real exit
  // has a code to compare.
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  std::string output = testing::read_file(dir_.path() / "output.txt");
  EXPECT_NE(output.find(GetParam().variable), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(log_file()));  // nothing reaches the file log
}

INSTANTIATE_TEST_SUITE_P(Values, LauncherSettingsTest,
                         ::testing::Values(BadSetting{"JOB_WORKER_CONCURRENCY", "9"},
                                           BadSetting{"DEFAULT_RADIUS_METERS", "999"},
                                           BadSetting{"APP_ENV", "staging"}));

TEST_F(LauncherTest, PortInUseStopsStartUpWithAClearMessage) {
  int port = testing::free_port();
  httplib::Server blocker;  // binds without SO_REUSEPORT, like the program
  blocker.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });
  // Binding is enough to hold the port; the blocker never serves a request.
  ASSERT_TRUE(blocker.bind_to_port("127.0.0.1", port));
  auto app = start(env(port));
  auto code = app->wait_for_exit(20);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(testing::read_file(dir_.path() / "output.txt").find("ya esta en uso"), std::string::npos);
}

TEST_F(LauncherTest, EnvFileInBaseDirIsApplied) {
  int port = testing::free_port();
  auto variables = env(port);
  variables.erase("APP_PORT");
  variables["APP_PORT"] = "";
  // Nothing else tells the program this port, so an answer on it proves the file was read. The
  // second value is in single quotes, and the start must get past it as well.
  std::ofstream(dir_.path() / ".env") << "APP_PORT=" << port << "\nJOB_WORKER_CONCURRENCY='3'\n";
  auto app = start(variables);
  EXPECT_TRUE(testing::wait_for_status(port, "/empresa/login", 200, 20))
      << testing::read_file(dir_.path() / "output.txt");
}

}  // namespace
}  // namespace glants
