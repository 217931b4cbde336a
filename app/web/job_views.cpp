/*
 * Builds the data behind the pages of a search job and its live updates. live_data writes JSON
 * text directly with JsonWriter, while the page views build JSON objects for the templates.
 * job_page_context puts a whole page together: it takes the live text and the figures from
 * JobPageData, adds the views of the job and merges in the filter form. One table of metric names
 * serves both the live text and the page view, so the two carry the same figures.
 */
#include "app/web/job_views.h"

#include <algorithm>

#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/web/db_value_json.h"
#include "app/web/display_time.h"
#include "app/web/form_problems.h"
#include "app/web/http.h"
#include "app/web/json_writer.h"
#include "app/web/lead_views.h"
#include "app/web/phone_view.h"
#include "app/models/enums/job_status.h"
#include "app/models/enums/review_status.h"

namespace glants::web {

using models::enums::JobStatus;
namespace {

using nlohmann::ordered_json;

template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The badge of a job or review status; one class for any other word.
std::string badge_class(const std::string& status) {
  // Job statuses are tried first, so a word known to both lists gets the job's badge. The class is
  // built from the enum's own text, so unknown stored text never ends up in a class name.
  if (auto job = models::enums::parse_job_status(status)) return "badge-" + std::string(to_text(*job));
  if (auto review = models::enums::parse_review_status(status)) return "badge-" + std::string(to_text(*review));
  return "badge-neutral";
}

// The group a lead is shown under: its category group, or its category text.
std::optional<std::string> shown_category(const models::Lead& lead) {
  // An empty group counts as none, so the lead falls back to its category text, which may itself
  // be absent.
  if (lead.category_group && !lead.category_group->empty()) return lead.category_group;
  return lead.category_text;
}

// The fallback also sets the type that is accepted: stored "[]" read with an object as fallback
// gives the empty object, so callers can rely on the type they asked for.
ordered_json parsed_or(const std::optional<std::string>& text, ordered_json fallback) {
  if (!text || text->empty()) return fallback;
  // The `false` turns exceptions off, so broken JSON comes back as a discarded value, which the
  // next line replaces with the fallback.
  auto parsed = ordered_json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || parsed.type() != fallback.type()) return fallback;
  return parsed;
}

// The job's metadata for the page, without the bridge token (sealed or not, a
// page never carries it).
ordered_json job_meta_view(const models::SearchJob& job) {
  ordered_json meta = parsed_or(job.source_meta_json, ordered_json::object());
  // The type check is needed because erasing by key throws on a value that is not an object. An
  // entry without a token is left as it is.
  if (auto bridge = meta.find("remote_bridge"); bridge != meta.end() && bridge->is_object()) bridge->erase("token");
  return meta;
}

// Gives a form value as text, whether it was stored as text or as a number: 5000 becomes "5000"
// and 2.5 becomes "2.5". A missing key, null, boolean, array or object gives the fallback, but an
// empty string is kept as the value.
std::string text_or(const ordered_json& object, const char* key, const std::string& fallback) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fallback;
  if (found->is_string()) return found->get<std::string>();
  if (found->is_number_integer()) return std::to_string(found->get<long long>());
  if (found->is_number()) return found->dump();
  return fallback;
}

