#include "app/web/job_views.h"

#include <algorithm>

#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/web/http.h"

namespace glants::web {
namespace {

using nlohmann::ordered_json;

ordered_json value_json(const db::Value& value) {
  if (auto number = std::get_if<long long>(&value)) return *number;
  if (auto real = std::get_if<double>(&value)) return *real;
  if (auto text = std::get_if<std::string>(&value)) return *text;
  if (auto stamp = std::get_if<db::DateTime>(&value)) return db::format_datetime(*stamp);
  return nullptr;
}

template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

std::string badge_class(const std::string& status) {
  static const char* const kKnown[] = {"queued",  "running",   "completed", "failed", "canceled",
                                       "pending", "approved", "discarded", "merged"};
  for (const char* known : kKnown) {
    if (status == known) return std::string("badge-") + known;
  }
  return "badge-neutral";
}

// A link target from the open web, only when it is plain http(s): a
// "javascript:" website must not become a clickable script.
ordered_json web_link(const std::optional<std::string>& url) {
  if (!url) return nullptr;
  std::string lowered = text::to_lower(text::trim_whitespace(*url));
  if (lowered.rfind("http://", 0) != 0 && lowered.rfind("https://", 0) != 0) return nullptr;
  return text::trim_whitespace(*url);
}

// The group a lead is shown under: its category group, or its category text.
std::optional<std::string> shown_category(const models::Lead& lead) {
  if (lead.category_group && !lead.category_group->empty()) return lead.category_group;
  return lead.category_text;
}

ordered_json parsed_or(const std::optional<std::string>& text, ordered_json fallback) {
  if (!text || text->empty()) return fallback;
  auto parsed = ordered_json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || parsed.type() != fallback.type()) return fallback;
  return parsed;
}

// The job's metadata for the page, without the bridge token (sealed or not, a
// page never carries it).
ordered_json job_meta_view(const models::SearchJob& job) {
  ordered_json meta = parsed_or(job.source_meta_json, ordered_json::object());
  if (auto bridge = meta.find("remote_bridge"); bridge != meta.end() && bridge->is_object()) bridge->erase("token");
  return meta;
}

// The time of a stored UTC stamp without seconds, "2025-03-04 12:15".
std::string minutes_text(const std::optional<db::DateTime>& stamp) {
  if (!stamp) return "";
  return db::format_datetime(*stamp).substr(0, 16);
}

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
  return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// Which form field a refusal message concerns, so the field can be marked.
std::optional<std::string> field_of_message(const std::string& message) {
  static const std::pair<const char*, const char*> kNeedles[] = {
      {"max_results_per_keyword", "max_results_per_keyword"},
      {"máximo por keyword", "max_results_per_keyword"},
      {"keyword", "keywords_raw"},
      {"radius_meters", "radius_meters"},
      {"radio", "radius_meters"},
      {"latitud", "latitude"},
      {"longitud", "longitude"},
      {"zone_mode debe", "zone_mode"},  // "... city o coords" names no missing city
      {"ciudad", "city"},
      {"city", "city"},
      {"zone_mode", "zone_mode"},
      {"source_scope", "source_scope"},
      {"name", "name"},
      {"nombre", "name"},
  };
  std::string lowered = text::to_lower(message);
  for (const auto& [needle, field] : kNeedles) {
    if (lowered.find(needle) != std::string::npos) return std::string(field);
  }
  return std::nullopt;
}

ordered_json live_job(const models::SearchJob& job, const std::optional<jobs::SearchPlan>& plan) {
  std::optional<std::string> label = job.current_scan_label;
  if (!label || label->empty()) {
    label = plan ? jobs::SearchJobService::infer_current_scan_label(job.progress_message, plan->centers)
                 : std::nullopt;
  }
  return ordered_json{{"id", job.id},
                      {"status", job.status},
                      {"progress_percent", job.progress_percent},
                      {"progress_message", optional_json(job.progress_message)},
                      {"current_keyword", optional_json(job.current_keyword)},
                      {"current_scan_label", optional_json(label)},
                      {"processed_keywords", job.processed_keywords},
                      {"total_keywords", job.total_keywords},
                      {"total_raw", job.total_raw},
                      {"total_processed", job.total_processed},
                      {"total_duplicates", job.total_duplicates},
                      {"total_review_pending", job.total_review_pending},
                      {"latitude", optional_json(job.latitude)},
                      {"longitude", optional_json(job.longitude)},
                      {"error_message", optional_json(job.error_message)}};
}

ordered_json metrics_json(const jobs::LiveMetrics& m) {
  return ordered_json{{"total", m.total},
                      {"new_count", m.new_count},
                      {"historical_count", m.historical_count},
                      {"approved_count", m.approved_count},
                      {"discarded_count", m.discarded_count},
                      {"pending_count", m.pending_count},
                      {"with_phone_count", m.with_phone_count},
                      {"subzones_completed", m.subzones_completed},
                      {"subzones_total", m.subzones_total}};
}

ordered_json options(const std::vector<std::string>& values, const std::optional<std::string>& selected) {
  ordered_json list = ordered_json::array();
  for (const auto& value : values) list.push_back({{"value", value}, {"selected", selected && *selected == value}});
  return list;
}

}  // namespace

