// Saved company searches on SQLite and MariaDB: listing, the city list with
// its covered and pending cities, the summary and overview, the due list with
// its continuation rule, and the local copy of a search sent by the bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services/jobs/service.h"
#include "tests/support/service_fixture.h"
#include "tests/support/company_fixtures.h"
#include "tests/support/test_db.h"

namespace glants::services::jobs {
namespace {

using testing::DbKind;
using testing::SearchFields;

// Checks saved company searches through one SearchJobService, with the same tests run on both
// databases. The fixture builds the database, then a unit of work on its engine, then the service
// on that unit of work, and its helpers store searches and jobs through the same unit of work. A
// test can therefore edit a stored row through its pointer and hand that same object to the
// service. Edits that a listing query has to find are committed first. The order of the cities
// below matters, because the preview and the pending list are compared in list order.
std::vector<std::string> ten_cities() {
  return {"Rio Cuarto", "Villa Maria", "San Francisco", "Alta Gracia", "Jesus Maria",
          "Bell Ville", "Cosquin",     "Dean Funes",    "La Falda",    "Laboulaye"};
}

class CompanySearchesTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
  }
  std::shared_ptr<models::CompanySearchConfig> search(SearchFields fields = {}) {
    return testing::store_company_search(*uow_, fields);
  }
  std::shared_ptr<models::SearchJob> job(const models::CompanySearchConfig& owner, const std::string& city,
                                         const std::string& status, int raw = 0, int fresh = 0, int duplicates = 0) {
    return testing::store_company_job(*uow_, owner, city, status, raw, fresh, duplicates);
  }

};

TEST_P(CompanySearchesTest, CityListKeepsTheFirstWrittenFormOfEveryCity) {
  auto saved = search();
  // Seven entries shrink to three. Case, accents and outer spaces do not tell cities apart, so
  // "cordoba " repeats "Córdoba" and "VILLA MARIA" repeats "  Villa María". The first form wins
  // and keeps its accents but loses its spaces, while empty text and null are dropped.
  saved->ciudades_json = R"(["Córdoba", "cordoba ", "", "  Villa María", null, "VILLA MARIA", "Rio Cuarto"])";
  uow_->commit();
  std::vector<std::string> expected = {"Córdoba", "Villa María", "Rio Cuarto"};
  EXPECT_EQ(service_->expand_company_search_cities(*saved), expected);
  // A search without a stored list gives an empty result, not an error.
  saved->ciudades_json.reset();
  EXPECT_TRUE(service_->expand_company_search_cities(*saved).empty());
}

TEST_P(CompanySearchesTest, CompletedJobsCoverCitiesAndRemovedCitiesStillCount) {
  auto saved = search({.cities = ten_cities()});
  job(*saved, "Rio Cuarto", "completed");
  // Matched to "Villa Maria" in the list despite the lower case and the trailing space.
  job(*saved, "villa maria ", "completed");
  auto by_city = job(*saved, "ignored", "completed");
  // Without a source_city the job's city is used instead, and "San Francisco, Cordoba, Argentina"
  // has to match the list entry "San Francisco". The "ignored" value given above is gone before
  // the commit.
  by_city->source_city.reset();
  by_city->city = "San Francisco, Cordoba, Argentina";
  job(*saved, "Carlos Paz", "completed");  // since removed from the list
  // A failed, canceled, queued or running job does not cover its city, so these four stay pending.
  job(*saved, "Alta Gracia", "failed");
  job(*saved, "Jesus Maria", "canceled");
  job(*saved, "Bell Ville", "queued");
  job(*saved, "Cosquin", "running");
  uow_->commit();

  auto summary = service_->company_search_summary(*saved);
  EXPECT_EQ(summary.city_total_count, 10);
  // Four cities count as completed: three from the list plus Carlos Paz, which is no longer in it.
  // The remaining count is plain subtraction, 10 - 4 = 6.
  EXPECT_EQ(summary.city_completed_count, 4);
  EXPECT_EQ(summary.city_remaining_count, 6);
  // Seven cities are pending although the remaining count is 6. The pending list drops just the
  // three listed cities that were covered, 10 - 3 = 7, and Carlos Paz has nothing to remove.
  std::vector<std::string> pending = {"Alta Gracia", "Jesus Maria", "Bell Ville", "Cosquin",
                                      "Dean Funes",  "La Falda",    "Laboulaye"};
  EXPECT_EQ(service_->pending_company_search_cities(*saved), pending);
}

