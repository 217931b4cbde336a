// Two real servers sharing one MariaDB database: starts of one search sent to
// both at the same moment create one job per city, and their schedulers, both
// checking every minute, start a due search's cities once between them; the
// scheduled page says when the scheduler runs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "app/storage/database.h"
#include "app/services/taxonomy.h"
#include "tests/support/child_process.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/test_db.h"

namespace glants {
namespace {

using testing::ChildProcess;

// A "browser" that never opens its DevTools endpoint: the Maps source, asked
// first by every sweep, waits for it, so the jobs stay running during the test.
std::filesystem::path silent_browser(const testing::TempDir& dir) {
  std::filesystem::path path = dir.path() / "silent-browser";
  std::ofstream(path) << "#!/bin/sh\nexec sleep 300\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::map<std::string, std::string> server_env(const testing::TempDir& dir, int port, const std::string& database) {
  auto server = testing::mysql_test_server().value();
  return {{"GLANTS_BASE_DIR", dir.path().string()},
          {"LOCALAPPDATA", dir.path().string()},
          {"GLANTS_NO_BROWSER", "1"},
          {"APP_PORT", std::to_string(port)},
          {"DATABASE_URL", ""},
          {"DB_HOST", server.host},
          {"DB_PORT", std::to_string(server.port)},
          {"DB_NAME", database},
          {"DB_USER", server.user},
          {"DB_PASS", server.password},
          {"GLANTS_SCHEDULER_MINUTES", "1"},
          {"JOB_WORKER_CONCURRENCY", "1"},
          // Nothing outside is reached; the jobs wait on the silent browser.
          {"GLANTS_PA_BASE_URL", "http://127.0.0.1:9"},
          {"GLANTS_NOMINATIM_URL", "http://127.0.0.1:9"},
          {"GLANTS_OVERPASS_URLS", "http://127.0.0.1:9"},
          {"GLANTS_MAPS_ORIGIN", "http://127.0.0.1:9"},
          {"GOOGLE_MAPS_BROWSER_PATH", silent_browser(dir).string()}};
}

TEST(CompanyScheduler, TwoServersOnOneDatabaseStartEachCityOnce) {
  testing::TestDatabase database(testing::DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  std::string name = database.url().substr(database.url().rfind('/') + 1);
  name = name.substr(0, name.find('?'));
  long long manual_id = 0;
  {
    storage::UnitOfWork uow(database.engine());
    // The category defaults exist already, as on a database some server has used:
    // two first start-ups at the same moment would both insert them.
    services::taxonomy::TaxonomyService(uow).ensure_defaults();
    testing::store_company_search(uow, {.cities = {"Rio Cuarto", "Villa Maria", "Alta Gracia"}, .frecuencia = "daily"});
    manual_id = testing::store_company_search(uow, {.nombre = "Manual", .cities = {"Cosquin", "La Falda", "Oliva"}})->id;
  }
  testing::TempDir first_dir, second_dir;
  int first_port = testing::free_port();
  int second_port = testing::free_port();
  while (second_port == first_port) second_port = testing::free_port();
  ChildProcess first({GLANTS_BINARY}, server_env(first_dir, first_port, name), first_dir.path(),
                     first_dir.path() / "out.log");
  ChildProcess second({GLANTS_BINARY}, server_env(second_dir, second_port, name), second_dir.path(),
                      second_dir.path() / "out.log");
  ASSERT_TRUE(testing::wait_for_status(first_port, "/empresa/login", 200, 40))
      << testing::read_file(first_dir.path() / "out.log");
  ASSERT_TRUE(testing::wait_for_status(second_port, "/empresa/login", 200, 40))
      << testing::read_file(second_dir.path() / "out.log");

  httplib::Client client("127.0.0.1", first_port);
  auto page = client.Get("/scheduled");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Programador automático activo: revisa cada 1 minutos"), std::string::npos);

  // Starts of the manual search on both servers at once (each server serialises
  // its own requests; only the database lock orders the two processes).
  {
    std::atomic<int> ready{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
      senders.emplace_back([&, i] {
        httplib::Client sender("127.0.0.1", i % 2 ? first_port : second_port);
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        sender.Post("/scheduled/" + std::to_string(manual_id) + "/run", "city_limit=0",
                    "application/x-www-form-urlencoded");
      });
    }
    for (auto& sender : senders) sender.join();
  }
  {
    storage::UnitOfWork uow(database.engine());
    auto rows = uow.query("SELECT source_city, COUNT(*) FROM glants_jobs WHERE company_search_id = ? GROUP BY source_city",
                          {manual_id});
    std::map<std::string, long long> per_city;
    for (const auto& row : rows)
      per_city[storage::as_text(row[0]).value_or("")] = storage::as_integer(row[1]).value_or(0);
    std::string jobs;
    for (const auto& row : uow.query("SELECT id, source_city, status, error_message, created_at FROM glants_jobs")) {
      for (const auto& value : row) jobs += storage::as_text(value).value_or("-") + " | ";
      jobs += "\n";
    }
    EXPECT_EQ(per_city, (std::map<std::string, long long>{{"Cosquin", 1}, {"La Falda", 1}, {"Oliva", 1}})) << jobs;
  }

  // Both schedulers check a minute after their server started, at nearly the same moment.
  auto counts = [&] {
    storage::UnitOfWork uow(database.engine());
    std::map<std::string, long long> per_city;
    for (const auto& row : uow.query("SELECT source_city, COUNT(*) FROM glants_jobs WHERE company_search_id <> ? "
                                     "GROUP BY source_city",
                                     {manual_id})) {
      per_city[storage::as_text(row[0]).value_or("")] = storage::as_integer(row[1]).value_or(0);
    }
    return per_city;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (counts().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the slower server's check has run too
  std::map<std::string, long long> expected = {{"Alta Gracia", 1}, {"Rio Cuarto", 1}, {"Villa Maria", 1}};
  EXPECT_EQ(counts(), expected);
  std::string log_one = testing::read_file(first_dir.path() / "KorvandeloGlants" / "logs" / "app.log");
  std::string log_two = testing::read_file(second_dir.path() / "KorvandeloGlants" / "logs" / "app.log");
  EXPECT_NE((log_one + log_two).find("Busquedas programadas: 1 para correr"), std::string::npos);
}

}  // namespace
}  // namespace glants