std::string job_status_label(const std::string& status) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"queued", "En cola"}, {"running", "En curso"}, {"completed", "Completado"},
      {"failed", "Falló"},   {"canceled", "Cancelado"}};
  for (const auto& [known, label] : kLabels) {
    if (status == known) return label;
  }
  return status;
}

std::string review_status_label(const std::string& status) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"pending", "Pendiente"}, {"approved", "Aprobado"}, {"discarded", "Descartado"}, {"merged", "Fusionado"}};
  for (const auto& [known, label] : kLabels) {
    if (status == known) return label;
  }
  return status;
}

ordered_json job_view(const models::SearchJob& job) {
  const auto& table = models::SearchJob::table();
  db::ResultRow values = table.extract(&job);
  ordered_json out = ordered_json::object();
  for (size_t i = 0; i < table.columns.size(); ++i) out[table.columns[i].name] = value_json(values[i]);
  // The large JSON columns stay out of the page; the parts shown are below.
  out.erase("scan_events_json");
  out.erase("resume_state_json");
  // Holds the bridge entry; pages get it as job_meta, without the token.
  out.erase("source_meta_json");
  out["status_label"] = job_status_label(job.status);
  out["status_class"] = badge_class(job.status);
  out["is_active"] = job.status == "queued" || job.status == "running";
  out["is_failed"] = job.status == "failed";
  out["can_resume"] = job.status == "failed" || job.status == "canceled";
  out["can_cancel"] = job.status == "queued" || job.status == "running";
  out["created_text"] = minutes_text(job.created_at);
  out["keywords"] = parsed_or(job.keywords_json, ordered_json::array());
  out["has_keywords"] = !out["keywords"].empty();
  out["has_coordinates"] = job.latitude.has_value() && job.longitude.has_value();
  out["progress_class"] = job.status == "failed" ? "progress-failed"
                          : job.status == "canceled" ? "progress-canceled"
                          : job.status == "running" ? "is-active"
                                                    : "";
  return out;
}

ordered_json lead_view(const models::Lead& lead) {
  ordered_json out = {{"id", lead.id},
                      {"job_id", lead.job_id},
                      {"name", lead.name},
                      {"city", optional_json(lead.city)},
                      {"category", optional_json(shown_category(lead))},
                      {"phone", optional_json(lead.phone)},
                      {"email", optional_json(lead.email)},
                      {"website", optional_json(lead.website)},
                      {"website_href", web_link(lead.website)},
                      {"website_domain", optional_json(lead.website_domain)},
                      {"address", optional_json(lead.address)},
                      {"maps_url", optional_json(lead.maps_url)},
                      {"score", lead.score},
                      {"review_status", lead.review_status},
                      {"status_label", review_status_label(lead.review_status)},
                      {"status_class", badge_class(lead.review_status)},
                      {"is_pending", lead.review_status == "pending"},
                      {"duplicate_scope", optional_json(lead.duplicate_scope)},
                      {"is_historical", lead.duplicate_scope.value_or("") == "historical"},
                      {"source_keyword", lead.source_keyword}};
  return out;
}

ordered_json job_form_view(const ordered_json& defaults, const config::Settings& settings,
                           const std::optional<std::string>& error) {
  std::string zone_mode = text::to_lower(text_or(defaults, "zone_mode", "city"));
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
      {"invalid", ordered_json::object()},
  };
  if (error) {
    form["error"] = *error;
    if (auto field = field_of_message(*error)) form["invalid"][*field] = *error;
  }
  return form;
}

