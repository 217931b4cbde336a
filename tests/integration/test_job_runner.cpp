// The sweep with stub sources on real databases: progress, source calls and
// their limits, source failures, empty sub-zones, cancellation at each check,
// resumed jobs, unexpected failures and the worker entry's error log, and the
// recovery of jobs left behind by a stopped process.
#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/services/jobs/service.h"
#include "app/services/normalization.h"
#include "app/util/json_text.h"
#include "app/queue/worker_queue.h"
#include "tests/support/service_fixture.h"
#include "tests/support/process_engine.h"
#include "tests/support/child_process.h"
#include "tests/support/stub_lead_sources.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/candidate_builder.h"
#include "app/services/jobs/job_store.h"
#include "app/services/jobs/lead_store.h"
#include "app/services/jobs/sweep_runner.h"

namespace glants::services::jobs {

// A failure deep inside a source, thrown from a named function (with external
// linkage, so a stack trace can name it) below the runner's own frames.
[[gnu::noinline]] void parse_the_source_answer_and_fail() {
  // The text is not valid JSON, so parse throws nlohmann::json::parse_error and the variable is
  // never set. TracesOfAnUnexpectedErrorStartAtItsThrowSite looks for this function's name in the
  // stored and the logged trace, so a rename has to be made there too.
  [[maybe_unused]] nlohmann::json parsed = nlohmann::json::parse("{no es json");
}

namespace {

using testing::DbKind;
using testing::directory_business;
using testing::maps_business;
using testing::osm_business;

// Tests store a job, fill the stub sources, run the sweep and then compare the stored row, its
// event feed and its leads. Some call _run_job directly, which shows what the runner does by
// itself; others go through process_job_in_worker, which adds the error log and passes unexpected
// failures on.
class JobRunnerTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceOptions options;
    // The factory is handed over before the service starts, while the tests fill sources_
    // afterwards. It therefore has to read the fixture's state at search time.
    options.lead_sources = sources_.factory();
    start_service(std::move(options));
    // A skip inside start_service returns from that function but not from this one. SetUp has to
    // leave by itself before it touches database_.
    if (IsSkipped()) return;
    process_engine_ = std::make_unique<testing::ScopedProcessEngine>(database_->engine());
  }

  // A queued job; enrichment is off so no website is fetched.
  long long store_job(const std::vector<std::string>& keywords, std::optional<std::string> city = "Rosario",
                      int max_results = 20) {
    return testing::store_sweep_job(*uow_, keywords, std::move(city), max_results);
  }
  // The job as stored, read on a unit of work of its own.
  models::SearchJob stored(long long job_id) {
    // A new unit of work reads the row from the database instead of returning an object that uow_
    // already holds, so a test sees what was really saved. The job must exist, as the result is
    // dereferenced unchecked; it is returned by value and so outlives the unit of work.
    storage::UnitOfWork fresh(database_->engine());
    return *fresh.get<models::SearchJob>(job_id);
  }
  // Ordered by id, so an index in the result is the order in which the leads were stored. Other
  // jobs' leads in the same database are left out, which lets tests run several jobs in a loop.
  std::vector<models::Lead> leads(long long job_id) {
    storage::UnitOfWork fresh(database_->engine());
    std::vector<models::Lead> out;
    for (auto& lead : fresh.select<models::Lead>("WHERE job_id = ? ORDER BY id", {job_id})) out.push_back(*lead);
    return out;
  }
  static nlohmann::json events(const models::SearchJob& job) { return util::parse_json(job.scan_events_json).value(); }
  static std::vector<std::string> event_types(const models::SearchJob& job) {
    std::vector<std::string> types;
    for (const auto& event : events(job)) types.push_back(event["type"]);
    return types;
  }
  // Gives the first event of the type, or nullopt when there is none. In a job with several
  // keywords that is the event of the earliest keyword that produced one.
  static std::optional<nlohmann::json> event_of(const models::SearchJob& job, const std::string& type) {
    for (const auto& event : events(job)) {
      if (event["type"] == type) return event;
    }
    return std::nullopt;
  }
  // The stubs record closing in the same list as the searches, under the source name "close".
  // Leaving those entries out lets a test count and index the searches alone.
  std::vector<testing::SourceCall> searches() {
    std::vector<testing::SourceCall> out;
    for (auto& call : sources_.calls()) {
      if (call.source != "close") out.push_back(call);
    }
    return out;
  }
  int closes() {
    int count = 0;
    // The comparison yields 0 or 1, so the sum is the number of recorded closings.
    for (auto& call : sources_.calls()) count += call.source == "close";
    return count;
  }
  // Every later update of the job row is logged with its progress and message (SQLite).
  void log_job_updates() {
    uow_->execute("CREATE TABLE job_updates (id INTEGER PRIMARY KEY, progress INTEGER, message TEXT)");
    // The trigger fires on updates and not on the insert of the job, so the log begins with the
    // first change after the job was stored.
    uow_->execute(
        "CREATE TRIGGER log_job_updates AFTER UPDATE ON glants_jobs BEGIN "
        "INSERT INTO job_updates (progress, message) VALUES (NEW.progress_percent, NEW.progress_message); END");
  }
  // The logged progress of the updates whose message starts with `prefix`.
  std::vector<int> progress_where(const std::string& prefix) {
    std::vector<int> values;
    for (auto& row : uow_->query("SELECT progress, message FROM job_updates ORDER BY id")) {
      // rfind with start position 0 can match at the beginning alone, which makes it a starts-with
      // test. A NULL message counts as empty text and so does not match a non-empty prefix.
      if (storage::as_text(row[1]).value_or("").rfind(prefix, 0) == 0)
        values.push_back(int(*storage::as_integer(row[0])));
    }
    return values;
  }
  // Sets cancel_requested inside the save whose message starts with `prefix` (SQLite).
  void cancel_when_message_starts(const std::string& prefix) {
    std::string literal = "'";
    // SQLite takes no bound parameters in a trigger body, so the prefix goes into the statement as
    // a literal with its quotes doubled. The prefix Armando barrido para 'cafe' becomes 'Armando
    // barrido para ''cafe'''.
    for (char c : prefix) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    // The length is counted in bytes here and in characters by SQLite's substr, so the prefix has
    // to be plain ASCII. With SQLite's default of non-recursive triggers, the inner UPDATE does
    // not fire the trigger again.
    uow_->execute("CREATE TRIGGER cancel_on_message AFTER UPDATE ON glants_jobs WHEN substr(NEW.progress_message, 1, " +
                  std::to_string(prefix.size()) + ") = " + literal +
                  " BEGIN UPDATE glants_jobs SET cancel_requested = 1 WHERE id = NEW.id; END");
  }