TEST_P(CompanySearchesTest, SummaryCountsAndSumsEveryJob) {
  auto saved = search({.cities = {"A", "B", "C"}});
  // A second search without jobs shows that the counts of one search do not leak into another.
  auto empty = search({.nombre = "Vacia", .cities = {"A", "B"}});
  job(*saved, "A", "completed", 10, 4, 6);
  job(*saved, "B", "completed", 0, 0, 0);
  // City C gets a failed job and then a running one, so it has two jobs and still counts as one
  // remaining city.
  job(*saved, "C", "failed", 3, 1, 0);
  auto newest = job(*saved, "C", "running", 2, 2, 0);
  auto summary = service_->company_search_summary(*saved);
  EXPECT_EQ(summary.job_count, 4);
  EXPECT_EQ(summary.running_count, 1);
  EXPECT_EQ(summary.queued_count, 0);
  EXPECT_EQ(summary.completed_count, 2);
  EXPECT_EQ(summary.failed_count, 1);
  EXPECT_EQ(summary.canceled_count, 0);
  // The sums take in jobs of every status: raw 10 + 0 + 3 + 2 = 15, new 4 + 0 + 1 + 2 = 7,
  // duplicates 6.
  EXPECT_EQ(summary.total_raw_found, 15);
  EXPECT_EQ(summary.total_new_found, 7);
  EXPECT_EQ(summary.total_duplicate_hits, 6);
  // The completed job for B found nothing, so it is the empty one. The count of jobs with hits
  // stays at 1 although three of the four jobs have raw finds: the failed and the running job are
  // left out.
  EXPECT_EQ(summary.empty_completed_count, 1);
  EXPECT_EQ(summary.jobs_with_hits_count, 1);
  EXPECT_EQ(summary.city_remaining_count, 1);
  ASSERT_TRUE(summary.latest_job);
  EXPECT_EQ(summary.latest_job->id, newest->id);
  // rfind with position 0 tests the start of the text, so the rest of the sentence may change
  // without breaking the test.
  EXPECT_EQ(summary.insight.rfind("Hay una tanda corriendo", 0), 0u);

  auto nothing = service_->company_search_summary(*empty);
  EXPECT_EQ(nothing.job_count, 0);
  // With no jobs to add up the totals must still be 0, and the latest job is empty rather than a
  // blank record.
  EXPECT_EQ(nothing.total_raw_found, 0);
  EXPECT_FALSE(nothing.latest_job);
  EXPECT_EQ(nothing.city_remaining_count, 2);
  EXPECT_EQ(nothing.insight, "Todavia no arranco esta programacion.");
}

TEST_P(CompanySearchesTest, OverviewPreviewsEightCitiesAndNamesTheLastStatus) {
  std::vector<std::string> twelve = ten_cities();
  twelve.push_back("Oncativo");
  twelve.push_back("Oliva");
  auto saved = search({.cities = twelve, .frecuencia = "daily"});
  auto overview = service_->company_search_overview(*saved);
  EXPECT_EQ(overview.city_count, 12);
  // Twelve cities are cut to the first eight in list order, and the other 12 - 8 = 4 are reported
  // as the extra count.
  EXPECT_EQ(overview.city_preview.size(), 8u);
  EXPECT_EQ(overview.city_preview.front(), "Rio Cuarto");
  EXPECT_EQ(overview.city_extra_count, 4);
  // With no run recorded the status comes from the schedule: an active daily search with no next
  // run set is due, and the same search switched off is idle.
  EXPECT_EQ(overview.last_status, "due");
  EXPECT_FALSE(overview.has_recent_job);
  saved->activo = 0;
  EXPECT_EQ(service_->company_search_overview(*saved).last_status, "idle");
  // A recorded status wins over the schedule, even on an inactive search. This test stores no job
  // 4, so the recent-job flag does not depend on finding the row.
  saved->last_run_status = "running";
  saved->last_job_id = 4;
  EXPECT_EQ(service_->company_search_overview(*saved).last_status, "running");
  EXPECT_TRUE(service_->company_search_overview(*saved).has_recent_job);
}

