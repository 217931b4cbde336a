// The schedule of a saved company search (due test and next run on the local
// wall clock), the cities one run may take, and the insight sentence.
#include <gtest/gtest.h>

#include "app/services/jobs/company_schedule.h"
#include "app/services/jobs/company_summary.h"

namespace glants::services::jobs {
namespace {

using models::CompanySearchConfig;

// value() throws on text that does not parse, so a mistyped date in a table fails the test instead
// of being compared as some other time.
storage::DateTime at(const std::string& text) { return storage::parse_datetime(text).value(); }

// Sets just the three fields that describe the timetable; the rest keep the model's defaults, and
// a test sets what else it needs.
CompanySearchConfig schedule(const std::string& frecuencia, std::optional<std::string> hora,
                             std::optional<std::string> dia = std::nullopt) {
  CompanySearchConfig search;
  search.frecuencia = frecuencia;
  search.hora_programada = std::move(hora);
  search.dia_semana = std::move(dia);
  return search;
}

// An empty hora or dia means that nothing is stored, which is not the same as the empty text some
// cases pass. An empty expected means that no next run exists.
struct NextRunCase {
  const char* label;
  const char* frecuencia;
  std::optional<std::string> hora;
  std::optional<std::string> dia;
  const char* base;
  std::optional<std::string> expected;
};

class NextRun : public ::testing::TestWithParam<NextRunCase> {};

// The next run lies strictly after the base: at 09:00:00 sharp a daily 09:00 search moves to the
// next day, and a weekly one moves seven days, from 2024-05-06 to 2024-05-13. From Wednesday the
// 8th, the next Monday is five days on, also the 13th. Times that cannot be read, such as "25:00",
// "10:75" or "14:30:00", fall back to 09:00, and weekdays that are not recognised fall back to
// Monday. Frequencies other than daily and weekly give no next run.
TEST_P(NextRun, FollowsTheDailyAndWeeklyRules) {
  const NextRunCase& c = GetParam();
  auto next = next_company_search_run(schedule(c.frecuencia, c.hora, c.dia), at(c.base));
  if (!c.expected) {
    EXPECT_FALSE(next) << c.label;
    return;
  }
  // Stops the case here when there is no value, because the next line dereferences it.
  ASSERT_TRUE(next) << c.label;
  EXPECT_EQ(storage::format_datetime(*next), *c.expected) << c.label;
}

// 2024-05-06 is a Monday, 2024-05-08 a Wednesday.
INSTANTIATE_TEST_SUITE_P(
    Schedule, NextRun,
    ::testing::Values(
        NextRunCase{"daily before the time", "daily", "09:00", {}, "2024-05-06 08:59:00", "2024-05-06 09:00:00"},
        NextRunCase{"daily exactly at the time", "daily", "09:00", {}, "2024-05-06 09:00:00", "2024-05-07 09:00:00"},
        NextRunCase{"daily across the month", "daily", "23:30", {}, "2024-05-31 23:45:10", "2024-06-01 23:30:00"},
        NextRunCase{"weekly from a Wednesday", "weekly", "09:00", "monday", "2024-05-08 12:00:00",
                    "2024-05-13 09:00:00"},
        NextRunCase{"weekly Monday before", "weekly", "09:00", "monday", "2024-05-06 08:00:00", "2024-05-06 09:00:00"},
        NextRunCase{"weekly Monday at the time", "weekly", "09:00", "monday", "2024-05-06 09:00:00",
                    "2024-05-13 09:00:00"},
        NextRunCase{"weekly Friday", "weekly", "18:15", " Friday ", "2024-05-06 09:00:00", "2024-05-10 18:15:00"},
        NextRunCase{"weekday in Spanish is Monday", "weekly", "09:00", "lunes", "2024-05-08 12:00:00",
                    "2024-05-13 09:00:00"},
        NextRunCase{"empty weekday is Monday", "weekly", "09:00", "", "2024-05-07 12:00:00", "2024-05-13 09:00:00"},
        NextRunCase{"7:5", "daily", "7:5", {}, "2024-05-06 06:00:00", "2024-05-06 07:05:00"},
        NextRunCase{"blanks around the numbers", "daily", " 7 : 05 ", {}, "2024-05-06 06:00:00", "2024-05-06 07:05:00"},
        NextRunCase{"25:00", "daily", "25:00", {}, "2024-05-06 06:00:00", "2024-05-06 09:00:00"},
        NextRunCase{"10:75", "daily", "10:75", {}, "2024-05-06 06:00:00", "2024-05-06 09:00:00"},
        NextRunCase{"abc", "daily", "abc", {}, "2024-05-06 06:00:00", "2024-05-06 09:00:00"},
        NextRunCase{"14:30:00", "daily", "14:30:00", {}, "2024-05-06 06:00:00", "2024-05-06 09:00:00"},
        NextRunCase{"empty time", "daily", {}, {}, "2024-05-06 10:00:00", "2024-05-07 09:00:00"},
        NextRunCase{" Daily ", " Daily ", "09:00", {}, "2024-05-06 08:00:00", "2024-05-06 09:00:00"},
        NextRunCase{"monthly", "monthly", "09:00", {}, "2024-05-06 08:00:00", std::nullopt},
        NextRunCase{"manual", "manual", "09:00", {}, "2024-05-06 08:00:00", std::nullopt},
        NextRunCase{"empty frequency", "", "09:00", {}, "2024-05-06 08:00:00", std::nullopt}));

// An empty next_run leaves proxima_ejecucion_at as the model creates it, which stands for a search
// that has not been scheduled yet.
struct DueCase {
  const char* label;
  const char* frecuencia;
  int activo;
  std::optional<std::string> next_run;
  bool due;
};

class DueTest : public ::testing::TestWithParam<DueCase> {};

// The present is fixed at 09:00:00 on 2024-05-06. A next run at that very second is due, one
// second later is not.
TEST_P(DueTest, ActiveScheduledSearchesAreDueWhenTheirTimeCame) {
  const DueCase& c = GetParam();
  CompanySearchConfig search = schedule(c.frecuencia, "09:00");
  search.activo = c.activo;
  if (c.next_run) search.proxima_ejecucion_at = at(*c.next_run);
  EXPECT_EQ(is_company_search_due(search, at("2024-05-06 09:00:00")), c.due) << c.label;
}

// A search without a next run is due at once if it is active and its frequency is neither manual
// nor blank. This includes "monthly", although next_company_search_run gives no date for it. Only
// activo 1 counts as active here: both 0 and 2 are paused.
INSTANTIATE_TEST_SUITE_P(
    Schedule, DueTest,
    ::testing::Values(DueCase{"daily without next run", "daily", 1, {}, true},
                      DueCase{"daily reached", "daily", 1, "2024-05-06 09:00:00", true},
                      DueCase{"daily not yet", "daily", 1, "2024-05-06 09:00:01", false},
                      DueCase{"manual", "manual", 1, {}, false}, DueCase{"empty is manual", " ", 1, {}, false},
                      DueCase{"monthly without next run", "monthly", 1, {}, true},
                      DueCase{"monthly past", "monthly", 1, "2024-05-01 00:00:00", true},
                      DueCase{"paused", "daily", 0, {}, false}, DueCase{"activo 2 is paused", "daily", 2, {}, false},
                      DueCase{" Daily ", " Daily ", 1, {}, true}));

// An empty requested asks for the automatic limit. An empty expected means that there is no limit
// to give, which is different from a limit of 0.
struct LimitCase {
  const char* label;
  std::vector<std::string> keywords;
  int cap;
  int radius;
  int cities;
  std::optional<int> requested;
  std::optional<int> expected;
};

class CityLimit : public ::testing::TestWithParam<LimitCase> {};

// Passes the keywords as the model stores them, as JSON text, so that the parsing and the skipping
// of blank keywords are tested too.
TEST_P(CityLimit, FollowsTheWorkload) {
  const LimitCase& c = GetParam();
  CompanySearchConfig search;
  std::string keywords = "[";
  // Writes the list by hand: {"a", "b"} becomes ["a", "b"]. Nothing is escaped, so keywords in the
  // table must not contain quotes or backslashes.
  for (size_t i = 0; i < c.keywords.size(); ++i) keywords += (i ? ", \"" : "\"") + c.keywords[i] + "\"";
  search.keywords_json = keywords + "]";
  search.max_resultados_keyword = c.cap;
  search.radio_metros = c.radius;
  EXPECT_EQ(resolve_company_search_city_limit(search, c.cities, c.requested), c.expected)
      << c.label;
}

// The workload is the number of keywords times the cap. At a radius of 10000, 1 x 20 gives 6
// cities, 1 x 40 gives 4, 2 x 40 gives 3 and 3 x 40 gives 2; a cap of 500 is cut to 240 and gives
// 1. The smaller radius of 5000 raises 6 to 7. The result is then held to the city count, so 6
// becomes 3 when there are 3 cities. A positive request replaces the automatic figure but obeys
// the same bound: 50 of 12 gives 12.
INSTANTIATE_TEST_SUITE_P(
    Workload, CityLimit,
    ::testing::Values(
        LimitCase{"one keyword, cap 40", {"pan"}, 40, 10000, 10, {}, 4},
        LimitCase{"three keywords, cap 40", {"a", "b", "c"}, 40, 10000, 10, {}, 2},
        LimitCase{"one keyword, cap 20, small radius", {"pan"}, 20, 5000, 10, {}, 7},
        LimitCase{"five keywords, wide radius", {"a", "b", "c", "d", "e"}, 40, 30000, 10, {}, 1},
        LimitCase{"two keywords, cap 40 (workload 80)", {"a", "b"}, 40, 10000, 10, {}, 3},
        LimitCase{"blank keywords count as one", {" ", ""}, 20, 10000, 10, {}, 6},
        LimitCase{"cap 0 counts as 40, radius 0 as 10000", {"pan"}, 0, 0, 10, {}, 4},
        LimitCase{"cap above 240 is 240", {"pan"}, 500, 10000, 10, {}, 1},
        LimitCase{"capped by the city count", {"pan"}, 20, 10000, 3, {}, 3},
        LimitCase{"no cities", {"pan"}, 40, 10000, 0, {}, std::nullopt},
        LimitCase{"requested 2", {"pan"}, 40, 10000, 10, 2, 2},
        LimitCase{"requested 50 of 12", {"pan"}, 40, 10000, 12, 50, 12},
        LimitCase{"requested 0 is automatic", {"pan"}, 40, 10000, 12, 0, 4},
        LimitCase{"requested -3 is automatic", {"pan"}, 40, 10000, 12, -3, 4}));

// The label starts with the number of the rule the case is meant to reach, so a failure names the
// rule.
struct InsightCase {
  const char* label;
  CompanySearchSummary summary;
  const char* sentence;
};

// The arguments are all of one type, so a swapped pair compiles without complaint: running,
// completed, new, duplicates, then empty jobs, jobs with hits and remaining cities.
CompanySearchSummary summary_of(long long running, long long completed, long long fresh, long long duplicates,
                                long long empty = 0, long long with_hits = 0, long long remaining = 0) {
  CompanySearchSummary summary;
  summary.running_count = running;
  summary.completed_count = completed;
  summary.total_new_found = fresh;
  summary.total_duplicate_hits = duplicates;
  summary.empty_completed_count = empty;
  summary.jobs_with_hits_count = with_hits;
  summary.city_remaining_count = remaining;
  return summary;
}

class Insight : public ::testing::TestWithParam<InsightCase> {};

// Compares the whole sentence, so a change of wording has to be made in the table as well.
TEST_P(Insight, FirstRuleThatHoldsGivesTheSentence) {
  EXPECT_EQ(company_search_insight(GetParam().summary), GetParam().sentence) << GetParam().label;
}

// The rules are tried in order, and several cases differ by one number to mark a border. Case 1
// also has new leads and pending cities, yet the running job decides. With ten jobs and 5 empty, 3
// with hits gives rule 4, while 4 with hits falls through to rule 7. Twenty duplicates against 5
// new leads give rule 5, but 25 against 10 do not. Cases 6 and 7 differ just in the remaining
// cities, 2 and 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, Insight,
    ::testing::Values(
        InsightCase{"1: running whatever the totals", summary_of(1, 10, 50, 0, 0, 10, 3),
                    "Hay una tanda corriendo ahora mismo. Si dejas la pantalla abierta, sigue sola con la siguiente."},
        InsightCase{"2: nothing completed (queued only)", summary_of(0, 0, 0, 0),
                    "Todavia no arranco esta programacion."},
        InsightCase{"3: only duplicates", summary_of(0, 2, 0, 15, 0, 2),
                    "Si esta encontrando negocios, pero casi todos ya existian en el banco compartido."},
        InsightCase{"4: ten jobs, 5 empty, 3 with hits", summary_of(0, 10, 7, 2, 5, 3),
                    "Esta pasando por muchas ciudades chicas. Ver 0 resultados aca no siempre significa error."},
        InsightCase{"4 fails on hits: 4 with hits of ten", summary_of(0, 10, 7, 2, 5, 4),
                    "Termino con 7 prospectos nuevos detectados."},
        InsightCase{"5: volume of duplicates", summary_of(0, 4, 5, 20, 0, 4),
                    "Hay volumen, pero la mayor parte ya existe en el banco compartido."},
        InsightCase{"6: 25 duplicates below 30, remaining cities", summary_of(0, 4, 10, 25, 0, 4, 2),
                    "Ya sumo 10 prospectos nuevos y todavia le quedan ciudades pendientes."},
        InsightCase{"7: finished with new leads", summary_of(0, 4, 10, 25, 0, 4, 0),
                    "Termino con 10 prospectos nuevos detectados."},
        InsightCase{"8: three empty jobs stay below the floor of 4", summary_of(0, 3, 0, 0, 3, 0),
                    "Todavia no aparecieron prospectos nuevos en esta programacion."}));

}  // namespace
}  // namespace glants::services::jobs