  std::unique_ptr<testing::ScopedProcessEngine> process_engine_;  // the worker entry's SessionLocal uses the test engine
  // Holds the answers by source and keyword, the failure hooks and the recorded calls. A keyword
  // without an entry gets no results from that source, so a test fills in just what it needs.
  testing::StubSourcesState sources_;
};

// The baseline run: one keyword, one sub-zone ("ciudad") and one lead from each of the three
// sources. The names and phones differ, so nothing is merged and the totals must all come to 3
// with no duplicates.
TEST_P(JobRunnerTest, FullSweepStoresEverySourceWithItsEventsAndTotals) {
  long long id = store_job({"bar"});
  sources_.maps["bar"] = {maps_business("Bar Maps", "0341 555-1001")};
  sources_.directory["bar"] = {directory_business("Bar Guia", "0341 555-1002")};
  sources_.osm["bar"] = {osm_business("Bar Mapa Libre", 77)};
  part<services::jobs::SweepRunner>()._run_job(id);

  models::SearchJob job = stored(id);
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.progress_percent, 100);
  EXPECT_EQ(job.progress_message, "Escaneo completado: 3 nuevos, 0 ya estaban en el banco");
  EXPECT_EQ(job.total_raw, 3);
  EXPECT_EQ(job.total_processed, 3);
  EXPECT_EQ(job.total_review_pending, 3);
  EXPECT_EQ(job.total_duplicates, 0);
  EXPECT_EQ(job.processed_keywords, 1);
  EXPECT_FALSE(job.current_keyword);
  EXPECT_FALSE(job.current_scan_label);
  // A completed job keeps no resume state: it is reset to an empty object. A failed job, in
  // contrast, keeps its position there.
  EXPECT_EQ(job.resume_state_json, "{}");
  // The whole list is compared, so an extra, missing or reordered event fails the test. The leads
  // come in the order Maps, directory, OpenStreetMap, which is also the order of their ids further
  // down.
  EXPECT_EQ(event_types(job),
            (std::vector<std::string>{"inicio", "zona_lista", "keyword_inicio", "subzona_inicio",
                                      "fuente_google_maps_web", "lead_nuevo_google_maps_web", "lead_nuevo_pa",
                                      "lead_nuevo_osm", "subzona_fin", "keyword_fin", "fin"}));
  // The indexes below rely on the order checked just above: feed[5] to feed[7] are the three new
  // leads, and feed[9] is the end of the keyword, which has a keyword but a null label.
  auto feed = events(job);
  EXPECT_EQ(feed[1]["message"], "Zona lista para ciudad 'Rosario'");
  EXPECT_EQ(feed[3]["message"], "Barrido en ciudad para 'bar'");
  EXPECT_EQ(feed[3]["label"], "ciudad");
  EXPECT_EQ(feed[4]["message"], "Google Maps Web: buscando 'bar' en Rosario");
  EXPECT_EQ(feed[5]["message"], "Nuevo lead Google Maps: Bar Maps");
  EXPECT_EQ(feed[6]["message"], "Nuevo lead PA: Bar Guia");
  EXPECT_EQ(feed[7]["message"], "Nuevo lead OSM: Bar Mapa Libre");
  EXPECT_EQ(feed[8]["message"], "Subzona ciudad completada para 'bar'");
  EXPECT_EQ(feed[9]["message"], "Keyword 'bar' completada con 3 nuevos y 0 ya existentes en banco");
  EXPECT_TRUE(feed[9]["label"].is_null());
  EXPECT_EQ(feed[9]["keyword"], "bar");

  auto stored_leads = leads(id);
  ASSERT_EQ(stored_leads.size(), 3u);
  EXPECT_EQ(stored_leads[0].primary_type, "google_maps_web");
  // The phone is stored in normalized form: "0341 555-1001" loses its leading 0, the space and the
  // dash, and gets 54 in front, giving 543415551001.
  EXPECT_EQ(stored_leads[0].phone, "543415551001");
  EXPECT_EQ(stored_leads[1].primary_type, "pa_listing");
  EXPECT_EQ(stored_leads[2].primary_type, "osm_listing");
  // The sources were closed once, after the last search.
  EXPECT_EQ(sources_.calls().back().source, "close");
  EXPECT_EQ(closes(), 1);
}

