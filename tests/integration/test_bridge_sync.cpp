// The upload of finished bridge jobs: the sweep runs with stub sources on real
// databases and the fake CRM bridge receives the job and its leads over HTTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/services/jobs/service.h"
#include "app/services/remote_bridge.h"
#include "app/util/crypto.h"
#include "app/util/json_text.h"
#include "tests/support/service_fixture.h"
#include "tests/fakes/fake_bridge.h"
#include "tests/support/process_engine.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/stub_lead_sources.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/sweep_runner.h"

namespace glants::services::jobs {
namespace {

using nlohmann::ordered_json;
using testing::DbKind;
using testing::FakeBridgeMode;

// The upload test expects this text unchanged in the request and then searches the stored row for
// it, so it has to differ from any other text a job stores.
constexpr const char* kToken = "tok-puente-7f2c";
// The key the service seals bridge tokens with.
constexpr const char* kSessionKey = "clave-de-sesion-de-prueba";

// Names and order of the job fields in the upload. The comparison is between whole vectors, so a
// field that is added, dropped or moved fails the test.
const std::vector<std::string> kJobKeys = {
    "id", "client_job_key", "name", "zone_mode", "city", "latitude", "longitude", "radius_meters", "keywords_json",
    "search_emails", "search_socials", "max_results_per_keyword", "status", "progress_percent", "progress_message",
    "company_search_id", "company_id", "source_scope", "source_city", "source_meta_json", "processed_keywords",
    "total_keywords", "total_raw", "total_processed", "total_duplicates", "total_review_pending", "scan_events_json",
    "resume_state_json", "error_message"};

// The same exact list for each uploaded lead. The phone verdict that candidates carry (phone_type,
// phone_valid) is not in it, so sending those fields would break the comparison.
const std::vector<std::string> kLeadKeys = {
    "id", "review_status", "duplicate_group_key", "duplicate_confidence", "duplicate_reason", "duplicate_scope",
    "duplicate_reference_lead_id", "source_keyword", "keyword_group", "google_place_id", "name", "normalized_name",
    "category_text", "category_group", "primary_type", "phone", "normalized_phone", "website", "website_domain",
    "email", "facebook_url", "instagram_url", "linkedin_url", "address", "city", "province", "country",
    "postal_code", "latitude", "longitude", "rating", "review_count", "business_status", "maps_url",
    "opening_hours_json", "matched_keywords_json", "score", "notes"};

// Relies on ordered_json iterating in insertion order; the plain json type sorts its keys and
// would hide a change of order.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  return keys;
}

// Each test calls _run_job itself and looks at the bridge and the row as soon as it returns. That
// works only while the upload happens inside that call, after the sweep and before the return.
class BridgeSyncTest : public testing::ServiceTest {
 protected:
  // The CA file must be in the environment before any upload connects to the bridge over HTTPS, so
  // it is set before the service starts.
  void SetUp() override {
    ::setenv("GLANTS_CA_FILE", bridge_.ca_file().c_str(), 1);
    // Company 12 is also the company_id that store_company_job writes, so the account and the jobs
    // belong together.
    bridge_.add_account("admin@acme.com.ar", "clave", {{"empresa_id", "12"}}, kToken);
    ServiceOptions options;
    options.lead_sources = sources_.factory();
    // The service gets the key that entry() seals with. With another key it could not open the
    // token, and each upload would end in the decryption error.
    options.session_key = [] { return std::string(kSessionKey); };
    start_service(std::move(options));
    // A skip inside start_service only leaves that function, so SetUp has to ask for it and stop
    // before it uses the database engine.
    if (IsSkipped()) return;
    process_engine_ = std::make_unique<testing::ScopedProcessEngine>(database_->engine());
  }
  // The variable belongs to the whole process; left set, later tests would still be pointed at the
  // CA file of this test's bridge.
  void TearDown() override { ::unsetenv("GLANTS_CA_FILE"); }

