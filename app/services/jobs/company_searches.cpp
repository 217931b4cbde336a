// Saved company searches: listing and lookup, the local copy of a search the
// bridge sent, the city list with its covered and pending cities, the
// schedule (due test, next run, due list) and the cities one run may take.
#include <cstdio>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "app/services/jobs/company_searches.h"
#include "app/services/jobs/company_schedule.h"
#include "app/services/jobs/company_summary.h"
#include "app/services/normalization.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/models/enums/job_status.h"
#include "app/models/enums/schedule_frequency.h"

namespace glants::services::jobs {

using models::enums::JobStatus;
using models::enums::ScheduleFrequency;
namespace {

using models::CompanySearchConfig;

// Keeps saved company searches and decides when they run and on how many cities. A search sent by
// the bridge is checked, cleaned and stored under its remote id; later reads take its city and
// keyword lists back out of JSON columns. Pending cities are the stored ones minus those with a
// completed job, matched by normalised name. A search becomes due through its schedule, or because
// an earlier run left cities over and nothing is queued or running. The helpers turn unreadable
// input into defaults, while the upsert throws when the id or the company is wrong.
constexpr const char* kSearchOrder = " ORDER BY activo DESC, updated_at DESC, id DESC";
// Newest jobs read when looking for covered cities. A city completed only in a job older than
// these counts as pending again.
constexpr int kCoveredJobsLooked = 5000;

// The text of a JSON value as the CRM means it ("" for null).
std::string json_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// An integer from a JSON number or a numeric text; absent otherwise.
std::optional<long long> json_integer(const nlohmann::json& value) {
  // Fractions are cut toward zero, so 12.9 gives 12; lists and objects give no value.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) return storage::as_integer(util::text::trim_whitespace(value.get<std::string>()));
  return std::nullopt;
}

// A missing key and an explicit null look the same to callers. The pointer refers into payload and
// is valid only as long as payload is unchanged.
const nlohmann::json* field(const nlohmann::json& payload, const char* key) {
  auto found = payload.find(key);
  return found == payload.end() || found->is_null() ? nullptr : &*found;
}

// The first key with non-blank text wins, so the order of the keys is their priority.
std::string first_text(const nlohmann::json& payload, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const auto* value = field(payload, key)) {
      std::string text = util::text::trim_whitespace(json_text(*value));
      if (!text.empty()) return text;
    }
  }
  return "";
}

long long integer_field(const nlohmann::json& payload, const char* key, long long fallback) {
  const auto* value = field(payload, key);
  if (!value) return fallback;
  return json_integer(*value).value_or(fallback);
}

// A list of trimmed non-empty texts (a JSON list, or JSON text holding one).
std::vector<std::string> text_list(const nlohmann::json& value) {
  nlohmann::json list = value;
  // Text that does not parse becomes a JSON null and so an empty list: plain Madrid gives nothing,
  // while ["Madrid", " "] gives one entry.
  if (value.is_string()) list = util::parse_json(value.get<std::string>()).value_or(nlohmann::json());
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    std::string text = util::text::trim_whitespace(json_text(entry));
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

// The stored JSON list column as raw entries (absent entries as "").
std::vector<std::string> stored_list(const std::optional<std::string>& json) {
  // Entries are neither trimmed nor filtered here, so callers have to skip the blank ones
  // themselves.
  std::vector<std::string> out;
  auto parsed = util::parse_json(json.value_or(""));
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& entry : *parsed) out.push_back(json_text(entry));
  return out;
}

long long clamp(long long value, long long low, long long high) { return std::max(low, std::min(high, value)); }