// Suites that watch or steer the sweep through SQLite triggers.
class JobRunnerSqliteTest : public JobRunnerTest {};

TEST_P(JobRunnerSqliteTest, ProgressFollowsTheResultsOfEachSource) {
  // The trigger has to exist before the sweep starts, or the early steps at 2, 4 and 6 percent
  // would be missing from the log.
  log_job_updates();
  long long id = store_job({"bar"});
  for (int i = 1; i <= 5; ++i) sources_.maps["bar"].push_back(maps_business("Maps " + std::to_string(i)));
  for (int i = 1; i <= 10; ++i) sources_.directory["bar"].push_back(directory_business("Guia " + std::to_string(i)));
  part<services::jobs::SweepRunner>()._run_job(id);

  // Comparing with a one-element vector checks the value and also that the message was saved
  // exactly once.
  EXPECT_EQ(progress_where("Resolviendo zona"), std::vector<int>{2});
  EXPECT_EQ(progress_where("Zona lista"), std::vector<int>{4});
  EXPECT_EQ(progress_where("Armando barrido"), std::vector<int>{6});
  EXPECT_EQ(progress_where("Buscando 'bar' en ciudad - objetivo restante 20"), std::vector<int>{6});
  // The five values fit 6 + 29 * i / 5 with the fraction dropped: 11.8 gives 11, 17.6 gives 17,
  // and the fifth result reaches 35. Maps thus fills the first part of the keyword's range.
  EXPECT_EQ(progress_where("Google Maps 'bar' - "), (std::vector<int>{11, 17, 23, 29, 35}));
  // The values fit 6 + 88 * i / 10 with the fraction dropped, but progress never goes back.
  // Results 1 to 3 would give 14, 23 and 32, below the 35 that Maps reached, so they stay at 35;
  // the fourth gives 41 and the tenth 94.
  EXPECT_EQ(progress_where("Paginas Amarillas 'bar' - "), (std::vector<int>{35, 35, 35, 41, 50, 58, 67, 76, 85, 94}));
  // The first pair counts the directory's own results, the second the new leads of the keyword
  // against its target: 5 from Maps and 10 from the directory make 15 of 20.
  EXPECT_EQ(progress_where("Paginas Amarillas 'bar' - 10/10 - 15/20 nuevos | 0 ya en banco"), std::vector<int>{94});
  EXPECT_EQ(progress_where("Keyword 1/1 completada - 15 nuevos | 0 ya existentes"), std::vector<int>{95});
  EXPECT_EQ(progress_where("Escaneo completado"), std::vector<int>{100});
}

// A job's target and the limit that each source must receive for it. The OpenStreetMap figures fit
// three times the target held between 20 and 120: 20 gives 60, 50 would give 150 and is cut to
// 120, 5 would give 15 and is raised to 20. Maps stops at 40 for a target of 50.
struct LimitCase {
  int max_results;
  int maps;
  int directory;
  int osm;
};

TEST_P(JobRunnerTest, SourcesGetTheirLimitsTheTownAndTheProvince) {
  const std::vector<LimitCase> cases = {{20, 20, 20, 60}, {50, 40, 50, 120}, {5, 5, 5, 20}};
  for (const LimitCase& limits : cases) {
    // Fresh stub state in each round, so the recorded calls start empty and the count of four
    // (three searches and one close) holds. The sources return nothing, so no limit can depend on
    // leads already found.
    testing::StubSourcesState sources;
    service_->set_lead_sources_factory(sources.factory());
    long long id = store_job({"bar"}, "Villa Maria, Cordoba, Argentina", limits.max_results);
    part<services::jobs::SweepRunner>()._run_job(id);
    auto calls = sources.calls();
    // An assertion that stops the test, because the lines below index the calls without a check.
    ASSERT_EQ(calls.size(), 4u) << limits.max_results;
    EXPECT_EQ(calls[0].source, "google_maps_web");
    EXPECT_EQ(calls[0].max_results, limits.maps);
    EXPECT_EQ(calls[1].source, "paginas_amarillas");
    EXPECT_EQ(calls[1].max_results, limits.directory);
    EXPECT_EQ(calls[2].source, "overpass");
    EXPECT_EQ(calls[2].max_results, limits.osm);
    EXPECT_EQ(calls[3].source, "close");
    // The city text is split at its commas: "Villa Maria, Cordoba, Argentina" gives the town
    // "Villa Maria" and the province "Cordoba". The event message still shows the text as the user
    // wrote it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i].city, "Villa Maria");
    EXPECT_EQ(calls[0].province, "Cordoba");
    EXPECT_EQ(calls[2].province, "Cordoba");
    EXPECT_EQ(event_of(stored(id), "zona_lista").value()["message"],
              "Zona lista para ciudad 'Villa Maria, Cordoba, Argentina'");
  }
}

TEST_P(JobRunnerTest, ProvinceOfTheCompanyMetadataComesFirst) {
  long long id = store_job({"bar"}, "Rosario, Santa Fe");
  // The empty "provincia" has to be passed over in favour of "province", and that value has to win
  // over the "Santa Fe" in the city text. The town still comes from the city text.
  uow_->execute("UPDATE glants_jobs SET source_meta_json = ? WHERE id = ?",
                {std::string(R"({"provincia": "", "province": "Santa Fe Norte"})"), id});
  part<services::jobs::SweepRunner>()._run_job(id);
  auto calls = searches();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].province, "Santa Fe Norte");
  EXPECT_EQ(calls[0].city, "Rosario");
}