  // A company job of search 4 for Rosario whose bridge entry is `bridge` (the
  // clear `token` given is sealed as the start route seals it).
  long long store_company_job(ordered_json bridge, std::optional<std::string> city = "Rosario, Santa Fe, Argentina") {
    // The helper stores a plain operator job; the lines below turn it into a company job. Passing
    // std::nullopt as the city gives a job whose sweep fails.
    long long id = testing::store_sweep_job(*uow_, {"bar"}, std::move(city));
    auto job = uow_->get<models::SearchJob>(id);
    job->company_id = "12";
    job->company_search_id = 4;
    job->source_scope = "company_search";
    job->source_city = "Rosario";
    ordered_json meta = {{"provincia", "Santa Fe"}, {"solo_nuevos", 0}, {"search_name", "Bares"}};
    // A null `bridge` leaves the key out altogether. Otherwise it is appended last, which is the
    // key order the tests expect in the metadata.
    if (!bridge.is_null()) meta["remote_bridge"] = std::move(bridge);
    job->source_meta_json = util::to_storage_json(meta);
    // stored() reads through a different unit of work, so the changes have to be committed to be
    // visible there.
    uow_->commit();
    return id;
  }
  // The default key is fixed so that tests can look for the same text in the uploaded job.
  ordered_json entry(const std::string& url, const std::string& key = "5b0c7e7e-2f6d-4b8e-9a51-0d6c1f0a2b3c") {
    return {{"url", url},
            {"token", services::remote_bridge::seal_bridge_token(kToken, kSessionKey)},
            {"client_job_key", key}};
  }
  // Reads through a new unit of work to see what the database holds, not the object `uow_` may
  // still have in memory. The row is returned as a copy because `fresh` ends with the call.
  models::SearchJob stored(long long job_id) {
    storage::UnitOfWork fresh(database_->engine());
    return *fresh.get<models::SearchJob>(job_id);
  }
  static ordered_json events(const models::SearchJob& job) { return ordered_json::parse(job.scan_events_json); }
  // Needs a job with at least one event: back() on an empty array is undefined.
  static ordered_json last_event(const models::SearchJob& job) { return events(job).back(); }
  // Counts attempts, not successes: a request the bridge refuses or answers with a 500 counts too,
  // which is how a retry would show up.
  int sync_requests() {
    int count = 0;
    for (const auto& request : bridge_.requests()) count += request.action() == "sync_job";
    return count;
  }