// A decimal integer with blanks around it; absent for anything else.
std::optional<int> clock_number(const std::string& part) {
  std::string digits = util::text::trim_whitespace(part);
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  // The four-character limit keeps the value far from overflow. It also turns down the "30:00"
  // left after the first colon of "14:30:00".
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  int value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole part must be consumed, so "9h" is refused. A minus sign does parse, which is why
  // time_of_day also tests for values below zero.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Hours and minutes of "HH:MM"; 09:00 for anything unreadable.
std::pair<int, int> time_of_day(const std::optional<std::string>& hora) {
  std::string text = util::text::trim_whitespace(hora.value_or(""));
  auto colon = text.find(':');
  if (colon == std::string::npos) return {9, 0};
  auto hours = clock_number(text.substr(0, colon));
  auto minutes = clock_number(text.substr(colon + 1));
  // One bad half discards both: "25:10" becomes 09:00, not 09:10. Single digits are fine, so "9:5"
  // is 09:05.
  if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return {9, 0};
  return {*hours, *minutes};
}

// Days count from Monday as 0, the same base next_company_search_run uses for its date. An empty
// or unknown name falls back to Monday.
int target_weekday(const std::optional<std::string>& dia) {
  static const char* names[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  std::string day = util::text::to_lower(util::text::trim_whitespace(dia.value_or("")));
  for (int i = 0; i < 7; ++i) {
    if (day == names[i]) return i;
  }
  return 0;
}

}  // namespace

std::vector<std::shared_ptr<CompanySearchConfig>> CompanySearches::list_company_searches(bool active_only) {
  return db_.select<CompanySearchConfig>(std::string(active_only ? "WHERE activo = 1" : "") + kSearchOrder);
}

std::vector<std::shared_ptr<CompanySearchConfig>> CompanySearches::list_company_searches_for_empresa(
    const std::string& empresa_id, bool active_only) {
  std::string company = util::text::trim_whitespace(empresa_id);
  // A blank company id matches nothing, instead of selecting rows whose own empresa_id is blank.
  if (company.empty()) return {};
  auto rows = db_.select<CompanySearchConfig>(
      std::string("WHERE TRIM(empresa_id) = ?") + (active_only ? " AND activo = 1" : "") + kSearchOrder, {company});
  // The database may compare without case; company ids are compared exactly.
  std::erase_if(rows, [&](const auto& search) { return util::text::trim_whitespace(search->empresa_id) != company; });
  return rows;
}

std::shared_ptr<CompanySearchConfig> CompanySearches::get_company_search(long long search_id) {
  return db_.get<CompanySearchConfig>(search_id);
}

std::shared_ptr<CompanySearchConfig> CompanySearches::get_company_search_for_empresa(long long search_id,
                                                                                     const std::string& empresa_id) {
  std::string company = util::text::trim_whitespace(empresa_id);
  if (company.empty()) return nullptr;
  auto search = get_company_search(search_id);
  // A search of another company gives the same null as a missing one, so the caller cannot tell
  // the two apart.
  if (!search || util::text::trim_whitespace(search->empresa_id) != company) return nullptr;
  return search;
}

std::vector<std::shared_ptr<models::SearchJob>> CompanySearches::list_jobs_for_company_search(
    long long search_id, std::optional<int> limit) {
  std::string clause = "WHERE company_search_id = ? ORDER BY created_at DESC, id DESC";
  // A negative limit is raised to 0, which returns no rows; an absent limit returns every job of
  // the search.
  if (limit) clause += " LIMIT " + std::to_string(std::max(0, *limit));
  return _call_with_retry([&] { return db_.select<models::SearchJob>(clause, {search_id}); });
}

std::shared_ptr<CompanySearchConfig> CompanySearches::upsert_bridge_company_search(const std::string& empresa_id,
                                                                                   const nlohmann::json& payload) {
  std::string company = util::text::trim_whitespace(empresa_id);
  long long search_id = payload.is_object() ? integer_field(payload, "id", 0) : 0;
  // A payload that is not an object gets id 0 above and ends here. Both checks come before the
  // first write, so a refused payload leaves the local copy as it was.
  if (company.empty() || search_id <= 0) throw std::runtime_error("Programacion remota invalida");
  if (first_text(payload, {"empresa_id"}) != company) {
    throw std::runtime_error("La programacion no pertenece a esta empresa");
  }
  auto search = get_company_search(search_id);
  if (!search) {
    CompanySearchConfig fresh;
    fresh.id = search_id;
    fresh.empresa_id = company;
    // Only the identity is set on a new row; the assignments below fill new and existing rows
    // alike through the returned object.
    search = db_.add(std::move(fresh));
  }
  storage::DateTime now = storage::local_now();
  search->empresa_id = company;
  search->nombre = first_text(payload, {"nombre", "name"});
  if (search->nombre.empty()) search->nombre = "Programacion #" + std::to_string(search_id);
  search->provincia = first_text(payload, {"provincia", "province"});
  std::vector<std::string> cities;
  // The first key that yields a non-empty list wins. With pending_cities [] and ciudades_json
  // ["Toledo"], Toledo is stored; if no key yields a city, the column holds an empty list.
  for (const char* key : {"pending_cities", "ciudades_json", "cities_json", "cities"}) {
    if (const auto* value = field(payload, key)) cities = text_list(*value);
    if (!cities.empty()) break;
  }
  search->ciudades_json = util::to_storage_json(nlohmann::json(cities));
  search->usar_toda_provincia = static_cast<int>(integer_field(payload, "usar_toda_provincia", 0));
  const nlohmann::json* keywords = field(payload, "keywords_json");
  // The fallback is for a missing or null keywords_json; unlike the cities above, an empty list
  // there is kept and keywords is not consulted.
  if (!keywords) keywords = field(payload, "keywords");
  search->keywords_json = util::to_storage_json(nlohmann::json(keywords ? text_list(*keywords) : std::vector<std::string>{}));
  search->frecuencia = first_text(payload, {"frecuencia"});
  if (search->frecuencia.empty()) search->frecuencia = to_text(ScheduleFrequency::manual);
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    std::string value = first_text(payload, {key});
    if (value.empty()) return std::nullopt;
    return value;
  };
  search->dia_semana = optional_text("dia_semana");
  search->hora_programada = optional_text("hora_programada");
  long long radius = integer_field(payload, "radio_metros", 0);
  // Zero means unset and becomes 10000 before the clamp; without that step it would end up as
  // 1000. Other values are just bounded: 500 gives 1000 and 80000 gives 50000.
  search->radio_metros = static_cast<int>(clamp(radius == 0 ? 10000 : radius, 1000, 50000));
  long long cap = integer_field(payload, "max_resultados_keyword", 0);
  search->max_resultados_keyword = static_cast<int>(clamp(cap == 0 ? 40 : cap, 1, 120));
  search->solo_nuevos = static_cast<int>(integer_field(payload, "solo_nuevos", 0));
  // A payload without activo stores 0, and is_company_search_due accepts only 1.
  search->activo = static_cast<int>(integer_field(payload, "activo", 0));
  long long last_job = integer_field(payload, "last_job_id", 0);
  search->last_job_id = last_job == 0 ? std::nullopt : std::optional<long long>(last_job);
  search->last_run_status = optional_text("last_run_status");
  search->last_run_city = optional_text("last_run_city");
  if (const auto* result = field(payload, "last_result_json")) {
    // Text is stored exactly as sent, because serialising it again would wrap the JSON in a quoted
    // string.
    search->last_result_json = result->is_string() ? result->get<std::string>() : util::to_storage_json(*result);
  } else {
    search->last_result_json = "{}";
  }
  // proxima_ejecucion_at is not among the fields written here, so a next run already computed
  // locally survives a new copy from the bridge.
  search->updated_at = now;
  if (!search->created_at) search->created_at = now;
  _commit_with_retry();
  db_.refresh(search);
  return search;
}

