// The operator's job routes: the home page with the new-job form, job creation,
// the job page, its live data and the job actions (approve, cancel, resume).
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/web/json_writer.h"
#include "app/config/config.h"
#include "app/models/models.h"
#include "app/models/schemas.h"
#include "app/services/jobs/service.h"
#include "app/services/taxonomy.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/web/app.h"
#include "app/web/job_views.h"
#include "app/web/job_form_problems.h"
#include "app/web/labels.h"
#include "app/web/lead_list.h"
#include "app/web/lead_routes.h"
#include "app/web/lead_views.h"
#include "app/web/live_cache.h"
#include "app/web/request_job_service.h"
#include "app/web/route_context.h"
#include "app/queue/worker_queue.h"
#include "app/models/enums/job_status.h"

namespace glants::web {
namespace {

using nlohmann::ordered_json;

// A job form that cannot become a job request; the message is the user's.
class JobFormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<std::string> trimmed_field(const Request& request, const std::string& name) {
  auto value = request.form_value(name);
  if (!value) return std::nullopt;
  return util::text::trim_whitespace(*value);
}

// A whole decimal number (the forms' one rule, parse_whole_number) that fits an
// int; anything else (an empty text included) refuses the form.
int whole_number(const std::string& text, const std::string& message) {
  auto value = parse_whole_number(text);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    throw JobFormError(message);
  }
  return static_cast<int>(*value);
}

// A finite decimal number, or absent for an empty text. A decimal comma, as
// Argentines write it ("-32,95"), reads as the point.
std::optional<double> decimal_number(std::string text, const std::string& message) {
  if (text.empty()) return std::nullopt;
  if (std::count(text.begin(), text.end(), ',') == 1 && text.find('.') == std::string::npos) {
    text[text.find(',')] = '.';
  }
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || !std::isfinite(value)) throw JobFormError(message);
  return value;
}

// The form's values as submitted (trimmed), which is what the remembered form
// stores and what the home page shows again when the form is refused.
struct SubmittedJobForm {
  // Numbers are held as text so that a refused form can be shown again exactly as typed, even when
  // it holds no number at all.
  std::string name, zone_mode, city, latitude, longitude, radius_meters, max_results_per_keyword, keywords_raw;
  // Keeps a missing city apart from a blank one for the job request, while `city` is the flattened
  // text for showing and remembering.
  std::optional<std::string> city_field;
  bool search_emails = false, search_socials = false;
  std::string source_scope;
};

SubmittedJobForm read_job_form(const Request& request) {
  SubmittedJobForm form;
  form.name = trimmed_field(request, "name").value_or("");
  form.zone_mode = trimmed_field(request, "zone_mode").value_or("city");
  form.city_field = trimmed_field(request, "city");
  form.city = form.city_field.value_or("");
  form.latitude = trimmed_field(request, "latitude").value_or("");
  form.longitude = trimmed_field(request, "longitude").value_or("");
  form.radius_meters = trimmed_field(request, "radius_meters").value_or("50000");
  form.keywords_raw = trimmed_field(request, "keywords_raw").value_or("");
  form.max_results_per_keyword = trimmed_field(request, "max_results_per_keyword").value_or("20");
  form.search_emails = request.form_value("search_emails").has_value();
  form.search_socials = request.form_value("search_socials").has_value();
  std::string scope = util::text::to_lower(trimmed_field(request, "source_scope").value_or(""));
  form.source_scope = scope.empty() ? "paginas_amarillas" : scope;
  return form;
}