bool flag_or(const ordered_json& object, const char* key, bool fallback) {
  auto found = object.find(key);
  // Only a real JSON boolean counts; the number 1 or the text "true" gives the fallback.
  return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

void write_live_job(JsonWriter& out, const models::SearchJob& job,
                    const std::optional<services::jobs::SearchPlan>& plan) {
  std::optional<std::string> label = job.current_scan_label;
  // The stored label wins. Otherwise it is worked out from the progress message and the plan's
  // centres, and without a plan it is null.
  if (!label || label->empty()) {
    label = plan ? services::jobs::SearchJobService::infer_current_scan_label(job.progress_message, plan->centers)
                 : std::nullopt;
  }
  out.begin_object()
      .field("id", job.id)
      .field("status", job.status)
      .field("progress_percent", job.progress_percent)
      .field("progress_message", job.progress_message)
      .field("current_keyword", job.current_keyword)
      .field("current_scan_label", label)
      .field("processed_keywords", job.processed_keywords)
      .field("total_keywords", job.total_keywords)
      .field("total_raw", job.total_raw)
      .field("total_processed", job.total_processed)
      .field("total_duplicates", job.total_duplicates)
      .field("total_review_pending", job.total_review_pending)
      .field("latitude", job.latitude)
      .field("longitude", job.longitude)
      .field("error_message", job.error_message)
      .end_object();
}

// The live figures by name, in the order of the live endpoint.
constexpr std::pair<const char*, long long services::jobs::LiveMetrics::*> kMetricFields[] = {
    {"total", &services::jobs::LiveMetrics::total},
    {"new_count", &services::jobs::LiveMetrics::new_count},
    {"historical_count", &services::jobs::LiveMetrics::historical_count},
    {"approved_count", &services::jobs::LiveMetrics::approved_count},
    {"discarded_count", &services::jobs::LiveMetrics::discarded_count},
    {"pending_count", &services::jobs::LiveMetrics::pending_count},
    {"with_phone_count", &services::jobs::LiveMetrics::with_phone_count},
    {"subzones_completed", &services::jobs::LiveMetrics::subzones_completed},
    {"subzones_total", &services::jobs::LiveMetrics::subzones_total},
};

void write_metrics(JsonWriter& out, const services::jobs::LiveMetrics& m) {
  out.begin_object();
  // Each entry pairs a name with a pointer to a member, and `m.*field` reads that member. A figure
  // added to the table therefore appears both here and in live_metrics_view.
  for (const auto& [name, field] : kMetricFields) out.field(name, m.*field);
  out.end_object();
}

}  // namespace

ordered_json live_metrics_view(const services::jobs::LiveMetrics& metrics) {
  ordered_json view = ordered_json::object();
  for (const auto& [name, field] : kMetricFields) view[name] = metrics.*field;
  return view;
}

// Words the bulk approval button and its question for none, one or many leads. With a count of 3
// and 1 hidden, the button says "Aprobar los 3 pendientes con teléfono" and the question ends by
// saying that it includes 1 already in the bank. With a count of 0 a question is still built, and
// `none` tells the page there is nothing to approve.
ordered_json approve_phone_view(const services::jobs::LiveMetrics& metrics) {
  const long long count = metrics.pending_with_phone_count;
  const long long hidden = metrics.historical_pending_with_phone_count;
  std::string button = count == 0   ? "Ninguno pendiente con teléfono"
                       : count == 1 ? "Aprobar el pendiente con teléfono"
                                    : "Aprobar los " + std::to_string(count) + " pendientes con teléfono";
  std::string confirm = count == 1 ? "¿Aprobar el lead pendiente con teléfono de esta búsqueda?"
                                   : "¿Aprobar los " + std::to_string(count) +
                                         " leads pendientes con teléfono de esta búsqueda?";
  if (hidden > 0) {
    confirm += hidden == 1 ? " Incluye 1 que ya estaba en el banco y no se ve con «Solo nuevos»."
                           : " Incluye " + std::to_string(hidden) +
                                 " que ya estaban en el banco y no se ven con «Solo nuevos».";
  }
  return {{"count", count}, {"button_text", button}, {"confirm_text", confirm}, {"none", count == 0}};
}

std::string job_status_label(const std::string& status) {
  auto known = models::enums::parse_job_status(status);
  // A status the enum does not know is shown as stored.
  if (!known) return status;
  switch (*known) {
    case JobStatus::queued: return "En cola";
    case JobStatus::running: return "En curso";
    case JobStatus::completed: return "Completado";
    case JobStatus::failed: return "Falló";
    case JobStatus::canceled: return "Cancelado";
  }
  // Reached only if a known status has no case above. With no default in the switch, a compiler
  // can warn when a new status is left out.
  return status;
}