TEST_P(CompanySearchesTest, ListsOrderByActiveThenUpdateAndFilterTheCompanyExactly) {
  auto old_active = search({.empresa_id = "E1", .nombre = "Vieja"});
  auto paused = search({.empresa_id = "E1", .nombre = "Pausada", .activo = 0});
  auto recent = search({.empresa_id = " E1 ", .nombre = "Reciente"});
  auto other = search({.empresa_id = "e1", .nombre = "Otra empresa"});
  old_active->updated_at = storage::local_now() - std::chrono::hours(5);
  recent->updated_at = storage::local_now() + std::chrono::hours(1);
  other->updated_at = storage::local_now() - std::chrono::hours(9);
  paused->updated_at = storage::local_now() + std::chrono::hours(3);
  uow_->commit();
  auto names = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry->nombre);
    return out;
  };
  EXPECT_EQ(names(service_->list_company_searches()),
            (std::vector<std::string>{"Reciente", "Vieja", "Otra empresa", "Pausada"}));
  EXPECT_EQ(names(service_->list_company_searches(true)), (std::vector<std::string>{"Reciente", "Vieja", "Otra empresa"}));
  EXPECT_EQ(names(service_->list_company_searches_for_empresa("E1")),
            (std::vector<std::string>{"Reciente", "Vieja", "Pausada"}));
  EXPECT_TRUE(service_->list_company_searches_for_empresa("  ").empty());
  EXPECT_TRUE(service_->get_company_search_for_empresa(recent->id, "E1"));
  EXPECT_FALSE(service_->get_company_search_for_empresa(other->id, "E1"));
  EXPECT_FALSE(service_->get_company_search_for_empresa(recent->id, ""));
}

TEST_P(CompanySearchesTest, DueListAddsContinuationsOfSuccessfulBatches) {
  storage::DateTime now = storage::local_now();
  auto scheduled = search({.nombre = "Diaria", .frecuencia = "daily"});
  auto continuing = search({.nombre = "Sigue", .cities = {"A", "B"}});
  job(*continuing, "A", "completed");
  continuing->last_job_id = 1;
  continuing->last_run_status = "completed";
  auto after_failure = search({.nombre = "Fallo", .cities = {"A", "B"}});
  job(*after_failure, "A", "completed");
  after_failure->last_job_id = 1;
  after_failure->last_run_status = "failed";
  auto waiting = search({.nombre = "Espera", .cities = {"A", "B", "C"}});
  job(*waiting, "A", "completed");
  job(*waiting, "B", "queued");
  waiting->last_job_id = 1;
  waiting->last_run_status = "queued";
  auto never_ran = search({.nombre = "Nunca", .cities = {"A"}});
  auto finished = search({.nombre = "Terminada", .cities = {"A"}});
  job(*finished, "A", "completed");
  finished->last_job_id = 1;
  finished->last_run_status = "completed";
  auto later = search({.nombre = "Mas tarde", .frecuencia = "weekly"});
  later->proxima_ejecucion_at = now + std::chrono::hours(24);
  auto paused = search({.nombre = "Pausada", .frecuencia = "daily", .activo = 0});
  uow_->commit();
  std::set<std::string> due;
  for (const auto& entry : service_->due_company_searches(now)) due.insert(entry->nombre);
  EXPECT_EQ(due, (std::set<std::string>{"Diaria", "Sigue"}));
}

