/*
 * Turns search, job, summary and overview records into the JSON that the company pages and status
 * endpoints read. The functions build on one another: summary_view starts from
 * summary_counts_json, adds the city texts and embeds the latest job through company_job_view,
 * which in turn extends job_view. Absent optional texts become empty strings, while a missing
 * latest job or upload outcome becomes null. Nothing is kept between calls, so they can run in any
 * order.
 */
#include "app/web/company_views.h"

#include <algorithm>

#include "app/util/text.h"
#include "app/web/job_views.h"
#include "app/web/labels.h"
#include "app/web/lead_views.h"
#include "app/models/enums/review_status.h"
#include "app/models/enums/schedule_frequency.h"

namespace glants::web {

using models::enums::ReviewStatus;
using models::enums::ScheduleFrequency;
namespace {

nlohmann::json text_or_empty(const std::optional<std::string>& value) { return value.value_or(""); }

// An absent frequency gives "Otra", and so does a value outside the three cases, through the
// return after the switch. The switch has no default, so a compiler's switch warning can point out
// a new enumerator that lacks a label.
const char* frequency_label(std::optional<ScheduleFrequency> frequency) {
  if (!frequency) return "Otra";
  switch (*frequency) {
    case ScheduleFrequency::daily: return "Diaria";
    case ScheduleFrequency::weekly: return "Semanal";
    case ScheduleFrequency::manual: return "Manual";
  }
  return "Otra";
}

// Trims and lower-cases before comparing, so " Friday " gives "viernes". A missing or unknown day
// falls back to "lunes". The returned pointers are string literals and stay valid after the call.
const char* weekday_label(const std::optional<std::string>& dia) {
  static const std::pair<const char*, const char*> names[] = {
      {"monday", "lunes"},  {"tuesday", "martes"}, {"wednesday", "miércoles"}, {"thursday", "jueves"},
      {"friday", "viernes"}, {"saturday", "sábado"}, {"sunday", "domingo"}};
  std::string day = util::text::to_lower(util::text::trim_whitespace(dia.value_or("")));
  for (const auto& [english, spanish] : names) {
    if (day == english) return spanish;
  }
  return "lunes";
}

}  // namespace

std::string local_time_text(const std::optional<storage::DateTime>& value) {
  return value ? storage::format_datetime(*value) : "";
}

nlohmann::json search_view(const models::CompanySearchConfig& search) {
  // What the runs do, not what is stored: the time as the schedule reads it,
  // the radius and result cap as the jobs get them.
  const services::jobs::CompanySearchRunShape shape =
      services::jobs::SearchJobService::company_search_run_shape(search);
  std::optional<ScheduleFrequency> frequency = models::enums::schedule_frequency_of(search.frecuencia);
  std::string schedule = frequency_label(frequency);
  // With time_of_day "09:00" the label reads "Diaria a las 09:00". The manual and unknown
  // frequencies get no time.
  if (frequency == ScheduleFrequency::daily) schedule += " a las " + shape.time_of_day;
  if (frequency == ScheduleFrequency::weekly) {
    // The std::string wrapper is needed: both operands would otherwise be plain char pointers,
    // which cannot be added.
    schedule += std::string(", los ") + weekday_label(search.dia_semana) + " a las " + shape.time_of_day;
  }
  // Flags and numbers are normalised here: `activo` goes out as stored, but `is_paused` is true
  // for any value except 1, and `solo_nuevos` is true only for 1. Dividing by 1000.0 keeps the
  // fraction, so 1500 metres gives 1.5 km. A search without a last job gets id 0, not null.
  return {{"id", search.id},
          {"empresa_id", search.empresa_id},
          {"nombre", search.nombre},
          {"provincia", search.provincia},
          {"frecuencia", search.frecuencia},
          {"schedule_label", schedule},
          {"radio_metros", shape.radius_meters},
          {"radio_km", shape.radius_meters / 1000.0},
          {"max_resultados_keyword", shape.max_results_per_keyword},
          {"start_problem", shape.start_problem.empty() ? nlohmann::json(nullptr) : nlohmann::json(shape.start_problem)},
          {"solo_nuevos", search.solo_nuevos == 1},
          {"activo", search.activo},
          {"is_paused", search.activo != 1},
          {"last_job_id", search.last_job_id.value_or(0)},
          {"last_run_status", text_or_empty(search.last_run_status)},
          {"last_run_status_label", job_status_label(search.last_run_status.value_or(""))},
          {"last_run_city", text_or_empty(search.last_run_city)},
          {"last_finished_at", local_time_text(search.last_finished_at)},
          {"proxima_ejecucion_at", local_time_text(search.proxima_ejecucion_at)}};
}

// The two numbers can differ: `listed` counts stored leads under the filters, while `found_new` is
// printed as given. The remark on «Solo nuevos» appears only when `only_new` is set.
std::string company_leads_note(long long listed, long long found_new, bool only_new) {
  std::string note = counted(listed, "lead guardado", "leads guardados") + " de esta búsqueda con estos filtros";
  if (only_new) note += " («Solo nuevos» deja afuera los que ya estaban en el banco)";
  note += ". «Nuevos» (" + std::to_string(found_new) +
          ") cuenta los comercios distintos que trajeron las fuentes, también los que ya estaban en el banco y no se "
          "guardaron otra vez.";
  return note;
}

nlohmann::json company_job_view(const models::SearchJob& job) {
  nlohmann::json view = job_view(job);  // converted as values: a stray byte in a text cannot fail it
  // Falls back to `city` only when source_city is absent; a source_city that is present but empty
  // stays empty.
  view["source_city"] = job.source_city.value_or(job.city.value_or(""));
  // Clamped for the pages, so a stored 120 shows as 100 and -5 as 0. job_status_json sends the
  // stored number unclamped.
  view["progress_percent"] = std::clamp(job.progress_percent, 0, 100);
  view["progress_message"] = job.progress_message.value_or("");
  view["cancel_requested"] = job.cancel_requested != 0;
  // Depends on job_view having set `is_active` as a boolean, since get<bool> throws on any other
  // type. A job already asked to cancel cannot be cancelled again.
  view["can_cancel"] = view["is_active"].get<bool>() && job.cancel_requested == 0;
  // The outcome of the newest upload to the CRM, for jobs started over the bridge.
  view["bridge_sync"] = nullptr;
  // There is no break, so a later match overwrites an earlier one and the last matching event in
  // the returned order wins. This relies on the events coming oldest first. Without a match among
  // the events asked for (limit 40), the value stays null.
  for (const auto& event : services::jobs::SearchJobService::recent_scan_events(job, 40)) {
    if (event.type == "sync_seguro" || event.type == "sync_seguro_error") {
      view["bridge_sync"] = {{"message", event.message}, {"ok", event.type == "sync_seguro"}};
    }
  }
  return view;
}

// ordered_json keeps the keys in the order written here, so moving a line changes the order in the
// output.
nlohmann::ordered_json summary_counts_json(const services::jobs::CompanySearchSummary& summary) {
  return {{"job_count", summary.job_count},
          {"running_count", summary.running_count},
          {"queued_count", summary.queued_count},
          {"completed_count", summary.completed_count},
          {"failed_count", summary.failed_count},
          {"canceled_count", summary.canceled_count},
          {"city_total_count", summary.city_total_count},
          {"city_completed_count", summary.city_completed_count},
          {"city_remaining_count", summary.city_remaining_count},
          {"total_raw_found", summary.total_raw_found},
          {"total_new_found", summary.total_new_found},
          {"total_duplicate_hits", summary.total_duplicate_hits},
          {"empty_completed_count", summary.empty_completed_count},
          {"insight", summary.insight}};
}

void add_city_progress_texts(nlohmann::json& summary, long long completed, long long total, long long remaining) {
  // The noun agrees with the total, not with the completed count.
  summary["city_covered_text"] = std::to_string(completed) + " de " + counted(total, "ciudad cubierta", "ciudades cubiertas");
  summary["city_remaining_text"] = counted(remaining, "pendiente", "pendientes");
}

nlohmann::json summary_view(const services::jobs::CompanySearchSummary& summary) {
  // Multiplying before the integer division keeps the precision: 2 of 3 gives 200 / 3 = 66,
  // whereas 2 / 3 first would give 0. The result rounds down, so 199 of 200 shows 99 and not 100.
  // The test on the total avoids dividing by zero and gives 0 for a search without cities.
  long long percent =
      summary.city_total_count > 0 ? summary.city_completed_count * 100 / summary.city_total_count : 0;
  // Copying into a plain json drops the written key order, as that type sorts its keys. It must
  // come before the additions below, which extend this object.
  nlohmann::json view = summary_counts_json(summary);
  view["has_remaining_cities"] = summary.city_remaining_count > 0;
  add_city_progress_texts(view, summary.city_completed_count, summary.city_total_count, summary.city_remaining_count);
  // Caps the figure when more cities are completed than the total holds: 5 of 4 gives 125, shown
  // as 100.
  view["city_progress_percent"] = std::min(100LL, percent);
  view["jobs_with_hits_count"] = summary.jobs_with_hits_count;
  // Both branches must have the same type, hence the explicit json around nullptr.
  view["latest_job"] = summary.latest_job ? company_job_view(*summary.latest_job) : nlohmann::json(nullptr);
  return view;
}

nlohmann::json overview_view(const services::jobs::CompanySearchOverview& overview) {
  return {{"city_count", overview.city_count},
          {"city_preview", overview.city_preview},
          {"city_preview_text", [&] {
             // Joins the preview with separators only between names: "Salta" and "Jujuy" give
             // "Salta, Jujuy", and an empty preview gives "".
             std::string joined;
             for (const auto& city : overview.city_preview) joined += (joined.empty() ? "" : ", ") + city;
             return joined;
           }()},
          {"city_extra_count", overview.city_extra_count},
          {"has_extra_cities", overview.city_extra_count > 0},
          {"last_status", overview.last_status},
          {"has_recent_job", overview.has_recent_job}};
}

nlohmann::json search_jobs_view(const std::vector<std::shared_ptr<models::SearchJob>>& jobs) {
  // Created as an array so that a search without jobs yields [] and not null. The pointers in
  // `jobs` are dereferenced directly and must not be null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& job : jobs) {
    list.push_back({{"id", job->id},
                    {"source_city", job->source_city.value_or(job->city.value_or(""))},
                    {"status", job->status},
                    {"status_label", job_status_label(job->status)},
                    {"total_raw", job->total_raw},
                    {"total_processed", job->total_processed},
                    {"total_duplicates", job->total_duplicates}});
  }
  return list;
}

nlohmann::ordered_json job_status_json(const models::SearchJob& job) {
  return {{"id", job.id},
          {"status", job.status},
          {"progress_percent", job.progress_percent},
          {"progress_message", job.progress_message.value_or("")},
          {"total_raw", job.total_raw},
          {"total_processed", job.total_processed},
          {"total_duplicates", job.total_duplicates}};
}

}  // namespace glants::web