std::vector<std::string> CompanySearches::expand_company_search_cities(const CompanySearchConfig& search) {
  std::vector<std::string> cities;
  std::set<std::string> seen;
  for (const std::string& entry : stored_list(search.ciudades_json)) {
    std::string city = util::text::trim_whitespace(entry);
    std::string key = services::normalization::normalize_text(city);
    // Names with the same normalised key are one city, and the first spelling is kept. The empty
    // tests come first so that a blank entry never enters seen.
    if (city.empty() || key.empty() || !seen.insert(key).second) continue;
    cities.push_back(city);
  }
  return cities;
}

std::set<std::string> CompanySearches::covered_company_search_city_keys(const CompanySearchConfig& search) {
  std::set<std::string> keys;
  for (const auto& job : list_jobs_for_company_search(search.id, kCoveredJobsLooked)) {
    // A failed or unfinished job does not cover its city, which therefore stays pending.
    if (!is_job_status(job->status, JobStatus::completed)) continue;
    std::string city = job->source_city && !job->source_city->empty() ? *job->source_city : job->city.value_or("");
    if (city.empty()) continue;
    std::string key =
        services::normalization::normalize_text(util::text::trim_whitespace(city.substr(0, city.find(','))));
    if (!key.empty()) keys.insert(key);
  }
  return keys;
}

std::vector<std::string> CompanySearches::pending_company_search_cities(const CompanySearchConfig& search) {
  std::set<std::string> covered = covered_company_search_city_keys(search);
  std::vector<std::string> pending;
  for (const std::string& city : expand_company_search_cities(search)) {
    // The lookup must use the same normalisation as the covered keys; the stored order and
    // spelling of the cities are kept.
    if (!covered.count(services::normalization::normalize_text(city))) pending.push_back(city);
  }
  return pending;
}

bool is_company_search_due(const CompanySearchConfig& search, std::optional<storage::DateTime> now) {
  if (search.activo != 1) return false;
  if (models::enums::schedule_frequency_of(search.frecuencia) == ScheduleFrequency::manual) return false;
  // With no next run recorded the search is due at once, not at its next slot.
  if (!search.proxima_ejecucion_at) return true;
  return *search.proxima_ejecucion_at <= now.value_or(storage::local_now());
}

std::string company_search_time_of_day(const models::CompanySearchConfig& search) {
  auto [hours, minutes] = time_of_day(search.hora_programada);
  // time_of_day returns 0 to 23 and 0 to 59, so the text is five characters plus the terminator.
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", hours, minutes);
  return text;
}