// The job request of the form; a number that cannot be read goes to `problems`
// with its field, which then keeps the request's default.
models::schemas::SearchJobCreate job_request(const SubmittedJobForm& form, std::vector<FieldProblem>& problems) {
  models::schemas::SearchJobCreate payload;
  payload.name = form.name;
  payload.zone_mode = form.zone_mode;
  payload.city = form.city_field;
  auto read = [&problems](const char* field, auto parse) {
    try {
      parse();
    } catch (const JobFormError& error) {
      problems.push_back({field, error.what()});
    }
  };
  read("latitude", [&] { payload.latitude = decimal_number(form.latitude, "La latitud debe ser un número, por ejemplo -32,9468"); });
  read("longitude", [&] { payload.longitude = decimal_number(form.longitude, "La longitud debe ser un número, por ejemplo -60,6393"); });
  read("radius_meters", [&] { payload.radius_meters = whole_number(form.radius_meters, "El radio debe ser un número entero de metros"); });
  payload.keywords_raw = form.keywords_raw;
  read("max_results_per_keyword", [&] {
    payload.max_results_per_keyword = whole_number(
        form.max_results_per_keyword, "El máximo de resultados por palabra clave debe ser un número entero");
  });
  payload.search_emails = form.search_emails;
  payload.search_socials = form.search_socials;
  payload.source_scope = form.source_scope;
  return payload;
}

// The form's values, keys in the remembered form's order. With `parsed`, the
// numbers are the parsed ones (what is remembered); without, every text stays as
// typed (what a refused form shows again).
ordered_json form_values(const SubmittedJobForm& form, const models::schemas::SearchJobCreate* parsed) {
  ordered_json radius = parsed ? ordered_json(parsed->radius_meters) : ordered_json(form.radius_meters);
  ordered_json maximum =
      parsed ? ordered_json(parsed->max_results_per_keyword) : ordered_json(form.max_results_per_keyword);
  return ordered_json{{"name", form.name},
                      {"zone_mode", form.zone_mode},
                      {"city", form.city},
                      {"latitude", form.latitude},
                      {"longitude", form.longitude},
                      {"radius_meters", radius},
                      {"max_results_per_keyword", maximum},
                      {"keywords_raw", form.keywords_raw},
                      {"search_emails", form.search_emails},
                      {"search_socials", form.search_socials},
                      {"source_scope", form.source_scope}};
}

// The home page: every job, the counts and the new-job form, prefilled with
// `submitted` when given, else with the remembered form.
Response home_page(const RouteContext& context, const Request& request,
                   const std::optional<ordered_json>& submitted = std::nullopt,
                   const std::vector<FieldProblem>& problems = {}, int status = 200) {
  RequestJobService service(context);
  services::taxonomy::TaxonomyService taxonomy(service.db());
  ordered_json defaults = submitted ? *submitted : service.get_demo_preferences();
  services::jobs::HomeCounts counts = service.home_counts();
  const config::Settings& settings = context.settings;
  std::vector<std::string> groups = taxonomy.distinct_groups();
  ordered_json jobs_list = ordered_json::array();
  for (const auto& job : service.list_jobs()) jobs_list.push_back(job_view(*job));
  ordered_json page = {
      {"page_title", "Inicio"},
      {"jobs", jobs_list},
      {"counts",
       {{"jobs", counts.jobs},
        {"pending", counts.pending},
        {"approved", counts.approved},
        {"discarded", counts.discarded},
        {"scheduled", counts.scheduled}}},
      // Only what a page may show: no credentials or secrets.
      {"settings",
       {{"app_env", settings.app_env},
        {"job_worker_concurrency", settings.job_worker_concurrency},
        {"default_radius_meters", settings.default_radius_meters},
        {"default_max_results_per_keyword", settings.default_max_results_per_keyword},
        {"enterprise_client_mode", settings.enterprise_client_mode}}},
      {"taxonomy_groups", category_group_choices(groups)},
      {"has_taxonomy_groups", !groups.empty()},
      {"has_jobs", !jobs_list.empty()},
      {"jobs_count_text", counted(static_cast<long long>(jobs_list.size()), "búsqueda en total", "búsquedas en total")},
      {"defaults", defaults},
      {"form", job_form_view(defaults, settings, problems)},
  };
  return context.app.render(request, "home.html", nlohmann::json(page), status);
}

std::shared_ptr<models::SearchJob> existing_job(services::jobs::SearchJobService& service, long long job_id) {
  auto job = service.get_job(job_id);
  if (!job) throw HttpException(404, "Job no encontrado");
  return job;
}