ordered_json job_view(const models::SearchJob& job) {
  const auto& table = models::SearchJob::table();
  storage::ResultRow values = table.extract(&job);
  ordered_json out = ordered_json::object();
  // Values and columns are paired by position, so extract() must follow the order of
  // table.columns. Every column goes out under its own name, so a new column reaches the page
  // unless it is erased below.
  for (size_t i = 0; i < table.columns.size(); ++i) {
    out[table.columns[i].name] = db_value_json<ordered_json>(values[i]);
  }
  // The large JSON columns stay out of the page; the parts shown are below.
  out.erase("scan_events_json");
  out.erase("resume_state_json");
  // Holds the bridge entry; pages get it as job_meta, without the token.
  out.erase("source_meta_json");
  out["status_label"] = job_status_label(job.status);
  out["status_class"] = badge_class(job.status);
  const std::optional<JobStatus> status = models::enums::parse_job_status(job.status);
  // An unknown status leaves the optional empty, and then is_active, is_failed, can_resume and
  // can_cancel all come out false.
  out["is_active"] = status && is_active(*status);
  out["is_failed"] = status == JobStatus::failed;
  out["can_resume"] = status && stopped_early(*status);
  out["can_cancel"] = status && is_active(*status);
  out["created_text"] = display_utc(job.created_at);
  // Missing or broken keyword JSON gives an empty array, so the has_keywords test below can call
  // empty() on it directly.
  out["keywords"] = parsed_or(job.keywords_json, ordered_json::array());
  out["has_keywords"] = !out["keywords"].empty();
  out["has_coordinates"] = job.latitude.has_value() && job.longitude.has_value();
  // The sweep's messages count results of the sources ("352 nuevos, 112 ya estaban en el banco"):
  // the pages explain them beside the message, since the tiles count stored leads.
  out["message_counts_results"] = job.progress_message.value_or("").find(" nuevos") != std::string::npos;
  // Any other status, queued and completed included, gets an empty class.
  out["progress_class"] = status == JobStatus::failed     ? "progress-failed"
                          : status == JobStatus::canceled ? "progress-canceled"
                          : status == JobStatus::running  ? "is-active"
                                                          : "";
  return out;
}

namespace {

// The id of each form field's control on the home page.
const std::vector<FieldControl> kJobFormControls = {
    {"name", "job-name"},         {"zone_mode", "job-zone"},     {"city", "job-city"},
    {"latitude", "job-latitude"}, {"longitude", "job-longitude"}, {"radius_meters", "job-radius"},
    {"max_results_per_keyword", "job-max"}, {"keywords_raw", "job-keywords"},
};

}  // namespace

ordered_json job_form_view(const ordered_json& defaults, const config::Settings& settings,
                           const std::vector<FieldProblem>& problems) {
  // Lower-casing lets "COORDS" select coordinates. Any other word counts as city, so exactly one
  // of zone_city and zone_coords is true.
  std::string zone_mode = util::text::to_lower(text_or(defaults, "zone_mode", "city"));
  // The inputs are filled with text, so the numeric defaults from the settings are written out as
  // strings too. They apply when the key is missing or null, not when the user left an empty
  // string.
  ordered_json form = {
      {"name", text_or(defaults, "name", "")},
      {"city", text_or(defaults, "city", "")},
      {"latitude", text_or(defaults, "latitude", "")},
      {"longitude", text_or(defaults, "longitude", "")},
      {"radius_meters", text_or(defaults, "radius_meters", std::to_string(settings.default_radius_meters))},
      {"max_results_per_keyword",
       text_or(defaults, "max_results_per_keyword", std::to_string(settings.default_max_results_per_keyword))},
      {"keywords_raw", text_or(defaults, "keywords_raw", "")},
      {"zone_city", zone_mode != "coords"},
      {"zone_coords", zone_mode == "coords"},
      {"search_emails", flag_or(defaults, "search_emails", true)},
      {"search_socials", flag_or(defaults, "search_socials", true)},
  };
  // source_scope has no control in the table above, so its problem is listed with a null field_id
  // and has no text beside a field.
  const nlohmann::json listed = form_problems_view(problems, kJobFormControls);
  // Puts has_problems, problems and invalid at the top level beside the field values; a form field
  // with one of those names would be overwritten.
  for (const auto& [key, value] : listed.items()) form[key] = value;
  return form;
}