  testing::FakeBridge bridge_;
  // Being a member of this class, it is destroyed before the inherited `database_` whose engine it
  // was given.
  std::unique_ptr<testing::ScopedProcessEngine> process_engine_;
  testing::StubSourcesState sources_;
};

// Compares three things after one sweep: the job as sent, its leads as sent, and the row that
// stays behind. The job is captured before the upload's own event is added, so the payload ends
// with "fin" while the row ends with "sync_seguro".
TEST_P(BridgeSyncTest, CompletedJobIsUploadedWithItsLeadsWhileTheRowKeepsTheTokenSealed) {
  // A lead of an operator job in another city: in the bank, not part of the upload.
  long long other = testing::store_sweep_job(*uow_, {"bar"}, "Cordoba");
  sources_.directory["bar"] = {testing::directory_business("Bar de Cordoba", "0351 555-0000")};
  // Both jobs search the keyword "bar" and the stubs answer by keyword, so this job has to run
  // before the next line replaces its business.
  part<services::jobs::SweepRunner>()._run_job(other);
  sources_.directory["bar"] = {testing::directory_business("Bar Guia", "0341 555-1002")};
  sources_.maps["bar"] = {testing::maps_business("Bar Maps", "0341 555-1001")};

  long long id = store_company_job(entry(bridge_.url()));
  part<services::jobs::SweepRunner>()._run_job(id);

  auto synced = bridge_.synced();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["token"], kToken);
  const ordered_json& job = synced[0]["job"];
  EXPECT_EQ(keys_of(job), kJobKeys);
  EXPECT_EQ(job["id"], id);
  EXPECT_EQ(job["client_job_key"], "5b0c7e7e-2f6d-4b8e-9a51-0d6c1f0a2b3c");
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["progress_percent"], 100);
  // A value the job lacks is sent as null and its key stays. Fields stored as JSON text, such as
  // the keywords below, arrive as real arrays and objects, not as quoted strings.
  EXPECT_EQ(job["latitude"], nullptr);
  EXPECT_EQ(job["keywords_json"], ordered_json::array({"bar"}));
  EXPECT_EQ(job["company_search_id"], 4);
  EXPECT_EQ(job["company_id"], "12");
  EXPECT_EQ(job["error_message"], "");
  EXPECT_EQ(keys_of(job["source_meta_json"]),
            (std::vector<std::string>{"provincia", "solo_nuevos", "search_name", "remote_bridge"}));
  // The whole entry is compared, so the token may not appear here even in sealed form; it travels
  // only in the request's top-level `token`.
  EXPECT_EQ(job["source_meta_json"]["remote_bridge"],
            (ordered_json{{"url", bridge_.url()}, {"client_job_key", "5b0c7e7e-2f6d-4b8e-9a51-0d6c1f0a2b3c"}}));
  EXPECT_EQ(job["scan_events_json"].back()["type"], "fin");  // the upload's own event comes after
  EXPECT_TRUE(job["resume_state_json"].is_object());

  const ordered_json& leads = synced[0]["leads"];
  ASSERT_EQ(leads.size(), 2u);
  for (const auto& lead : leads) {
    EXPECT_EQ(keys_of(lead), kLeadKeys);
    // These types must hold for both leads, whichever source found them, so null or JSON text in
    // place of the array or object would fail.
    EXPECT_TRUE(lead["matched_keywords_json"].is_array());
    EXPECT_TRUE(lead["opening_hours_json"].is_object());
    EXPECT_TRUE(lead["score"].is_number_integer());
  }
  // A set, because which of the two sources is stored first is not part of the rule; the order of
  // the leads is checked by id below.
  std::set<std::string> names = {leads[0]["name"], leads[1]["name"]};
  EXPECT_EQ(names, (std::set<std::string>{"Bar Maps", "Bar Guia"}));
  EXPECT_GT(leads[0]["id"].get<long long>(), leads[1]["id"].get<long long>());  // newest first

  models::SearchJob row = stored(id);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(last_event(row)["type"], "sync_seguro");
  EXPECT_EQ(last_event(row)["message"], "Sincronizado con Korvandelo: job remoto #501");
  ordered_json meta = ordered_json::parse(*row.source_meta_json);
  std::string kept = meta["remote_bridge"]["token"];
  EXPECT_TRUE(util::crypto::looks_sealed(kept));
  EXPECT_EQ(services::remote_bridge::unseal_bridge_token(kept, kSessionKey), kToken);
  // Searching the raw text finds the clear token under any key, not just inside the entry. The
  // events are searched too, since the upload adds its own message there.
  EXPECT_EQ(row.source_meta_json->find(kToken), std::string::npos);
  EXPECT_EQ(row.scan_events_json.find(kToken), std::string::npos);
}

// A failed sweep is a finished job as well, so it is uploaded like a completed one, and the
// successful upload leaves its status at "failed".
TEST_P(BridgeSyncTest, FailedJobIsUploadedWithItsError) {
  long long id = store_company_job(entry(bridge_.url()), std::nullopt);  // no city: the sweep fails
  part<services::jobs::SweepRunner>()._run_job(id);
  auto synced = bridge_.synced();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["job"]["status"], "failed");
  EXPECT_EQ(synced[0]["job"]["error_message"], "Sin APIs pagas, el barrido necesita una ciudad");
  // A missing city is sent as an empty string, unlike the missing latitude, which is sent as null.
  EXPECT_EQ(synced[0]["job"]["city"], "");
  EXPECT_EQ(synced[0]["leads"], ordered_json::array());
  models::SearchJob row = stored(id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(last_event(row)["message"], "Sincronizado con Korvandelo: job remoto #501");
}