// The source that fails, the type of the event that must record it and the full message, in which
// the source's own error text follows the keyword.
struct SourceFailureCase {
  std::string source;
  std::string event_type;
  std::string message;
};

TEST_P(JobRunnerTest, SourceErrorIsRecordedBesideTheOtherSourcesResults) {
  const std::vector<SourceFailureCase> cases = {
      {"google_maps_web", "fuente_error_google_maps_web",
       "Google Maps Web no respondio para 'bar': Chrome o Edge no estan instalados en esta PC."},
      {"paginas_amarillas", "fuente_error_pa", "Paginas Amarillas no respondio para 'bar': Paginas Amarillas devolvio estado 503"},
      {"overpass", "fuente_error_osm", "OSM/Overpass no respondio para 'bar': Overpass no respondio"},
  };
  for (const SourceFailureCase& failure : cases) {
    testing::StubSourcesState sources;
    service_->set_lead_sources_factory(sources.factory());
    // The failing source's name is part of each business name, so the rounds do not store the same
    // names in the database they share. Four businesses are on offer: one from Maps, two from the
    // directory and one from OpenStreetMap.
    sources.maps["bar"] = {maps_business("Uno " + failure.source)};
    sources.directory["bar"] = {directory_business("Dos " + failure.source), directory_business("Tres " + failure.source)};
    sources.osm["bar"] = {osm_business("Cuatro " + failure.source, 4)};
    // Each source throws its own error type. The runner records these as events and goes on with
    // the job; an exception of another type fails the job, as the tests of unexpected errors show.
    if (failure.source == "google_maps_web") {
      sources.failures["google_maps_web"] = [](const std::string&) {
        throw services::GoogleMapsWebError("Chrome o Edge no estan instalados en esta PC.");
      };
    } else if (failure.source == "paginas_amarillas") {
      sources.failures["paginas_amarillas"] = [](const std::string&) {
        throw services::PaginasAmarillasError("Paginas Amarillas devolvio estado 503");
      };
    } else {
      sources.failures["overpass"] = [](const std::string&) {
        throw services::overpass_osm::OverpassOsmError("Overpass no respondio");
      };
    }
    long long id = store_job({"bar"});
    part<services::jobs::SweepRunner>()._run_job(id);

    models::SearchJob job = stored(id);
    // The directory offers two of the four businesses, so its failure leaves 2 results; a failure
    // of one of the others leaves 3.
    int failed_count = failure.source == "paginas_amarillas" ? 2 : 1;
    EXPECT_EQ(job.status, "completed") << failure.source;
    EXPECT_EQ(job.total_raw, 4 - failed_count) << failure.source;
    auto event = event_of(job, failure.event_type);
    ASSERT_TRUE(event) << failure.source;
    EXPECT_EQ((*event)["message"], failure.message);
    EXPECT_EQ((*event)["label"], "ciudad");
    EXPECT_EQ((*event)["keyword"], "bar");
    EXPECT_EQ(leads(id).size(), size_t(4 - failed_count));
  }
}

// "bar" finds nothing in any source, "cafe" finds one business in the directory. The first gets
// "subzona_vacia" and no completed key, so the sub-zone does not count as done.
TEST_P(JobRunnerTest, AllSourcesEmptyLeavesTheSubzoneOpen) {
  long long id = store_job({"bar", "cafe"});
  sources_.directory["cafe"] = {directory_business("Cafe Uno")};
  part<services::jobs::SweepRunner>()._run_job(id);
  models::SearchJob job = stored(id);
  EXPECT_EQ(job.status, "completed");
  auto vacia = event_of(job, "subzona_vacia");
  ASSERT_TRUE(vacia);
  EXPECT_EQ((*vacia)["message"], "Sin resultados en ciudad para 'bar'");
  // Keys have the form keyword|label. One source with a result is enough to complete the sub-zone
  // of "cafe".
  EXPECT_EQ(SearchJobService::completed_subzone_keys(job), std::set<std::string>{"cafe|ciudad"});
  std::vector<std::string> types = event_types(job);
  // The keyword itself is closed even when its sub-zone stayed empty, so both keywords have their
  // end event.
  EXPECT_EQ(std::count(types.begin(), types.end(), "keyword_fin"), 2);
  EXPECT_EQ(job.progress_message, "Escaneo completado: 1 nuevos, 0 ya estaban en el banco");
}

TEST_P(JobRunnerTest, JobWithoutCityFailsWithoutPassingTheErrorOn) {
  long long id = store_job({"bar"}, std::nullopt);
  // _run_job stores this failure in the job and returns normally, unlike the unexpected errors
  // further down, which leave the worker entry as exceptions.
  EXPECT_NO_THROW(part<services::jobs::SweepRunner>()._run_job(id));
  models::SearchJob job = stored(id);
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error_message, "Sin APIs pagas, el barrido necesita una ciudad");
  EXPECT_EQ(job.progress_message, "Fallo el escaneo");
  // Progress stays at 2, the value saved while the zone was being resolved: the job failed at that
  // step, before a source was searched. The sources are closed all the same.
  EXPECT_EQ(job.progress_percent, 2);
  EXPECT_EQ(event_types(job), (std::vector<std::string>{"inicio", "error"}));
  EXPECT_TRUE(searches().empty());
  EXPECT_EQ(closes(), 1);
}

