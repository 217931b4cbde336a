// A real sweep stores the contacts that the businesses' own sites give, the
// sites served under their real host names through a forward proxy: an
// international host name, an address hidden by a hosting proxy's e-mail
// protection, an address written with character references, a WhatsApp link.
#include <gtest/gtest.h>

#include "app/services/jobs/service.h"
#include "tests/fakes/fake_websites.h"
#include "tests/support/job_fixtures.h"
#include "app/services/jobs/sweep_runner.h"
#include "tests/support/stub_lead_sources.h"
#include "tests/support/test_db.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;

class ContactsJobTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    database_ = std::make_unique<testing::TestDatabase>(GetParam());
    GLANTS_REQUIRE_DATABASE(*database_);
    database_->create_schema();
    uow_ = std::make_unique<storage::UnitOfWork>(database_->engine());
    service_ = std::make_unique<SearchJobService>(*uow_, clock_);
    service_->set_lead_sources_factory(sources_.factory());
  }

  // A queued job of one keyword that reads the businesses' websites.
  long long store_job() { return testing::store_sweep_job(*uow_, {"pizzeria"}, "Rosario", 20, "Contactos", true); }

  std::vector<models::Lead> leads(long long job_id) {
    storage::UnitOfWork fresh(database_->engine());
    std::vector<models::Lead> out;
    for (auto& lead : fresh.select<models::Lead>("WHERE job_id = ? ORDER BY name", {job_id})) out.push_back(*lead);
    return out;
  }

  std::unique_ptr<testing::TestDatabase> database_;
  std::unique_ptr<storage::UnitOfWork> uow_;
  util::FakeClock clock_;
  testing::StubSourcesState sources_;
  std::unique_ptr<SearchJobService> service_;
  testing::FakeWebsites sites_;
  testing::ForwardProxy proxy_{sites_};
};

TEST_P(ContactsJobTest, SweepStoresWhatABrowserReadsOnTheSites) {
  sites_.add_html("xn--pizzeranona-tcb.com.ar", "/", R"(<a href="/contacto">Contacto</a>)");
  sites_.add_html("xn--pizzeranona-tcb.com.ar", "/contacto",
                  "<p>Pedidos: pedidos&#64;pizzerianona&#46;com&#46;ar</p>"
                  R"(<a href="https://wa.me/5493415550101?text=Hola">WhatsApp</a>)");
  sites_.add_html("entidades.com.ar", "/",
                  R"(<a href="/cdn-cgi/l/email-protection#)" + testing::protect_email("ventas@entidades.com.ar", 0x3c) +
                      R"(">[email&#160;protected]</a>)");

  auto nona = testing::directory_business("Pizzeria La Nona", "0341 421-5555");
  nona.website = "http://pizzer\xC3\xAD" "anona.com.ar/";
  auto entidades = testing::directory_business("Entidades SA");
  entidades.website = "http://entidades.com.ar/";
  sources_.directory["pizzeria"] = {nona, entidades};

  long long id = store_job();
  services::jobs::SweepRunner(service_->context())._run_job(id);

  std::vector<models::Lead> stored = leads(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "Entidades SA");
  EXPECT_EQ(stored[0].email, "ventas@entidades.com.ar");
  EXPECT_FALSE(stored[0].whatsapp);
  EXPECT_EQ(stored[1].email, "pedidos@pizzerianona.com.ar");
  EXPECT_EQ(stored[1].whatsapp, "5493415550101");
  // The website is kept and shown as the business wrote it.
  EXPECT_EQ(stored[1].website, "http://pizzer\xC3\xAD" "anona.com.ar/");
  EXPECT_EQ(stored[1].website_domain, "pizzer\xC3\xAD" "anona.com.ar");
}

// A source whose website is a chat link gives the number without any page.
TEST_P(ContactsJobTest, ChatLinkOfTheSourceGivesTheNumber) {
  auto chat = testing::directory_business("Heladeria Chat");
  chat.website = "https://api.whatsapp.com/send?phone=5493415551111";
  sources_.directory["pizzeria"] = {chat};
  long long id = store_job();
  services::jobs::SweepRunner(service_->context())._run_job(id);
  std::vector<models::Lead> stored = leads(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].whatsapp, "5493415551111");
}

INSTANTIATE_TEST_SUITE_P(Databases, ContactsJobTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