TEST_P(BridgeSyncTest, FailedUploadIsNotedOnceAndTheJobKeepsItsStatus) {
  // `bridge_entry` and `arrange` are callables so that each runs at its case's turn, after the
  // bridge is back in normal mode. `requests` is 0 where the upload has to stop before it contacts
  // the bridge.
  struct Case {
    std::string name;
    std::function<ordered_json()> bridge_entry;
    std::function<void(testing::FakeBridge&)> arrange;
    std::string expected;  // the event's message, or its beginning with `is_prefix`
    bool is_prefix;
    int requests;
  };
  const std::string base = "No se pudo sincronizar con Korvandelo: ";
  const std::vector<Case> cases = {
      {"http endpoint",
       [this] {
         std::string url = bridge_.url();
         return entry("http://" + url.substr(std::string("https://").size()));
       },
       [](testing::FakeBridge&) {}, base + "Puente seguro no configurado.", false, 0},
      {"refused with a message", [this] { return entry(bridge_.url()); },
       [](testing::FakeBridge& b) { b.set_mode(FakeBridgeMode::refuse_with_message); },
       base + "Operacion rechazada por el CRM", false, 1},
      {"refused without a message", [this] { return entry(bridge_.url()); },
       [](testing::FakeBridge& b) { b.set_mode(FakeBridgeMode::refuse_without_message); },
       base + "El puente seguro rechazo la operacion.", false, 1},
      {"status 500", [this] { return entry(bridge_.url()); },
       [](testing::FakeBridge& b) { b.set_mode(FakeBridgeMode::status_500); },
       base + "No se pudo conectar con Korvandelo: respuesta HTTP 500", false, 1},
      {"sealed token altered",
       [this] {
         ordered_json e = entry(bridge_.url());
         std::string sealed = e["token"];
         // Whatever stands here becomes a different character: 'A' turns into 'B', anything else
         // into 'A'. Writing a fixed 'A' would leave the token intact whenever it already had one
         // there.
         sealed[10] = sealed[10] == 'A' ? 'B' : 'A';
         e["token"] = sealed;
         return e;
       },
       [](testing::FakeBridge&) {}, base + "El token del puente seguro no se pudo descifrar", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One bridge serves all cases, so the mode and the request list of the previous case must be
    // cleared before `arrange` sets this one up.
    bridge_.set_mode(FakeBridgeMode::normal);
    bridge_.clear_requests();
    c.arrange(bridge_);
    sources_.directory["bar"] = {testing::directory_business("Bar Guia " + c.name, "0341 555-1002")};
    long long id = store_company_job(c.bridge_entry());
    part<services::jobs::SweepRunner>()._run_job(id);

    models::SearchJob row = stored(id);
    // The sweep itself succeeded, so an upload that fails adds an event but does not turn the job
    // into a failed one.
    EXPECT_EQ(row.status, "completed");
    ordered_json event = last_event(row);
    EXPECT_EQ(event["type"], "sync_seguro_error");
    std::string message = event["message"];
    if (c.is_prefix) {
      // rfind from position 0 can match only at the start, which makes this a "begins with" test;
      // the rest of the message is left open.
      EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.expected);
    }
    EXPECT_EQ(sync_requests(), c.requests);  // never retried
  }
}

// Unlike a failed upload, an incomplete entry leaves no trace: no request and no event. A url of
// blanks counts as missing, and so does an empty client_job_key.
TEST_P(BridgeSyncTest, JobsWithoutACompleteBridgeEntryAreNeverUploaded) {
  const std::vector<std::optional<std::string>> metas = {
      std::nullopt,
      "{}",
      R"(["remote_bridge"])",
      R"({"remote_bridge": "texto"})",
      R"({"remote_bridge": {"url": "URL", "client_job_key": "k"}})",
      R"({"remote_bridge": {"url": "  ", "token": "TOKEN", "client_job_key": "k"}})",
      R"({"remote_bridge": {"url": "URL", "token": "TOKEN", "client_job_key": ""}})",
  };
  for (const auto& meta : metas) {
    SCOPED_TRACE(meta.value_or("(absent)"));
    long long id = testing::store_sweep_job(*uow_, {"bar"}, "Rosario");
    auto job = uow_->get<models::SearchJob>(id);
    if (meta) {
      std::string text = *meta;
      // Puts the real address and a properly sealed token into the text, so only the intended gap
      // can stop the upload. The search is case-sensitive, so the key "url" is not touched, and a
      // text without the placeholder stays as it is.
      for (auto [from, to] : {std::pair<std::string, std::string>{"URL", bridge_.url()},
                              {"TOKEN", services::remote_bridge::seal_bridge_token(kToken, kSessionKey)}}) {
        if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
      }
      job->source_meta_json = text;
    }
    uow_->commit();
    part<services::jobs::SweepRunner>()._run_job(id);
    models::SearchJob row = stored(id);
    EXPECT_EQ(row.status, "completed");
    // This text also begins "sync_seguro_error", so one search rules out both the success and the
    // failure event.
    EXPECT_EQ(row.scan_events_json.find("sync_seguro"), std::string::npos);
  }
  EXPECT_EQ(bridge_.requests().size(), 0u);
}