TEST_P(JobRunnerTest, CanceledJobIsLeftUntouched) {
  long long id = store_job({"bar"});
  uow_->execute("UPDATE glants_jobs SET status = 'canceled' WHERE id = ?", {id});
  // The status was changed by plain SQL, which does not touch objects already loaded in uow_.
  // Dropping them makes the runner read the canceled row.
  uow_->expunge_all();
  part<services::jobs::SweepRunner>()._run_job(id);
  // An empty feed shows that not even "inicio" was written, and the empty call list that the
  // sources were not closed either, as the runner left before using them.
  EXPECT_EQ(stored(id).scan_events_json, "[]");
  EXPECT_TRUE(sources_.calls().empty());
}

// One point at which a request arrives, with the message the job must end with and the number of
// leads stored by then. The message must be both the stored progress text and the text of the last
// event.
struct CancelCase {
  std::string trigger_prefix;  // the save that carries the request
  std::string message;
  size_t leads;
};

TEST_P(JobRunnerSqliteTest, CancelRequestIsNoticedAtEachCheck) {
  // "bar" always gives 2 leads before the request. Set as "bar" ends, it is noticed before "cafe"
  // begins; set as the sweep of "cafe" is prepared, it is noticed at the sub-zone; both leave 2
  // leads. Set with the save for the first of two "cafe" results, it leaves 3, as that lead is
  // stored and the next is not.
  const std::vector<CancelCase> cases = {
      {"Keyword 1/2 completada", "Cancelado antes de procesar 'cafe'", 2},
      {"Armando barrido para 'cafe'", "Cancelado en subzona ciudad", 2},
      {"Google Maps 'cafe' - 1/2", "Cancelado durante ciudad", 3},
  };
  for (const CancelCase& cancel : cases) {
    // The trigger has a fixed name, so the one from the round before has to go before the next can
    // be created.
    uow_->execute("DROP TRIGGER IF EXISTS cancel_on_message");
    cancel_when_message_starts(cancel.trigger_prefix);
    testing::StubSourcesState sources;
    service_->set_lead_sources_factory(sources.factory());
    sources.maps["bar"] = {maps_business("Bar A " + cancel.message), maps_business("Bar B " + cancel.message)};
    sources.maps["cafe"] = {maps_business("Cafe A " + cancel.message), maps_business("Cafe B " + cancel.message)};
    long long id = store_job({"bar", "cafe"});
    part<services::jobs::SweepRunner>()._run_job(id);

    models::SearchJob job = stored(id);
    EXPECT_EQ(job.status, "canceled") << cancel.message;
    EXPECT_EQ(job.progress_message, cancel.message);
    EXPECT_EQ(event_types(job).back(), "cancelado");
    EXPECT_EQ(events(job).back()["message"], cancel.message);
    EXPECT_FALSE(job.current_keyword);
    EXPECT_EQ(leads(id).size(), cancel.leads) << cancel.message;
    EXPECT_EQ(sources.calls().back().source, "close");
  }
}

TEST_P(JobRunnerSqliteTest, RefusedLeadInsertFailsTheJobWithoutBeingSavedAgain) {
  // The trigger refuses one name with the text of a unique-key violation. "Aceptado" comes before
  // it and must stay stored; "Nunca" comes after it and must not be reached.
  uow_->execute(
      "CREATE TRIGGER refuse_lead BEFORE INSERT ON glants WHEN NEW.name = 'Rechazado' "
      "BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: glants.name'); END");
  long long id = store_job({"bar"});
  sources_.maps["bar"] = {maps_business("Aceptado"), maps_business("Rechazado"), maps_business("Nunca")};
  testing::TempDir base;
  // The worker entry gets its sources, clock and log directory from these options and not from the
  // fixture's service. The temporary directory keeps the error log away from the real one.
  WorkerOptions options;
  options.service.lead_sources = sources_.factory();
  options.clock = &clock_;
  options.base_dir = base.path();
  EXPECT_THROW(process_job_in_worker(id, options), storage::DatabaseError);

  // The failure was saved although the refused insert was still buffered when it happened.
  models::SearchJob job = stored(id);
  EXPECT_EQ(job.status, "failed");
  // The user reads a sentence; the driver's text (with the statement) stays with the resume state and the log.
  EXPECT_EQ(job.error_message.value_or("").rfind("La base de datos rechazo un dato del escaneo", 0), 0u)
      << *job.error_message;
  EXPECT_NE(job.resume_state_json.value_or("").find("UNIQUE constraint failed"), std::string::npos);
  auto stored_leads = leads(id);
  ASSERT_EQ(stored_leads.size(), 1u);
  EXPECT_EQ(stored_leads[0].name, "Aceptado");
  // No wait was asked of the clock, so the refused insert was not followed by a pause and another
  // attempt.
  EXPECT_TRUE(clock_.sleeps().empty());
}