services::jobs::LeadFilters job_filters(const Request& request, long long job_id) {
  services::jobs::LeadFilters filters = lead_filters_from_query(request);
  filters.job_id = job_id;
  filters.only_new = query_flag(request, "only_new", true);
  return filters;
}

constexpr int kGroupsPerPage = 50;

// A whole number of the query string, 0 when missing or not a number.
long long query_number(const Request& request, const char* name) {
  auto text = request.query_value(name);
  if (!text) return 0;
  try {
    return std::stoll(*text);
  } catch (const std::exception&) {
    return 0;
  }
}

Response job_page(const RouteContext& routes, Request& request) {
  RequestJobService service(routes);
  long long job_id = request.param("job_id");
  auto job = existing_job(service, job_id);
  services::jobs::LeadFilters filters = job_filters(request, job_id);

  // The groups a page at a time as well: a large job holds tens of thousands.
  long long groups_from = std::max(0LL, query_number(request, "groups_from"));
  auto shown_groups = service.duplicate_groups(job_id, groups_from, kGroupsPerPage + 1);
  bool more_groups = shown_groups.size() > static_cast<size_t>(kGroupsPerPage);
  if (more_groups) shown_groups.pop_back();
  std::vector<std::string> keys;
  for (const auto& group : shown_groups) keys.push_back(group.duplicate_group_key);
  auto primaries = service.group_primary_leads(job_id, keys);
  ordered_json groups = ordered_json::array();
  for (const auto& group : shown_groups) {
    ordered_json entry = {{"duplicate_group_key", group.duplicate_group_key},
                          {"lead_count", group.lead_count},
                          {"sample_name", group.sample_name}};
    auto primary = primaries.find(group.duplicate_group_key);
    if (primary != primaries.end()) entry["primary_lead"] = lead_page_view(*primary->second);
    groups.push_back(std::move(entry));
  }
  services::jobs::LiveMetrics metrics;
  std::string live = live_data(service, *job, &metrics);
  std::string here = request.path + (request.query_string.empty() ? "" : "?" + request.query_string);
  std::string query = query_without_paging(request);
  std::string list_query = "?job_id=" + std::to_string(job_id) + (query.empty() ? "" : "&" + query);
  JobPageData data{*job,
                   std::move(groups),
                   service.distinct_cities(job_id),
                   service.distinct_categories(job_id),
                   filters,
                   std::move(live),
                   metrics,
                   here,
                   "/api/leads/map" + list_query};
  nlohmann::json context = job_page_context(data);
  std::string groups_base = "/jobs/" + std::to_string(job_id) + "?" + (query.empty() ? "" : query + "&");
  // Null when there is no such link: the template's sections treat any text as present.
  context["more_groups_url"] =
      more_groups ? nlohmann::json(groups_base + "groups_from=" + std::to_string(groups_from + kGroupsPerPage) + "#groups")
                  : nlohmann::json(nullptr);
  context["first_groups_url"] =
      groups_from > 0 ? nlohmann::json(groups_base + "groups_from=0#groups") : nlohmann::json(nullptr);
  context.update(lead_list_context(service, filters, request, {"/leads/", here, true}, "/api/leads/page" + list_query));
  return routes.app.render(request, "job_detail.html", context);
}

// POST /jobs: a refused form shows the home page again with every problem
// beside its field and the values as typed, so the operator learns what to
// fix; nothing is stored.
Response create_job(const RouteContext& context, Request& request) {
  SubmittedJobForm form = read_job_form(request);
  std::vector<FieldProblem> problems;
  models::schemas::SearchJobCreate payload = job_request(form, problems);
  problems = job_request_problems(payload, std::move(problems));
  if (!problems.empty()) return home_page(context, request, form_values(form, nullptr), problems, 422);
  payload.validate();  // passes: it normalizes the zone mode and the source scope
  RequestJobService service(context);
  try {
    service.ensure_queue_room();
  } catch (const services::jobs::JobQueueFullError& error) {
    return home_page(context, request, form_values(form, nullptr), {{"", error.what()}}, 429);
  }
  service.save_demo_preferences(form_values(form, &payload));
  long long job_id = service.create_job(payload)->id;
  Response response = Response::redirect("/jobs/" + std::to_string(job_id));
  response.after_send.push_back([job_id] { queue::launch_job_worker(job_id); });
  return response;
}