// Cancelling does not count as finishing, and the bridge entry has to survive it: the later upload
// carries the client_job_key the job had from the start.
TEST_P(BridgeSyncTest, CanceledJobIsNotUploadedUntilItCompletesAfterAResume) {
  long long id = store_company_job(entry(bridge_.url()));
  // Asked to cancel once running: the sweep's first cancel check ends it.
  uow_->execute("UPDATE glants_jobs SET cancel_requested = 1 WHERE id = ?", {id});
  part<services::jobs::SweepRunner>()._run_job(id);
  EXPECT_EQ(stored(id).status, "canceled");
  EXPECT_EQ(bridge_.requests().size(), 0u);

  // resume_job only puts the job back in the queue, so the test runs it again. Completion then
  // shows that the earlier cancel request no longer applies.
  ASSERT_EQ(service_->resume_job(id)->status, "queued");
  part<services::jobs::SweepRunner>()._run_job(id);
  EXPECT_EQ(stored(id).status, "completed");
  auto synced = bridge_.synced();
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0]["job"]["client_job_key"], "5b0c7e7e-2f6d-4b8e-9a51-0d6c1f0a2b3c");
  EXPECT_EQ(last_event(stored(id))["type"], "sync_seguro");
}

// Attaching replaces the old entry and makes a new key each time. The job starts with another
// address and key, so an upload based on the old entry would not reach this bridge.
TEST_P(BridgeSyncTest, EveryStartGivesAFreshEntryThatTheUploadUses) {
  long long id = store_company_job(entry("https://viejo.example/api/glants_local_bridge.php", "clave-vieja"));
  auto job = uow_->get<models::SearchJob>(id);
  std::string first = service_->attach_remote_bridge_entry(*job, bridge_.url(), kToken);
  std::string second = service_->attach_remote_bridge_entry(*job, bridge_.url(), kToken);
  EXPECT_NE(first, second);
  // The length of the default key in entry(): 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(second.size(), 36u);

  // The test does not commit after attaching, so finding the entry through a separate unit of work
  // shows that the call stored it itself.
  ordered_json meta = ordered_json::parse(*stored(id).source_meta_json);
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"provincia", "solo_nuevos", "search_name", "remote_bridge"}));
  EXPECT_EQ(meta["remote_bridge"]["url"], bridge_.url());
  EXPECT_EQ(meta["remote_bridge"]["client_job_key"], second);
  EXPECT_EQ(services::remote_bridge::unseal_bridge_token(meta["remote_bridge"]["token"], kSessionKey), kToken);

  part<services::jobs::SweepRunner>()._run_job(id);
  auto synced = bridge_.synced();
  ASSERT_EQ(synced.size(), 1u);
  // The key returned by the last attach is the one the remote side sees; `first` is no longer
  // valid for this job.
  EXPECT_EQ(synced[0]["job"]["client_job_key"], second);

  // A job without metadata gets an object holding only the entry.
  long long bare = testing::store_sweep_job(*uow_, {"bar"}, "Rosario");
  auto bare_job = uow_->get<models::SearchJob>(bare);
  service_->attach_remote_bridge_entry(*bare_job, bridge_.url(), kToken);
  EXPECT_EQ(keys_of(ordered_json::parse(*stored(bare).source_meta_json)), (std::vector<std::string>{"remote_bridge"}));
}

// Runs every test above once per database and names each run after the database kind, not by its
// index.
INSTANTIATE_TEST_SUITE_P(Databases, BridgeSyncTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