// The process stops while the directory answers for "cafe": the sweep ends at
// its next check, before OpenStreetMap is asked, and writes nothing more. The
// row keeps what was saved last ("running", the leads of "bar"), to be
// recovered at the next start; no worker error is logged.
TEST_P(JobRunnerTest, StoppingProcessEndsTheSweepWithoutWriting) {
  long long id = store_job({"bar", "cafe"});
  sources_.maps["bar"] = {maps_business("Bar Uno")};
  // Maps answers for "cafe" before the directory is asked, but the lead must not be stored:
  // results wait until the sources have been asked, and the stop comes in between.
  sources_.maps["cafe"] = {maps_business("Cafe Uno")};
  std::stop_source stopping;
  // The hook runs when the directory is asked and is used here to act, not to fail: it requests
  // the stop and returns, so the search itself ends normally. It holds stopping by reference,
  // which must outlive the run.
  sources_.failures["paginas_amarillas"] = [&](const std::string& keyword) {
    if (keyword == "cafe") stopping.request_stop();
  };
  testing::TempDir base;
  WorkerOptions options;
  options.service.lead_sources = sources_.factory();
  options.service.stop = stopping.get_token();
  options.clock = &clock_;
  options.base_dir = base.path();
  EXPECT_NO_THROW(process_job_in_worker(id, options));

  models::SearchJob job = stored(id);
  EXPECT_EQ(job.status, "running");
  for (const auto& event : events(job)) {  // the answers for "cafe" were never stored
    EXPECT_EQ(event["message"].get<std::string>().find("Cafe Uno"), std::string::npos) << event.dump();
  }
  auto kept = leads(id);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "Bar Uno");
  auto calls = searches();
  ASSERT_FALSE(calls.empty());
  // The directory's search for "cafe" is the last one recorded, which proves that OpenStreetMap
  // was not asked for that keyword.
  EXPECT_EQ(calls.back().source, "paginas_amarillas");
  EXPECT_EQ(calls.back().keyword, "cafe");
  EXPECT_EQ(closes(), 1);
  EXPECT_FALSE(std::filesystem::exists(base.path() / "logs" / "worker_errors.log"));
}

TEST_P(JobRunnerTest, ResumedJobSkipsWhatIsDone) {
  // "bar" already has its two leads; "cafe" has its "subzona_fin" stored; "te" is searched.
  long long id = store_job({"bar", "cafe", "te"}, "Rosario", 2);
  {
    // The job is put into the state of an interrupted run with the same stores that the sweep
    // uses, so that the seeded leads and the event have the form that the resumed run expects.
    auto job = uow_->get<models::SearchJob>(id);
    JobKeyMap keys;
    SearchJobService seeding(*uow_, clock_);
    // The target is 2, so these two leads already fill "bar" and there is no need to search it
    // again.
    for (const char* name : {"Bar Uno", "Bar Dos"}) {
      LeadCandidate c;
      c.source_keyword = "bar";
      c.name = name;
      c.normalized_name = services::normalization::normalize_text(name);
      c.city = "Rosario";
      c.matched_keywords_json = {"bar"};
      services::jobs::LeadStore(seeding.context())._store_candidate(*job, c, "bar", keys);
    }
    job->status = "failed";
    // Earlier totals have to be carried on and not reset: 7 raw results plus the one found for
    // "te" make 8, and the duplicate stays at 1. Processed becomes 3, the two seeded leads and the
    // new one.
    job->total_raw = 7;
    job->total_duplicates = 1;
    // This event is the sole sign that "cafe" is done: it has no leads and no resume state names
    // it.
    services::jobs::JobStore(seeding.context())
        ._append_scan_event(*job, "subzona_fin", "Subzona ciudad completada para 'cafe'", "ciudad", "cafe");
    uow_->commit();
  }
  sources_.maps["te"] = {maps_business("Casa de Te")};
  // A trap: if "bar" were searched again, its calls would break the count of three and this lead
  // would raise the totals.
  sources_.maps["bar"] = {maps_business("No debe buscarse")};
  part<services::jobs::SweepRunner>()._run_job(id);

  auto calls = searches();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) EXPECT_EQ(call.keyword, "te");
  models::SearchJob job = stored(id);
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.total_raw, 8);
  EXPECT_EQ(job.total_duplicates, 1);
  EXPECT_EQ(job.total_processed, 3);
  std::vector<std::string> types = event_types(job);
  // Skipped keywords still get their start and end events, three of each, but the sub-zone is
  // started for "te" alone.
  EXPECT_EQ(std::count(types.begin(), types.end(), "keyword_inicio"), 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), "keyword_fin"), 3);
  EXPECT_EQ(std::count(types.begin(), types.end(), "subzona_inicio"), 1);
  nlohmann::json feed = events(job);
  // The end message of the skipped "bar" reports its 2 stored leads, not 0, so the count comes
  // from what the job holds and not from this run.
  EXPECT_NE(std::find_if(feed.begin(), feed.end(),
                         [](const nlohmann::json& e) {
                           return e["message"] == "Keyword 'bar' completada con 2 nuevos y 0 ya existentes en banco";
                         }),
            feed.end());
}

