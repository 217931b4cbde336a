// The running program against over-long and broken values from outside, on
// both databases: a directory page whose listings carry names and addresses
// longer than their columns (one of 200 009 characters) and a lone surrogate
// escape, an alias longer than its column typed into the taxonomy form, and a
// database that refuses a row, whose failure the job page must tell in a
// short sentence while the statement goes to the process log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/storage/unit_of_work.h"
#include "app/storage/value.h"
#include "app/util/text.h"
#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/app_under_test.h"
#include "tests/support/test_db.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

using testing::AppUnderTest;
using testing::DbKind;

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

size_t char_count(const std::string& value) { return util::text::code_points(value).size(); }

// One listing of the application state, its name written as raw JSON string content.
std::string listing(const std::string& raw_name, const std::string& phone) {
  return R"({"name":")" + raw_name + R"(","mainPhone":{"number":")" + phone +
         R"("},"mainAddress":{"streetName":"Córdoba","streetNumber":"1000","localityToShow":"Rosario - Santa Fe"}})";
}

const std::string kLongName = "Panadería " + repeated("ñ", 399);  // 409 characters, two bytes each after the start
const std::string kHugeName = "Panadería " + repeated("a", 199999);
const std::string kLongStreet = "Calle " + repeated("é", 287);  // 293 characters

// The page: four listings in the application state (one with a lone \ud800)
// and one JSON-LD business whose street is longer than the address column.
std::string hostile_page() {
  std::string results = listing(kLongName, "0341 555-0001") + "," + listing(kHugeName, "0341 555-0002") + "," +
                        listing("Panadería Ñandú \\ud800 Centro", "0341 555-0003") + "," +
                        listing("Panadería Común", "0341 555-0004");
  nlohmann::json business = {{"@type", "LocalBusiness"},
                             {"name", "Panadería del Esquema"},
                             {"telephone", "0341 555-0005"},
                             {"address",
                              {{"streetAddress", kLongStreet},
                               {"addressLocality", "Rosario"},
                               {"addressRegion", "Santa Fe"},
                               {"addressCountry", "Argentina"}}}};
  return "<html><head><script id=\"__NEXT_DATA__\" type=\"application/json\">{\"props\":{\"pageProps\":{\"results\":[" +
         results + "]}}}</script><script type=\"application/ld+json\">" + business.dump() +
         "</script></head><body></body></html>";
}

class HostileValuesTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    database_ = std::make_unique<testing::TestDatabase>(GetParam());
    GLANTS_REQUIRE_DATABASE(*database_);
    for (auto* server : {&osm_.nominatim, &osm_.primary, &osm_.mirror}) server->set_mode(testing::FakeOsmMode::empty);
    std::map<std::string, std::string> environment = database_->program_environment();
    environment["GLANTS_PA_BASE_URL"] = directory_.base_url();
    environment["GLANTS_NOMINATIM_URL"] = osm_.nominatim.url();
    environment["GLANTS_OVERPASS_URLS"] = osm_.primary.url() + "," + osm_.mirror.url();
    app_ = std::make_unique<AppUnderTest>(dir_.path() / "app", environment);
    ASSERT_TRUE(app_->start()) << app_->output();
  }

  nlohmann::json run_job(const std::string& keyword) {
    auto job_id = app_->create_job({{"name", "Valores hostiles"}, {"city", "Rosario"}, {"keywords_raw", keyword},
                                    {"max_results_per_keyword", "20"}, {"radius_meters", "10000"},
                                    {"zone_mode", "city"}});
    EXPECT_TRUE(job_id) << app_->app_log();
    if (!job_id) return {};
    return app_->wait_for_job(*job_id, AppUnderTest::finished, 90);
  }

  // name -> address of the job's leads.
  std::map<std::string, std::string> stored_leads(long long job_id) {
    storage::UnitOfWork uow(database_->engine());
    std::map<std::string, std::string> leads;
    for (const auto& row : uow.query("SELECT name, address FROM glants WHERE job_id = ?", {job_id})) {
      leads[storage::as_text(row[0]).value_or("")] = storage::as_text(row[1]).value_or("");
    }
    return leads;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::TestDatabase> database_;
  testing::FakeDirectory directory_;
  testing::FakeOsm osm_;
  std::unique_ptr<AppUnderTest> app_;
};