std::optional<storage::DateTime> next_company_search_run(const CompanySearchConfig& search,
                                                    std::optional<storage::DateTime> base) {
  using namespace std::chrono;
  std::optional<ScheduleFrequency> frequency = models::enums::schedule_frequency_of(search.frecuencia);
  if (!frequency || !is_scheduled(*frequency)) return std::nullopt;
  storage::DateTime from = base.value_or(storage::local_now());
  auto [hours, minutes] = time_of_day(search.hora_programada);
  // Midnight of the base's own date. The value is a local wall clock, and no time zone conversion
  // takes place.
  sys_days date = floor<days>(from);
  storage::DateTime candidate = date + std::chrono::hours(hours) + std::chrono::minutes(minutes);
  if (*frequency == ScheduleFrequency::daily) {
    // A slot equal to the base counts as past, so the result is later than the base. Otherwise a
    // run finishing exactly at 09:00 would be due again immediately.
    if (candidate <= from) candidate += days(1);
    return candidate;
  }
  int candidate_weekday = static_cast<int>(std::chrono::weekday(date).iso_encoding()) - 1;  // Monday 0
  int delta = target_weekday(search.dia_semana) - candidate_weekday;
  // From a Wednesday (2) to a Monday target (0) delta is -2, and adding 7 gives 5 days. On the
  // target day itself the week is added only when the time has passed or is now.
  if (delta < 0 || (delta == 0 && candidate <= from)) delta += 7;
  return candidate + days(delta);
}

std::vector<std::shared_ptr<CompanySearchConfig>> CompanySearches::due_company_searches(
    std::optional<storage::DateTime> now) {
  // Read once, so that every search in the list is measured against the same moment.
  storage::DateTime moment = now.value_or(storage::local_now());
  std::vector<std::shared_ptr<CompanySearchConfig>> due;
  for (const auto& search : list_company_searches(true)) {
    if (is_company_search_due(*search, moment)) {
      due.push_back(search);
      continue;
    }
    // From here on a search outside its schedule can still be due, to go on with the cities an
    // earlier run left. One with no last job has nothing to continue and waits for its slot.
    if (!search->last_job_id || *search->last_job_id == 0) continue;
    std::string last_status = search->last_run_status.value_or("");
    // A last status accepted by stopped_early blocks this continuation only; the schedule test
    // above can still make the search due.
    if (models::enums::stopped_early(last_status)) continue;
    CompanySearchSummary summary = CompanySummary(ctx_).company_search_summary(*search);
    // Requiring no running and no queued job keeps the next batch of cities from being added while
    // the previous one is still at work.
    if (summary.city_remaining_count > 0 && summary.running_count == 0 && summary.queued_count == 0) {
      due.push_back(search);
    }
  }
  return due;
}

std::optional<int> resolve_company_search_city_limit(const CompanySearchConfig& search, int total_cities,
                                                     std::optional<int> requested) {
  if (total_cities <= 0) return std::nullopt;
  // A positive request replaces the workload estimate and is bounded only by the number of cities:
  // 10 asked for 4 cities gives 4. Zero or a negative number is treated as no request.
  if (requested && *requested > 0) return std::clamp(*requested, 1, total_cities);
  long long keyword_count = 0;
  for (const std::string& keyword : stored_list(search.keywords_json)) {
    if (!util::text::trim_whitespace(keyword).empty()) ++keyword_count;
  }
  // A search without keywords is weighed as if it had one, so its workload does not drop to zero.
  keyword_count = std::max(1LL, keyword_count);
  long long cap = clamp(search.max_resultados_keyword == 0 ? 40 : search.max_resultados_keyword, 1, 240);
  long long radius = clamp(search.radio_metros == 0 ? 10000 : search.radio_metros, 1000, 50000);
  long long workload = keyword_count * cap;
  // The heavier each city, the fewer per run. Three keywords at 40 results make 120, so 2 cities;
  // one keyword at 40 makes 40, so 4.
  int limit = workload >= 180 ? 1 : workload >= 120 ? 2 : workload >= 80 ? 3 : workload >= 40 ? 4 : 6;
  // The radius shifts the limit by one. At 30000 metres those 2 cities become 1, and the floor of
  // 1 holds for the heaviest searches; at 5000 metres the 4 cities become 5, since a workload of
  // 40 is within 60.
  if (radius >= 30000) {
    limit = std::max(1, limit - 1);
  } else if (radius <= 8000 && workload <= 60) {
    limit += 1;
  }
  return std::clamp(limit, 1, total_cities);
}

}  // namespace glants::services::jobs