Response back_to_job(const Request& request, long long job_id) {
  return Response::redirect(safe_next_url(request.form_value("next_url"), "/jobs/" + std::to_string(job_id)));
}

Response approve_job_with_phone(const RouteContext& context, Request& request) {
  RequestJobService service(context);
  long long job_id = request.param("job_id");
  existing_job(service, job_id);
  service.approve_all_with_phone(job_id);
  return back_to_job(request, job_id);
}

Response cancel_job(const RouteContext& context, Request& request) {
  RequestJobService service(context);
  long long job_id = request.param("job_id");
  if (!service.cancel_job(job_id)) throw HttpException(404, "Job no encontrado");
  return back_to_job(request, job_id);
}

Response resume_job(const RouteContext& context, Request& request) {
  RequestJobService service(context);
  long long job_id = request.param("job_id");
  auto job = service.resume_job(job_id);
  if (!job) throw HttpException(404, "Job no encontrado");
  Response response = back_to_job(request, job_id);
  if (is_job_status(job->status, models::enums::JobStatus::queued)) {
    response.after_send.push_back([job_id] { queue::launch_job_worker(job_id); });
  }
  return response;
}

Response approve_job_visible_with_phone(const RouteContext& context, Request& request) {
  RequestJobService service(context);
  long long job_id = request.param("job_id");
  existing_job(service, job_id);
  int approved = service.approve_recent_with_phone(job_id, 16);
  return json_answer(nlohmann::json{{"approved", approved}});
}

Response job_live(const RouteContext& context, Request& request) {
  long long job_id = request.param("job_id");
  auto answer = live_answer_cache().answer(*context.engine, job_id, [&]() -> std::optional<std::string> {
    RequestJobService service(context);
    auto job = service.get_job(job_id);
    if (!job) return std::nullopt;
    return live_data(service, *job);
  });
  if (!answer) throw HttpException(404, "Job no encontrado");
  return Response::json_text(*answer);
}

}  // namespace

void register_home_route(WebApplication& app) {
  auto context = route_context(app);
  app.router->add("GET", "/", "home",
                  with_context(context, [](const RouteContext& routes, Request& request) { return home_page(routes, request); }));
}

void register_job_routes(WebApplication& app) {
  auto context = route_context(app);
  app.router->add("POST", "/jobs", "create_job", with_context(context, create_job));
  app.router->add("GET", "/jobs/{job_id}", "job_detail", with_context(context, job_page));
}

void register_job_action_routes(WebApplication& app) {
  auto context = route_context(app);
  app.router->add("POST", "/jobs/{job_id}/approve-phone", "approve_job_with_phone",
                  with_context(context, approve_job_with_phone));
  app.router->add("POST", "/jobs/{job_id}/cancel", "cancel_job", with_context(context, cancel_job));
  app.router->add("POST", "/jobs/{job_id}/resume", "resume_job", with_context(context, resume_job));
  app.router->add("POST", "/api/jobs/{job_id}/approve-visible-phone", "approve_job_visible_with_phone",
                  with_context(context, approve_job_visible_with_phone));
  app.router->add("GET", "/api/jobs/{job_id}/live", "job_live", with_context(context, job_live));
  // A poll of a job nobody wrote since is answered from the kept answer on the I/O thread.
  app.router->add_quick("job_live", [context](Request& request) -> std::optional<Response> {
    auto answer = live_answer_cache().kept(*context->engine, request.param("job_id"));
    if (!answer) return std::nullopt;
    return Response::json_text(*answer);
  });
}

}  // namespace glants::web