ordered_json live_data(jobs::SearchJobService& service, const models::SearchJob& job) {
  std::optional<jobs::SearchPlan> plan;
  if (job.latitude && job.longitude) plan = jobs::SearchJobService::get_search_plan_preview(job);

  ordered_json timeline = ordered_json::array();
  for (const auto& event : jobs::SearchJobService::recent_scan_events(job, 14)) {
    timeline.push_back({{"type", event.type},
                        {"message", event.message},
                        {"label", optional_json(event.label)},
                        {"keyword", optional_json(event.keyword)},
                        {"created_at", event.created_at}});
  }
  ordered_json leads = ordered_json::array();
  for (const auto& lead : service.recent_leads(job.id, 16)) {
    leads.push_back({{"id", lead->id},
                     {"name", lead->name},
                     {"city", optional_json(lead->city)},
                     {"category_group", optional_json(shown_category(*lead))},
                     {"phone", optional_json(lead->phone)},
                     {"score", lead->score},
                     {"review_status", lead->review_status},
                     {"latitude", optional_json(lead->latitude)},
                     {"longitude", optional_json(lead->longitude)},
                     {"maps_url", optional_json(lead->maps_url)},
                     {"duplicate_scope", optional_json(lead->duplicate_scope)}});
  }
  ordered_json points = ordered_json::array();
  for (const auto& lead : service.job_map_points(job.id, 250)) {
    points.push_back({{"id", lead->id},
                      {"name", lead->name},
                      {"city", optional_json(lead->city)},
                      {"category_group", optional_json(shown_category(*lead))},
                      {"phone", optional_json(lead->phone)},
                      {"latitude", optional_json(lead->latitude)},
                      {"longitude", optional_json(lead->longitude)},
                      {"review_status", lead->review_status}});
  }
  ordered_json centers = ordered_json::array();
  if (plan) {
    for (const auto& center : plan->centers) {
      centers.push_back({{"label", center.label},
                         {"latitude", center.latitude},
                         {"longitude", center.longitude},
                         {"radius_meters", plan->sector_radius_meters}});
    }
  }
  return ordered_json{{"job", live_job(job, plan)},
                      {"metrics", metrics_json(service.job_live_metrics(job.id))},
                      {"timeline", std::move(timeline)},
                      {"leads", std::move(leads)},
                      {"map_points", std::move(points)},
                      {"scan_centers", std::move(centers)}};
}

nlohmann::json job_page_context(const JobPageData& data) {
  const models::SearchJob& job = data.job;
  ordered_json leads = ordered_json::array();
  ordered_json points = ordered_json::array();
  for (const auto& lead : data.leads) {
    leads.push_back(lead_view(*lead));
    if (!lead->latitude || !lead->longitude) continue;
    points.push_back({{"id", lead->id},
                      {"name", lead->name},
                      {"city", optional_json(lead->city)},
                      {"category_group", optional_json(shown_category(*lead))},
                      {"phone", optional_json(lead->phone)},
                      {"lat", *lead->latitude},
                      {"lng", *lead->longitude},
                      {"status", lead->review_status}});
  }
  const jobs::LeadFilters& f = data.filters;
  ordered_json statuses = ordered_json::array();
  for (const char* status : {"pending", "approved", "discarded", "merged"}) {
    statuses.push_back({{"value", status},
                        {"label", review_status_label(status)},
                        {"selected", f.review_status && *f.review_status == status}});
  }
  ordered_json page_data = {{"live", data.live}, {"map_points", points}};
  ordered_json context = {
      {"page_title", "Job #" + std::to_string(job.id) + " · " + job.name},
      {"job", job_view(job)},
      {"job_meta", job_meta_view(job)},
      {"leads", leads},
      {"lead_count", leads.size()},
      {"has_leads", !leads.empty()},
      {"has_groups", !data.duplicate_groups.empty()},
      {"map_points", points},
      {"duplicate_groups", data.duplicate_groups},
      {"cities", data.cities},
      {"categories", data.categories},
      {"filters",
       {{"review_status", f.review_status.value_or("")},
        {"city", f.city.value_or("")},
        {"category_group", f.category_group.value_or("")},
        {"search", f.search.value_or("")},
        {"only_new", f.only_new}}},
      {"status_options", statuses},
      {"city_options", options(data.cities, f.city)},
      {"category_options", options(data.categories, f.category_group)},
      {"current_url", data.current_url},
      {"metrics", data.live["metrics"]},
      {"page_data_json", json_for_script(page_data.dump())},
  };
  return nlohmann::json(context);
}

}  // namespace glants::web