std::string live_data(services::jobs::SearchJobService& service, const models::SearchJob& job,
                      services::jobs::LiveMetrics* metrics) {
  std::optional<services::jobs::SearchPlan> plan;
  // A plan needs both coordinates. Without one, scan_centers below stays an empty array and no
  // label can be inferred.
  if (job.latitude && job.longitude) plan = services::jobs::SearchJobService::get_search_plan_preview(job);
  services::jobs::LiveMetrics figures = service.job_live_metrics(job.id);
  // Hands the same figures to a caller that wants them, so the page's tiles can match the live
  // text without a second query. `metrics` may be null.
  if (metrics) *metrics = figures;

  JsonWriter out;
  out.begin_object().key("job");
  write_live_job(out, job, plan);
  out.key("metrics");
  write_metrics(out, figures);

  // This list and the three after it are written even when they hold nothing, so a reader finds an
  // array under each key.
  out.key("timeline").begin_array();
  for (const auto& event : services::jobs::SearchJobService::recent_scan_events(job, 14)) {
    out.begin_object()
        .field("type", event.type)
        .field("message", event.message)
        .field("label", event.label)
        .field("keyword", event.keyword)
        .field("created_at", event.created_at)
        .end_object();
  }
  out.end_array();

  out.key("leads").begin_array();
  for (const auto& lead : service.recent_leads(job.id, 16)) {
    // The phone as dialled as well, for the table of the newest leads.
    std::optional<PhoneView> phone = phone_view(lead->phone);
    // `phone` goes out as stored. `phone_display` is null when phone_view gives nothing, and
    // `phone_tel` is also null when there is a display form but no link to dial.
    out.begin_object()
        .field("id", lead->id)
        .field("name", lead->name)
        .field("city", lead->city)
        .field("category_group", shown_category(*lead))
        .field("phone", lead->phone)
        .field("phone_display", phone ? std::optional<std::string>(phone->display) : std::nullopt)
        .field("phone_tel", phone && !phone->tel_url.empty() ? std::optional<std::string>(phone->tel_url) : std::nullopt)
        .field("score", lead->score)
        .field("review_status", lead->review_status)
        .field("latitude", lead->latitude)
        .field("longitude", lead->longitude)
        .field("maps_url", lead->maps_url)
        .field("duplicate_scope", lead->duplicate_scope)
        .end_object();
  }
  out.end_array();

  out.key("map_points").begin_array();
  for (const auto& point : service.job_map_points(job.id, 250)) {
    out.begin_object();
    // The helper adds its fields to the object opened just above and leaves it open for the ones
    // that follow, so it must run between begin_object() and end_object().
    write_map_point_fields(out, point);
    out.field("latitude", point.latitude)
        .field("longitude", point.longitude)
        .field("review_status", point.review_status)
        .end_object();
  }
  out.end_array();

  out.key("scan_centers").begin_array();
  if (plan) {
    // Every centre carries the plan's one sector radius.
    for (const auto& center : plan->centers) {
      out.begin_object()
          .field("label", center.label)
          .field("latitude", center.latitude)
          .field("longitude", center.longitude)
          .field("radius_meters", plan->sector_radius_meters)
          .end_object();
    }
  }
  out.end_array();
  out.end_object();
  return out.take();
}

nlohmann::json job_page_context(const JobPageData& data) {
  const models::SearchJob& job = data.job;
  // data.live is already JSON text and is joined in without parsing, so it must be one complete
  // JSON value: {"job":1} gives {"live":{"job":1}}. The result passes through json_for_script
  // below before it goes into the page.
  std::string page_data = "{\"live\":" + data.live + "}";
  ordered_json context = {
      {"page_title", job.name + " · Búsqueda #" + std::to_string(job.id)},
      {"job", job_view(job)},
      {"job_meta", job_meta_view(job)},
      {"map_api", data.map_api},
      {"has_groups", !data.duplicate_groups.empty()},
      {"duplicate_groups", data.duplicate_groups},
      {"cities", data.cities},
      {"categories", data.categories},
      {"current_url", data.current_url},
      {"metrics", live_metrics_view(data.metrics)},
      {"approve_phone", approve_phone_view(data.metrics)},
      {"page_data_json", json_for_script(page_data)},
  };
  // The exports take the list's filters (all but only_new: they always hold every scope).
  std::string filter_query = lead_filter_query(data.filters);
  // The "?" is added only when there is a filter: "a=1" gives "?a=1" and no filter gives an empty
  // string, so a template can append the value to an export address as it is.
  context["export_query"] = filter_query.empty() ? "" : "?" + filter_query;
  context["export_filtered"] = !filter_query.empty();
  nlohmann::json page(context);
  // update() replaces keys that already exist, so a filter form key with the same name as one
  // above would win. New keys in either place must not collide.
  page.update(job_lead_filter_form_view(data.filters, data.cities, data.categories));
  return page;
}

}  // namespace glants::web