// The job failed while it stored the results of "pan": the directory's had
// already met the target, the OpenStreetMap result was not stored yet. The
// resumed job searches that sub-zone again and stores what an uninterrupted
// run stores.
TEST_P(JobRunnerTest, ResumedJobSearchesTheInterruptedSubzoneAgain) {
  long long id = store_job({"pan"}, "Rosario", 2);
  sources_.directory["pan"] = {directory_business("Panaderia Uno", "0341 455-0001"),
                               directory_business("Panaderia Dos", "0341 455-0002")};
  sources_.osm["pan"] = {osm_business("Panaderia Tres", 77, "0341 455-0003")};
  {
    auto job = uow_->get<models::SearchJob>(id);
    JobKeyMap keys;
    // The seeds are built by the sweep's own builder from the same businesses that the directory
    // will return again, so the second search must recognize them as already stored.
    for (const auto& business : sources_.directory["pan"]) {
      part<services::jobs::LeadStore>()._store_candidate(
          *job, part<services::jobs::CandidateBuilder>()._candidate_from_pa_business(business, "pan", *job), "pan",
          keys);
    }
    job->status = "failed";
    job->total_raw = 3;
    // The state places the job inside the first sub-zone of "pan" with none completed. That must
    // outweigh the met target of 2, or the sub-zone would be skipped and the OpenStreetMap result
    // lost.
    job->resume_state_json = R"({"keyword": "pan", "keyword_index": 1, "center_label": "ciudad", )"
                             R"("center_index": 1, "phase": "searching", "completed_subzones": []})";
    uow_->commit();
  }
  part<services::jobs::SweepRunner>()._run_job(id);

  std::vector<std::string> names;
  for (const auto& lead : leads(id)) names.push_back(lead.name);
  // The two seeded leads come first and appear once each; the third is added although the target
  // was already met, which brings the processed total to 3.
  EXPECT_EQ(names, (std::vector<std::string>{"Panaderia Uno", "Panaderia Dos", "Panaderia Tres"}));
  EXPECT_EQ(stored(id).status, "completed");
  EXPECT_EQ(stored(id).total_processed, 3);
}

// Another worker (of this process or another) runs the job: this one leaves it alone.
TEST_P(JobRunnerTest, JobThatAnotherWorkerRunsIsLeftAlone) {
  long long id = store_job({"bar"});
  sources_.maps["bar"] = {maps_business("No debe buscarse")};
  // The status changes through a second unit of work, behind the back of uow_. The runner has to
  // go by the row and not by an object loaded earlier.
  storage::UnitOfWork other(database_->engine());
  other.execute("UPDATE glants_jobs SET status = 'running', progress_message = 'Otro proceso' WHERE id = ?", {id});
  part<services::jobs::SweepRunner>()._run_job(id);
  EXPECT_TRUE(searches().empty());
  EXPECT_EQ(stored(id).status, "running");
  EXPECT_EQ(stored(id).progress_message, "Otro proceso");
}