TEST_P(CompanySearchesTest, BridgeCopyAppliesEveryFieldRule) {
  // The payload mixes both spellings of the fields, such as name for nombre and province for
  // provincia, with blanks, zeros and a number sent as text. Each has its own rule, checked below.
  nlohmann::json payload = {{"id", 41},
                            {"empresa_id", " E1 "},
                            {"name", "  Ferreterias "},
                            {"province", "Santa Fe"},
                            {"pending_cities", nlohmann::json::array()},
                            {"ciudades_json", {" Rosario ", "", "Rafaela"}},
                            {"keywords", {" tornillos ", ""}},
                            {"frecuencia", " "},
                            {"dia_semana", ""},
                            {"hora_programada", " 10:30 "},
                            {"radio_metros", 0},
                            {"max_resultados_keyword", "500"},
                            {"activo", 1},
                            {"last_job_id", 0},
                            {"last_run_status", "  "}};
  auto stored = service_->upsert_bridge_company_search("E1", payload);
  // The remote id becomes the local id, which is how a later refresh finds the same record.
  EXPECT_EQ(stored->id, 41);
  EXPECT_EQ(stored->empresa_id, "E1");
  EXPECT_EQ(stored->nombre, "Ferreterias");
  EXPECT_EQ(stored->provincia, "Santa Fe");
  // An empty pending_cities list does not wipe the cities: ciudades_json is used instead, trimmed
  // and without blanks.
  EXPECT_EQ(stored->ciudades_json, R"(["Rosario", "Rafaela"])");
  EXPECT_EQ(stored->keywords_json, R"(["tornillos"])");
  EXPECT_EQ(stored->frecuencia, "manual");
  EXPECT_FALSE(stored->dia_semana);
  EXPECT_EQ(stored->hora_programada, "10:30");
  // A radius of 0 counts as not given and becomes 10000. The text "500" is read as a number and
  // then lowered to the limit of 120.
  EXPECT_EQ(stored->radio_metros, 10000);
  EXPECT_EQ(stored->max_resultados_keyword, 120);
  EXPECT_EQ(stored->solo_nuevos, 0);
  EXPECT_EQ(stored->activo, 1);
  // Zero as a job id and a blank status both mean "no run", so they are stored as empty values.
  EXPECT_FALSE(stored->last_job_id);
  EXPECT_FALSE(stored->last_run_status);
  EXPECT_EQ(stored->last_result_json, "{}");
  EXPECT_TRUE(stored->created_at);

  // A refresh replaces the city list (pending cities first) and keeps the record.
  payload["pending_cities"] = {"Rafaela"};
  // An empty nombre falls back on name, which still holds "  Ferreterias ".
  payload["nombre"] = "";
  payload["radio_metros"] = 99999;
  auto refreshed = service_->upsert_bridge_company_search("E1", payload);
  EXPECT_EQ(refreshed->ciudades_json, R"(["Rafaela"])");
  EXPECT_EQ(refreshed->nombre, "Ferreterias");
  // 99999 is above the upper limit and is lowered to 50000.
  EXPECT_EQ(refreshed->radio_metros, 50000);
  EXPECT_EQ(service_->list_company_searches().size(), 1u);

  // With both name fields null the name is built from the id, although the record already had one.
  // The stored name is therefore not a fallback.
  payload["nombre"] = nullptr;
  payload["name"] = nullptr;
  EXPECT_EQ(service_->upsert_bridge_company_search("E1", payload)->nombre, "Programacion #41");
}

TEST_P(CompanySearchesTest, BridgeCopyRefusesForeignOrInvalidSearches) {
  // Returns the error text, or "sin error" when nothing is thrown, so an accepted payload shows up
  // as a readable mismatch.
  auto message = [&](const std::string& empresa, const nlohmann::json& payload) {
    try {
      service_->upsert_bridge_company_search(empresa, payload);
    } catch (const std::runtime_error& error) {
      return std::string(error.what());
    }
    return std::string("sin error");
  };
  // The two company ids are equal here, so an empty id has to be refused before the ownership
  // comparison.
  EXPECT_EQ(message("", {{"id", 5}, {"empresa_id", ""}}), "Programacion remota invalida");
  EXPECT_EQ(message("E1", {{"empresa_id", "E1"}}), "Programacion remota invalida");
  EXPECT_EQ(message("E1", {{"id", -2}, {"empresa_id", "E1"}}), "Programacion remota invalida");
  EXPECT_EQ(message("E1", {{"id", 5}, {"empresa_id", "E2"}}), "La programacion no pertenece a esta empresa");
  // A refused payload must leave no half-written search behind.
  EXPECT_TRUE(service_->list_company_searches().empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, CompanySearchesTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::jobs