TEST_P(HostileValuesTest, OverLongAndBrokenValuesAreCutToTheirColumnsAndTheSweepGoesOn) {
  testing::FakeDirectoryAnswer answer;
  answer.body = hostile_page();
  directory_.serve("/b/panaderia/rosario", answer);
  nlohmann::json job = run_job("panaderia");
  ASSERT_EQ(job["status"], "completed") << job.dump(2) << app_->app_log();

  auto leads = stored_leads(job["id"].get<long long>());
  EXPECT_EQ(leads.size(), 5u) << nlohmann::json(leads).dump(2).substr(0, 2000);
  // Cut at 255 characters of the name column, at a character boundary, alike on both databases.
  const std::string long_cut(util::text::utf8_prefix_chars(kLongName, 255));
  ASSERT_TRUE(leads.count(long_cut)) << "the 409-character name, cut";
  EXPECT_EQ(char_count(long_cut), 255u);
  EXPECT_EQ(util::text::sanitize_utf8(long_cut), long_cut);
  EXPECT_TRUE(leads.count(std::string(util::text::utf8_prefix_chars(kHugeName, 255))))
      << "the 200 009-character name, cut";
  // The lone surrogate reads as U+FFFD and its page's other listings are kept.
  EXPECT_TRUE(leads.count("Panadería Ñandú \xEF\xBF\xBD Centro"));
  EXPECT_TRUE(leads.count("Panadería Común"));
  ASSERT_TRUE(leads.count("Panadería del Esquema"));
  const std::string& address = leads["Panadería del Esquema"];
  EXPECT_EQ(char_count(address), 255u);
  EXPECT_EQ(address.rfind(kLongStreet.substr(0, 20), 0), 0u) << address;
}

TEST_P(HostileValuesTest, AnAliasLongerThanItsColumnIsRefusedInSpanish) {
  auto answer = app_->post_form("/taxonomy", {{"alias", repeated("a", 300)}, {"category_group", "grupo de prueba"}});
  EXPECT_EQ(answer.status, 422) << answer.body.substr(0, 500);
  EXPECT_NE(answer.body.find("Alias admite hasta 180 caracteres"), std::string::npos);
  storage::UnitOfWork uow(database_->engine());
  EXPECT_TRUE(uow.query("SELECT id FROM category_aliases WHERE category_group = ?", {"grupo de prueba"}).empty());
  // A group longer than its column is refused the same way; an alias that fits is stored.
  answer = app_->post_form("/taxonomy", {{"alias", "alfajores"}, {"category_group", repeated("g", 141)}});
  EXPECT_EQ(answer.status, 422);
  EXPECT_NE(answer.body.find("Grupo admite hasta 140 caracteres"), std::string::npos);
  EXPECT_EQ(app_->post_form("/taxonomy", {{"alias", repeated("a", 180)}, {"category_group", "grupo de prueba"}}).status,
            303);
}

// A column narrower than the system's own definition (a CRM that altered the
// table) makes MariaDB refuse the lead: the job fails with a short sentence,
// and the refused statement is in the process log only.
TEST_P(HostileValuesTest, ARefusedRowFailsTheJobWithAShortSpanishMessage) {
  if (GetParam() != DbKind::mysql) GTEST_SKIP() << "SQLite does not enforce column lengths";
  {
    storage::UnitOfWork uow(database_->engine());
    uow.execute("ALTER TABLE glants MODIFY name VARCHAR(12) NOT NULL");
  }
  testing::FakeDirectoryAnswer answer;
  answer.body = testing::FakeDirectory::results_page({{"Panadería Larga del Centro", "0341 555-0100"}});
  directory_.serve("/b/panaderia/rosario", answer);
  nlohmann::json job = run_job("panaderia");
  ASSERT_EQ(job["status"], "failed") << job.dump(2);
  const std::string message = job["error_message"].get<std::string>();
  EXPECT_LT(message.size(), 200u) << message;
  EXPECT_EQ(message.find("INSERT"), std::string::npos) << message;
  EXPECT_NE(message.find("base de datos"), std::string::npos) << message;
  auto page = app_->get("/jobs/" + std::to_string(job["id"].get<long long>()));
  EXPECT_EQ(page.body.find("INSERT INTO"), std::string::npos);
  EXPECT_NE(app_->app_log().find("Data too long"), std::string::npos) << app_->app_log();
}

INSTANTIATE_TEST_SUITE_P(Databases, HostileValuesTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants
