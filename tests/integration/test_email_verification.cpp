// The mail-domain checks through the real program: a job over the fake
// directory, whose listings carry e-mails of domains that the fake DNS answers
// with MX records, only an address, nothing, NXDOMAIN or silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/storage/database.h"
#include "app/models/models.h"
#include "tests/fakes/fake_directory.h"
#include "tests/fakes/fake_dns.h"
#include "tests/fakes/fake_osm.h"
#include "tests/support/app_under_test.h"
#include "tests/support/test_env.h"

namespace glants {
namespace {

struct Listing {
  const char* name;
  const char* email;
  const char* expected_status;
};

// Two addresses share a domain; the free-mail one needs no look-up.
const Listing kListings[] = {
    {"Ferreteria Norte", "ventas@ferreteria-norte.com.ar", "valido"},
    {"Ferreteria Norte Sucursal", "compras@FERRETERIA-NORTE.com.ar", "valido"},
    {"Ferreteria Solo Web", "info@solo-web.com.ar", "valido"},
    {"Ferreteria Sin Correo", "info@sin-correo.com.ar", "sin_mx"},
    {"Ferreteria Cerrada", "info@cerrada.com.ar", "dominio_inexistente"},
    {"Ferreteria Muda", "info@muda.com.ar", "sin_verificar"},
    {"Ferreteria Gratis", "ferreteria.gratis@gmail.com", "valido"},
};

std::string listings_page() {
  nlohmann::json results = nlohmann::json::array();
  int number = 1;
  for (const Listing& listing : kListings) {
    results.push_back({{"name", listing.name},
                       {"infoUrl", "/empresas/listado/" + std::to_string(number)},
                       {"mainAddress", {{"streetName", "Córdoba"}, {"streetNumber", std::to_string(1000 + number)},
                                        {"localityToShow", "Rosario - Santa Fe"}}},
                       {"mainPhone", {{"number", "0341 455-" + std::to_string(1000 + number)}}},
                       {"emails", {listing.email}},
                       {"productType", "Ferreteria"}});
    ++number;
  }
  nlohmann::json data = {{"props", {{"pageProps", {{"results", results}}}}}};
  return "<html><body><script id=\"__NEXT_DATA__\" type=\"application/json\">" + data.dump() +
         "</script></body></html>";
}

class EmailVerification : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeDirectoryAnswer page;
    page.body = listings_page();
    directory_.serve("/b/ferreteria/rosario", page);
    dns_.set("ferreteria-norte.com.ar", {{"mx1.ferreteria-norte.com.ar"}, {}, {}, false});
    dns_.set("solo-web.com.ar", {{}, {"192.0.2.20"}, {}, false});
    dns_.set("sin-correo.com.ar", {});
    dns_.set("muda.com.ar", {{}, {}, {}, true});
    osm_.nominatim.set_answer_for("Rosario, Argentina", testing::read_fixture("osm/nominatim_villa_maria.json"));
  }

  std::map<std::string, std::string> environment() const {
    return {{"GLANTS_PA_BASE_URL", directory_.base_url()},
            {"GLANTS_NOMINATIM_URL", osm_.nominatim.url()},
            {"GLANTS_OVERPASS_URLS", osm_.primary.url() + "," + osm_.mirror.url()},
            {"GLANTS_DNS_SERVERS", dns_.server()}};
  }

  using Statuses = std::map<std::string, std::string>;

  // The e-mail statuses of the job's leads by name, once `settled` holds for
  // them (the program applies the last answers a moment after the job ends),
  // or as they are after 10 s.
  Statuses statuses_of(long long job_id, const std::function<bool(Statuses&)>& settled) {
    std::map<std::string, std::string> statuses;
    auto engine = storage::Engine::create("sqlite:///" + (dir_.path() / "data" / "glants.db").string());
    for (int attempt = 0; attempt < 100 && !std::filesystem::exists(dir_.path() / "data" / "glants.db"); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      statuses.clear();
      storage::UnitOfWork uow(engine);
      for (const auto& lead : uow.select<models::Lead>("WHERE job_id = ?", {job_id})) {
        statuses[lead->name] = lead->email_status.value_or("<ninguno>");
      }
      bool all_stored = std::all_of(std::begin(kListings), std::end(kListings),
                                    [&](const Listing& listing) { return statuses.count(listing.name) > 0; });
      if (all_stored && settled(statuses)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return statuses;
  }

  long long run_job(testing::AppUnderTest& app) {
    auto job_id = app.create_job({{"name", "Ferreterias"},
                                  {"city", "Rosario"},
                                  {"keywords_raw", "ferreteria"},
                                  {"max_results_per_keyword", "20"}});
    EXPECT_TRUE(job_id) << app.app_log();
    if (!job_id) return 0;
    auto job = app.wait_for_job(*job_id, testing::AppUnderTest::finished, 60);
    EXPECT_EQ(job["status"], "completed") << job.dump(2);
    return *job_id;
  }

  testing::TempDir dir_;
  testing::FakeDirectory directory_;
  testing::FakeOsm osm_;
  testing::FakeDns dns_;
};

TEST_F(EmailVerification, EachStoredAddressGetsTheVerdictOfItsDomainOneLookUpPerDomainPerJob) {
  testing::AppUnderTest app(dir_.path(), environment());
  ASSERT_TRUE(app.start()) << app.output();

  auto started = std::chrono::steady_clock::now();
  long long job_id = run_job(app);
  ASSERT_NE(job_id, 0);
  // The silent domain does not hold the sweep for its time limit (4 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));

  // Each domain's verdict is written when its own answer comes: wait for them all.
  Statuses statuses = statuses_of(job_id, [](Statuses& found) {
    return std::all_of(std::begin(kListings), std::end(kListings),
                       [&](const Listing& listing) { return found[listing.name] == listing.expected_status; });
  });
  for (const Listing& listing : kListings) EXPECT_EQ(statuses[listing.name], listing.expected_status) << listing.name;
  // The phones are judged as the directory wrote them, and stored as before.
  {
    auto engine = storage::Engine::create("sqlite:///" + (dir_.path() / "data" / "glants.db").string());
    storage::UnitOfWork uow(engine);
    auto leads = uow.select<models::Lead>("WHERE job_id = ? AND name = ?", {job_id, std::string("Ferreteria Norte")});
    ASSERT_EQ(leads.size(), 1u);
    EXPECT_EQ(leads[0]->phone, "543414551001");
    EXPECT_EQ(leads[0]->phone_type, "fijo");
    EXPECT_EQ(leads[0]->phone_valid, 1);
  }
  // One look-up per domain: two addresses of one domain ask once; free mail asks nothing.
  EXPECT_EQ(dns_.questions("ferreteria-norte.com.ar", "MX"), 1);
  EXPECT_EQ(dns_.questions("ferreteria-norte.com.ar", "A"), 0);
  EXPECT_EQ(dns_.questions("solo-web.com.ar", "A"), 1);
  EXPECT_EQ(dns_.questions("sin-correo.com.ar", "AAAA"), 1);
  EXPECT_EQ(dns_.questions("cerrada.com.ar"), 1);
  EXPECT_EQ(dns_.questions("gmail.com"), 0);
  EXPECT_GE(dns_.questions("muda.com.ar", "MX"), 1);

  // A second job touches the same businesses: its own look-ups, once per domain,
  // and a domain that changed its records changes its leads' verdicts.
  dns_.set("sin-correo.com.ar", {{"mx.sin-correo.com.ar"}, {}, {}, false});
  long long second = run_job(app);
  ASSERT_NE(second, 0);
  Statuses again = statuses_of(second, [](Statuses& found) { return found["Ferreteria Sin Correo"] == "valido"; });
  EXPECT_EQ(again["Ferreteria Sin Correo"], "valido");
  EXPECT_EQ(again["Ferreteria Cerrada"], "dominio_inexistente");
  EXPECT_EQ(dns_.questions("ferreteria-norte.com.ar", "MX"), 2);
  EXPECT_EQ(dns_.questions("cerrada.com.ar"), 2);
}

TEST_F(EmailVerification, SilentServersLeaveAddressesUncheckedAfterTheTimeLimit) {
  // A server that never answers anything: every look-up ends at its time limit.
  dns_.set_delay(std::chrono::hours(1));
  testing::AppUnderTest app(dir_.path(), environment());
  ASSERT_TRUE(app.start()) << app.output();
  auto started = std::chrono::steady_clock::now();
  long long job_id = run_job(app);
  ASSERT_NE(job_id, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
  Statuses statuses = statuses_of(job_id, [](Statuses&) { return true; });
  for (const Listing& listing : kListings) {
    bool free_mail = std::string(listing.email).find("@gmail.com") != std::string::npos;
    EXPECT_EQ(statuses[listing.name], free_mail ? "valido" : "sin_verificar") << listing.name;
  }
  EXPECT_GE(dns_.questions("muda.com.ar", "MX"), 1);
  EXPECT_EQ(dns_.questions("gmail.com"), 0);
}

}  // namespace
}  // namespace glants