TEST_P(JobRunnerTest, UnexpectedErrorFailsTheJobAndIsLoggedByTheWorkerEntry) {
  testing::TempDir base;
  long long id = store_job({"bar"});
  sources_.maps["bar"] = {maps_business("Antes del fallo")};
  // The blanks around the text are deliberate: the job's message and resume state hold it trimmed,
  // while the log header keeps it as thrown.
  sources_.failures["paginas_amarillas"] = [](const std::string&) { throw std::runtime_error("  se corto todo "); };
  WorkerOptions options;
  options.service.lead_sources = sources_.factory();
  options.clock = &clock_;
  options.base_dir = base.path();
  EXPECT_THROW(process_job_in_worker(id, options), std::runtime_error);

  models::SearchJob job = stored(id);
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error_message, "Error inesperado: runtime_error: se corto todo");
  EXPECT_EQ(job.progress_message, "Fallo el escaneo");
  EXPECT_EQ(events(job).back()["type"], "error");
  EXPECT_EQ(events(job).back()["message"], "Error inesperado: runtime_error: se corto todo");
  // The position reached is kept next to the exception and its trace, so a failed job can be both
  // explained and resumed.
  auto state = util::parse_json(*job.resume_state_json).value();
  EXPECT_EQ(state["keyword"], "bar");
  EXPECT_EQ(state["phase"], "searching");
  EXPECT_EQ(state["last_exception"], "runtime_error: se corto todo");
  EXPECT_FALSE(state["last_traceback"].get<std::string>().empty());
  EXPECT_EQ(closes(), 1);

  std::string log = testing::read_file(base.path() / "logs" / "worker_errors.log");
  // Stack traces and job state are for the user's eyes only.
  EXPECT_EQ(std::filesystem::status(base.path() / "logs").permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(base.path() / "logs" / "worker_errors.log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Three blanks follow the colon: one separates the type from the text and two belong to the
  // text, whose last blank stands before the line break.
  std::string header = "[job " + std::to_string(id) + "] runtime_error:   se corto todo \n";
  ASSERT_EQ(log.rfind(header, 0), 0u) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
  // Two line breaks are not frames: the one after the header and the one of the empty line that
  // closes the entry. The rest is one line per frame, between 1 and 30.
  size_t frames = std::count(log.begin(), log.end(), '\n') - 2;
  EXPECT_GE(frames, 1u);
  EXPECT_LE(frames, 30u);
}

// The stored and the logged trace show where the error arose, not only the
// runner frames that were left after unwinding.
TEST_P(JobRunnerTest, TracesOfAnUnexpectedErrorStartAtItsThrowSite) {
  testing::TempDir base;
  long long id = store_job({"bar"});
  sources_.failures["paginas_amarillas"] = [](const std::string&) { parse_the_source_answer_and_fail(); };
  WorkerOptions options;
  options.service.lead_sources = sources_.factory();
  options.clock = &clock_;
  options.base_dir = base.path();
  EXPECT_THROW(process_job_in_worker(id, options), nlohmann::json::parse_error);

  models::SearchJob job = stored(id);
  auto state = util::parse_json(*job.resume_state_json).value();
  std::string stored_trace = state["last_traceback"].get<std::string>();
  std::string log = testing::read_file(base.path() / "logs" / "worker_errors.log");
  // The same checks on both texts, as the trace is stored with the job and logged separately.
  // Should the entry's frame be cut off, find gives npos, the largest value, and the order check
  // still holds.
  for (const std::string& trace : {stored_trace, log}) {
    EXPECT_NE(trace.find("parse_the_source_answer_and_fail"), std::string::npos) << trace;
    // Innermost first: the thrower comes before the runner's entry.
    EXPECT_LT(trace.find("parse_the_source_answer_and_fail"), trace.find("process_job_in_worker")) << trace;
  }
  // The stored trace is kept shorter than the logged one: at most 20 line breaks against 30
  // frames.
  EXPECT_LE(std::count(stored_trace.begin(), stored_trace.end(), '\n'), 20);
}

TEST_P(JobRunnerTest, WorkerQueueReceivesTheErrorAndDropsIt) {
  testing::TempDir base;
  long long failing = store_job({"bar"});
  long long healthy = store_job({"cafe"});
  sources_.directory["cafe"] = {directory_business("Cafe Sano")};
  // Throws for "bar" alone, so the same stub state serves a failing and a healthy job.
  sources_.failures["paginas_amarillas"] = [](const std::string& keyword) {
    if (keyword == "bar") throw std::logic_error("estado imposible");
  };
  WorkerOptions options;
  options.service.lead_sources = sources_.factory();
  options.clock = &clock_;
  options.base_dir = base.path();
  // A single worker runs the jobs one after the other. The options are captured by value, so the
  // worker has its own copy.
  queue::WorkerQueue queue(1, [options](long long job_id) { process_job_in_worker(job_id, options); });
  auto first = queue.submit_job(failing);
  auto second = queue.submit_job(healthy);
  // Waiting for the second job is enough: with one worker the first must have ended before it. The
  // time limit turns a stuck queue into a failed test instead of an endless wait.
  ASSERT_TRUE(second->wait_for(std::chrono::seconds(30)));
  ASSERT_TRUE(first->done());
  // The error is kept with the submitted job and can be thrown again with its original type. It
  // must not reach the next job, and the queue must stop tracking both.
  ASSERT_TRUE(first->error());
  EXPECT_THROW(std::rethrow_exception(first->error()), std::logic_error);
  EXPECT_FALSE(second->error());
  EXPECT_EQ(queue.tracked_job_count(), 0u);
  EXPECT_EQ(stored(failing).status, "failed");
  EXPECT_EQ(stored(failing).error_message, "Error inesperado: logic_error: estado imposible");
  EXPECT_EQ(stored(healthy).status, "completed");
  std::string log = testing::read_file(base.path() / "logs" / "worker_errors.log");
  EXPECT_EQ(log.rfind("[job " + std::to_string(failing) + "] logic_error: estado imposible\n", 0), 0u) << log;
}

TEST_P(JobRunnerTest, MissingJobIsLoggedAndPassedOn) {
  testing::TempDir base;
  WorkerOptions options;
  options.service.lead_sources = sources_.factory();
  options.base_dir = base.path();
  // No row has this id, so the failure cannot be stored in a job; the log entry and the exception
  // are what remains of it.
  EXPECT_THROW(process_job_in_worker(987654, options), std::runtime_error);
  std::string log = testing::read_file(base.path() / "logs" / "worker_errors.log");
  EXPECT_EQ(log.rfind("[job 987654] runtime_error: Job no encontrado\n", 0), 0u) << log;
}

TEST_P(JobRunnerTest, RecoveryFailsRunningJobsAndReturnsQueuedOnes) {
  long long running = store_job({"bar"});
  long long queued = store_job({"cafe"});
  long long completed = store_job({"te"});
  uow_->execute("UPDATE glants_jobs SET status = 'running' WHERE id = ?", {running});
  uow_->execute("UPDATE glants_jobs SET status = 'completed' WHERE id = ?", {completed});
  // The statuses were set by plain SQL, so the loaded jobs are dropped to make the recovery see
  // the new values.
  uow_->expunge_all();

  // The result lists the jobs still waiting to be run. The running job is not among them, as it is
  // marked failed, and the completed one is neither listed nor changed.
  EXPECT_EQ(service_->recover_interrupted_jobs(), std::vector<long long>{queued});
  models::SearchJob job = stored(running);
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error_message, "El proceso se detuvo durante el escaneo");
  EXPECT_EQ(events(job).back()["type"], "error");
  EXPECT_EQ(events(job).back()["message"], "El proceso se detuvo durante el escaneo");
  EXPECT_EQ(stored(completed).status, "completed");
  EXPECT_EQ(stored(queued).status, "queued");
  // A failed job can be resumed.
  EXPECT_EQ(service_->resume_job(running)->status, "queued");
}

// The triggers of this suite use SQLite's own syntax, such as RAISE(ABORT, ...), so it runs on
// SQLite alone.
INSTANTIATE_TEST_SUITE_P(Sqlite, JobRunnerSqliteTest, ::testing::Values(DbKind::sqlite),
                         [](const auto& info) { return testing::db_kind_name(info.param); });
// The derived fixture is a suite of its own, so its tests are not run on MySQL by this line. The
// name function puts the database kind into each test's name.
INSTANTIATE_TEST_SUITE_P(Databases, JobRunnerTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
