// The company workspace routes: login and logout, the dashboard of the
// company's saved searches, starting one, the company job page with its
// actions, the quick review of a lead and the two JSON endpoints the pages poll.
#include <functional>
#include <nlohmann/json.hpp>

#include "app/web/json_writer.h"
#include "app/config/config.h"
#include "app/storage/database.h"
#include "app/services/jobs/service.h"
#include "app/services/remote_bridge.h"
#include "app/web/app.h"
#include "app/web/company_bridge.h"
#include "app/web/company_session.h"
#include "app/web/company_views.h"
#include "app/web/job_views.h"
#include "app/web/lead_list.h"
#include "app/web/lead_routes.h"
#include "app/web/lead_views.h"
#include "app/web/login_throttle.h"
#include "app/web/request_job_service.h"
#include "app/web/route_context.h"
#include "app/web/forms.h"
#include "app/queue/worker_queue.h"
#include "app/models/enums/job_status.h"

namespace glants::web {
namespace {

constexpr const char* kLoginFailed = "No pude validar ese usuario o no tiene rango admin.";
constexpr const char* kBridgeLoginFailed = "No pude validar ese usuario en el puente seguro.";

// Renders the form for the first visit and for refused attempts alike; the caller picks the status
// (200, 401 or 429). The typed e-mail goes back into the context, the password does not.
Response login_page(const WebApplication& app, const Request& request, const std::string& error,
                    const std::string& email, int status) {
  nlohmann::json context = {{"page_title", "Ingreso de empresas"}, {"email", email}, {"company_page", true}};
  // The layout shows its error slot only for a present value.
  context["error"] = error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error);
  return app.render(request, "enterprise_login.html", context, status);
}

// Texts for starts that run nothing: the first goes out with 403 and a paused search with 400,
// both as errors, while a search with no city left is a notice with 200.
constexpr const char* kNoNewSearches =
    "La app local no crea busquedas nuevas. Crea o edita la programacion desde el CRM web y despues iniciarla aca.";
constexpr const char* kPaused = "Esta programacion esta pausada desde el CRM web.";
constexpr const char* kNoPendingCity = "La programacion no tiene ciudades pendientes para iniciar.";

// Copies the session's pairs into a JSON object for the templates of the dashboard and the job
// page. The copy takes every key but one, so another secret added to the session payload would
// need its own exclusion here.
nlohmann::json session_view(const CompanySession& session) {
  nlohmann::json company = nlohmann::json::object();
  for (const auto& [key, value] : session.payload) {
    if (key != "bridge_token") company[key] = value;  // the bridge token never reaches a page
  }
  return company;
}

nlohmann::json message_or_null(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// The company action routes return only into the company workspace.
std::string company_next_url(const std::optional<std::string>& next_url, const std::string& fallback) {
  // rfind from position 0 can match only at the start, so this is a prefix test: "/empresa/jobs/5"
  // is kept, while "/jobs/5" or an absent value gives the fallback.
  if (next_url && next_url->rfind("/empresa", 0) == 0) return *next_url;
  return fallback;
}

nlohmann::json worker_json() {
  nlohmann::json workers = nlohmann::json::object();
  for (const auto& [key, value] : queue::worker_snapshot()) workers[key] = value;
  return workers;
}

// One saved search of the local dashboard with what its card needs, gathered by local_cards before
// any JSON is made. The two limits differ in their base: auto_city_limit is worked out from the
// overview's city count, next_batch_cities from the cities still pending.
struct SearchCard {
  std::shared_ptr<models::CompanySearchConfig> search;
  services::jobs::CompanySearchSummary summary;
  services::jobs::CompanySearchOverview overview;
  std::optional<int> auto_city_limit;
  std::optional<int> next_batch_cities;  // what the start button takes now: the limit over the pending cities
  bool can_start = false;
  std::vector<std::shared_ptr<models::SearchJob>> jobs;  // newest first
};

// Whether a start would run now: active, cities left, no batch waiting or running,
// and a job request that passes validation.
bool startable(const models::CompanySearchConfig& search, const services::jobs::CompanySearchSummary& summary) {
  // Serves both the dashboard card and the status poll, so the button and the page's follow-on
  // start agree. One waiting job is enough to block: 3 cities left, none running and 1 queued
  // gives false. The request check stands last and runs only when the counts allow a start.
  return search.activo == 1 && summary.city_remaining_count > 0 && summary.running_count == 0 &&
         summary.queued_count == 0 &&
         services::jobs::SearchJobService::company_search_run_shape(search).start_problem.empty();
}

std::vector<SearchCard> local_cards(services::jobs::SearchJobService& service, const std::string& empresa_id) {
  std::vector<SearchCard> cards;
  for (const auto& search : service.list_company_searches_for_empresa(empresa_id)) {
    SearchCard card;
    card.search = search;
    card.overview = service.company_search_overview(*search);
    card.summary = service.company_search_summary(*search);
    card.auto_city_limit = services::jobs::SearchJobService::resolve_company_search_city_limit(
        *search, static_cast<int>(card.overview.city_count), std::nullopt);
    card.next_batch_cities = services::jobs::SearchJobService::resolve_company_search_city_limit(
        *search, static_cast<int>(service.pending_company_search_cities(*search).size()), std::nullopt);
    card.can_start = startable(*search, card.summary);
    card.jobs = service.list_jobs_for_company_search(search->id);
    cards.push_back(std::move(card));
  }
  return cards;
}

// A limit of 1 gives "1 ciudad" and 3 gives "3 ciudades"; an absent limit gives an empty text,
// which is not the same as 0 ("0 ciudades").
std::string cities_label(const std::optional<int>& cities) {
  if (!cities) return "";
  return *cities == 1 ? "1 ciudad" : std::to_string(*cities) + " ciudades";
}

// The dashboard context of a session that the CRM serves over the bridge: its
// cards as sent (normalized); a bridge failure leaves no cards and becomes the
// page's error unless the caller brought one.
nlohmann::json bridge_dashboard_payload(const RouteContext& routes, const CompanySession& session,
                                        const std::string& token, const std::string& error,
                                        const std::string& success) {
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  std::string shown_error = error;
  try {
    // Only a bridge error is absorbed here, and cards is then still the empty array, so the page
    // renders without them. Other exceptions pass on to the router's guard.
    cards = fetch_bridge_cards(routes.settings, token);
  } catch (const services::remote_bridge::RemoteBridgeError& failure) {
    if (shown_error.empty()) shown_error = failure.what();
  }
  nlohmann::json searches = nlohmann::json::array();
  nlohmann::json views = nlohmann::json::array();
  bool any_active = false;
  for (const auto& card : cards) {
    nlohmann::json view = bridge_card_view(card);
    searches.push_back(view["search"]);
    // Each card must carry a summary, as at() throws without one; a count missing inside it goes
    // to json_integer as null.
    const nlohmann::ordered_json& summary = card.at("summary");
    any_active = any_active || json_integer(summary.value("running_count", nlohmann::ordered_json())) +
                                       json_integer(summary.value("queued_count", nlohmann::ordered_json())) > 0;
    views.push_back(std::move(view));
  }
  // Holds the same keys as the local payload, so one template can draw both, and bridge_mode tells
  // them apart. notice is null for an empty message, while success keeps it as plain text.
  return {{"page_title", "Búsquedas de la empresa"},
          {"company_page", true},
          {"company", session_view(session)},
          {"company_searches", searches},
          {"search_cards", views},
          {"has_cards", !views.empty()},
          {"dashboard", nlohmann::json(bridge_dashboard_totals(cards))},
          {"batch_active", any_active},
          {"bridge_mode", true},
          {"error", message_or_null(shown_error)},
          {"notice", message_or_null(success)},
          {"success", success}};
}

// The session's bridge token when the bridge serves it; "" in local mode.
std::string serving_bridge_token(const RouteContext& routes, const CompanySession& session) {
  // Callers take an empty text as the sign to use the local database, whether it comes from local
  // mode or from bridge_token itself.
  return routes.company_session.bridge_mode ? bridge_token(session, routes.company_session) : "";
}

// The context of enterprise_dashboard.html: the CRM's cards when the bridge
// serves the session, else the company's local saved searches.
nlohmann::json _enterprise_dashboard_payload(const RouteContext& routes, const Request& request,
                                             const std::string& error, const std::string& success) {
  auto session = require_company_session(request, routes.company_session);
  if (std::string token = serving_bridge_token(routes, *session); !token.empty()) {
    return bridge_dashboard_payload(routes, *session, token, error, success);
  }
  RequestJobService service(routes);
  nlohmann::json searches = nlohmann::json::array();
  nlohmann::json cards = nlohmann::json::array();
  long long running = 0, queued = 0, pending = 0, fresh = 0, raw = 0, duplicates = 0;
  bool any_active = false;
  for (const SearchCard& card : local_cards(service, session->empresa_id())) {
    nlohmann::json search = search_view(*card.search);
    searches.push_back(search);
    nlohmann::json summary = summary_view(card.summary);
    // auto_city_label is made from next_batch_cities, not from auto_city_limit, so it names what a
    // start would take now: with 2 for the pending cities and 5 for auto_city_limit it reads "2
    // ciudades". Absent limits are passed as null, not as 0.
    cards.push_back({{"search", search},
                     {"overview", overview_view(card.overview)},
                     {"summary", summary},
                     {"latest_job", summary["latest_job"]},
                     {"auto_city_limit", card.auto_city_limit ? nlohmann::json(*card.auto_city_limit) : nlohmann::json(nullptr)},
                     {"next_batch_cities", card.next_batch_cities ? nlohmann::json(*card.next_batch_cities) : nlohmann::json(nullptr)},
                     {"auto_city_label", cities_label(card.next_batch_cities)},
                     {"jobs", search_jobs_view(card.jobs)},
                     {"job_count", card.jobs.size()},
                     {"has_jobs", !card.jobs.empty()},
                     {"can_start", card.can_start}});
    running += card.summary.running_count;
    queued += card.summary.queued_count;
    pending += card.summary.city_remaining_count;
    fresh += card.summary.total_new_found;
    raw += card.summary.total_raw_found;
    duplicates += card.summary.total_duplicate_hits;
    any_active = any_active || card.summary.running_count + card.summary.queued_count > 0;
  }
  return {{"page_title", "Búsquedas de la empresa"},
          {"company_page", true},
          {"company", session_view(*session)},
          {"company_searches", searches},
          {"search_cards", cards},
          {"has_cards", !cards.empty()},
          {"dashboard",
           {{"search_count", cards.size()},
            {"running_jobs", running},
            {"queued_jobs", queued},
            {"pending_cities", pending},
            {"new_found", fresh},
            {"raw_found", raw},
            {"duplicate_hits", duplicates}}},
          {"batch_active", any_active},
          {"bridge_mode", false},
          {"error", message_or_null(error)},
          {"notice", message_or_null(success)},
          {"success", success}};
}

// Answers with the dashboard under the given status, so a failed or refused start shows its reason
// together with the cards. The data is read anew on each call, over the bridge or through a new
// RequestJobService; a caller that still holds its own service then has two units of work open.
Response dashboard_page(const RouteContext& routes, const Request& request, const std::string& error,
                        const std::string& success, int status) {
  return routes.app.render(request, "enterprise_dashboard.html",
                           _enterprise_dashboard_payload(routes, request, error, success), status);
}

Response enterprise_dashboard(const RouteContext& routes, Request& request) {
  if (!company_session(request, routes.company_session)) return Response::redirect("/empresa/login");
  return dashboard_page(routes, request, "", "", 200);
}

Response enterprise_run(const RouteContext& routes, Request& request) {
  require_company_session(request, routes.company_session);
  return dashboard_page(routes, request, kNoNewSearches, "", 403);
}

// Gets the saved search, from the CRM as a local copy or from the local tables, queues jobs for
// its pending cities, links them to the CRM when the bridge serves the session, and launches the
// workers. It then redirects to the first job, or shows the dashboard when nothing was queued.
Response enterprise_run_saved_search(const RouteContext& routes, Request& request) {
  auto session = require_company_session(request, routes.company_session);
  long long search_id = request.param("search_id");
  std::string token = serving_bridge_token(routes, *session);
  // Declared outside the block because the job ids are needed after it: in a normal run the
  // service and its unit of work are released before the workers are launched.
  services::jobs::CompanyEnqueueResult result;
  {
    RequestJobService service(routes);
    std::shared_ptr<models::CompanySearchConfig> search;
    if (!token.empty()) {
      // The CRM holds the saved search; run the local copy of what it sends now.
      try {
        // Asked for at each start, so a change made in the CRM after the page was drawn still
        // counts. A failure of the request, the normalizing or the local save queues nothing and
        // answers 400 with its text.
        nlohmann::ordered_json reply =
            services::remote_bridge::bridge_client(routes.settings).get_search(token, search_id);
        auto sent = reply.find("search");
        nlohmann::ordered_json normalized = services::remote_bridge::normalize_bridge_search_payload(
            sent == reply.end() ? nlohmann::ordered_json() : *sent);
        search = service.upsert_bridge_company_search(session->empresa_id(), nlohmann::json(normalized));
      } catch (const std::exception& error) {
        return dashboard_page(routes, request, error.what(), "", 400);
      }
    } else {
      search = service.get_company_search_for_empresa(search_id, session->empresa_id());
      if (!search) throw HttpException(404, "Programacion no encontrada para esta empresa");
    }
    // Any value but 1 counts as paused. The test follows the fetch, so a pause just made in the
    // CRM stops the start.
    if (search->activo != 1) return dashboard_page(routes, request, kPaused, "", 400);
    try {
      // Uses search->id and not the route's search_id, which in bridge mode is the CRM's number
      // for the search. The result is also passed by address, so that the ids queued before an
      // exception can be read in the catch.
      result = service.enqueue_company_search(search->id, std::nullopt, &result);
    } catch (const std::exception& error) {
      // Jobs of the cities before the failure stay queued: they start all the same.
      for (long long job_id : result.job_ids) queue::launch_job_worker(job_id);
      return dashboard_page(routes, request, error.what(), "", 400);
    }
    if (!token.empty()) {
      // Every start gives each job a fresh key, so the CRM tells runs apart.
      const std::string url = routes.settings.remote_bridge_url;
      // On this path the link is attached before any worker is launched, so a worker does not
      // begin on a job without it.
      for (long long job_id : result.job_ids) {
        if (auto job = service.get_job(job_id)) service.attach_remote_bridge_entry(*job, url, token);
      }
    }
  }
  for (long long job_id : result.job_ids) queue::launch_job_worker(job_id);
  // The first id above 0 decides the page, so ids 0, 41 and 42 lead to job 41. With no such id the
  // dashboard answers 200 with a notice, as having no pending city is not treated as an error.
  for (long long job_id : result.job_ids) {
    if (job_id > 0) return Response::redirect("/empresa/jobs/" + std::to_string(job_id));
  }
  return dashboard_page(routes, request, "", kNoPendingCity, 200);
}

// Answers a script and not a person, so a missing session gives JSON with 401 instead of a
// redirect to the login. A bridge failure gives 502 with the error and no items; otherwise there
// is one item per search, plus the workers.
Response enterprise_status(const RouteContext& routes, Request& request) {
  auto session = company_session(request, routes.company_session);
  if (!session) return Response::json_text(R"({"ok":false,"error":"sin_sesion"})", 401);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  if (std::string token = serving_bridge_token(routes, *session); !token.empty()) {
    try {
      for (const auto& card : fetch_bridge_cards(routes.settings, token)) items.push_back(bridge_status_item(card));
    } catch (const services::remote_bridge::RemoteBridgeError& failure) {
      nlohmann::ordered_json answer = {{"ok", false}, {"error", failure.what()}};
      return json_answer(answer, 502);
    }
    nlohmann::ordered_json answer = {{"ok", true}, {"items", items}, {"workers", worker_json()}};
    return json_answer(answer);
  }
  RequestJobService service(routes);
  for (const auto& search : service.list_company_searches_for_empresa(session->empresa_id())) {
    services::jobs::CompanySearchSummary summary = service.company_search_summary(*search);
    // An absent status or job id is sent as "" or 0, while latest_job is null when there is none,
    // so every item has the same keys.
    items.push_back({{"id", search->id},
                     {"last_run_status", search->last_run_status.value_or("")},
                     {"last_job_id", search->last_job_id.value_or(0)},
                     {"city_remaining_count", summary.city_remaining_count},
                     {"total_raw_found", summary.total_raw_found},
                     {"total_new_found", summary.total_new_found},
                     {"total_duplicate_hits", summary.total_duplicate_hits},
                     {"insight", summary.insight},
                     {"latest_job", summary.latest_job ? job_status_json(*summary.latest_job)
                                                       : nlohmann::ordered_json(nullptr)},
                     // For the page's own follow-on start: whether the card's button would show.
                     {"can_start", startable(*search, summary)},
                     {"running_count", summary.running_count},
                     {"queued_count", summary.queued_count}});
  }
  nlohmann::ordered_json answer = {{"ok", true}, {"items", items}, {"workers", worker_json()}};
  return json_answer(answer);
}

// Starts from the query's filters, then sets the job to the id its callers have already checked
// against the company, which overrides any job the query names. only_new is on unless the query
// says otherwise, so the list opens on new leads.
services::jobs::LeadFilters company_job_filters(const Request& request, long long job_id) {
  services::jobs::LeadFilters filters = lead_filters_from_query(request);
  filters.job_id = job_id;
  filters.only_new = query_flag(request, "only_new", true);
  return filters;
}

// A page of the company job's lead list, for the page's script.
Response enterprise_job_leads(const RouteContext& routes, Request& request) {
  auto session = require_company_session(request, routes.company_session);
  RequestJobService service(routes);
  auto job = company_job_or_404(service, *session, request.param("job_id"));
  // Takes its filters from the same function as enterprise_job_detail, so the script's further
  // pages continue the list that the page began.
  return lead_page_answer(service, company_job_filters(request, job->id), request);
}

Response enterprise_job_detail(const RouteContext& routes, Request& request) {
  auto session = require_company_session(request, routes.company_session);
  RequestJobService service(routes);
  auto job = company_job_or_404(service, *session, request.param("job_id"));
  services::jobs::LeadFilters filters = company_job_filters(request, job->id);
  std::vector<std::string> cities = service.distinct_cities(job->id);
  std::vector<std::string> categories = service.distinct_categories(job->id);
  // The page's own address with its query, such as "/empresa/jobs/7?only_new=0", given out as
  // next_url so that an action can return to the same filters.
  std::string here = request.path + (request.query_string.empty() ? "" : "?" + request.query_string);
  std::string query = query_without_paging(request);
  // Paging is left out, so the script can ask for any position: job 7 with only_new=0 gives
  // "/api/empresa/jobs/7/leads?only_new=0".
  std::string page_api = "/api/empresa/jobs/" + std::to_string(job->id) + "/leads" + (query.empty() ? "" : "?" + query);
  services::jobs::LiveMetrics metrics = service.job_live_metrics(job->id);
  nlohmann::json context = {
      {"page_title", job->name},
      {"company_page", true},
      {"company", session_view(*session)},
      {"job", company_job_view(*job)},
      {"metrics", live_metrics_view(metrics)},
      {"approve_phone", approve_phone_view(metrics)},
      {"cities", cities},
      {"categories", categories},
      {"next_url", here},
      {"notice", message_or_null(request.query_value("notice").value_or(""))}};
  // lead_count comes from these merges, so they have to precede the note below, which reads it.
  // update replaces keys that are already present.
  context.update(lead_list_context(service, filters, request, {"/empresa/leads/", here, false}, page_api));
  context.update(job_lead_filter_form_view(filters, cities, categories));
  context["leads_count_note"] =
      company_leads_note(context["lead_count"].get<long long>(), job->total_processed, filters.only_new);
  return routes.app.render(request, "enterprise_job_detail.html", context);
}

// Runs `act` on the company's job named by the route (404 for a job of another
// company) and answers with a redirect to the form's next_url, else the job page;
// `act` may hand work to the answer for after it is sent.
Response company_job_action(
    const RouteContext& routes, Request& request,
    const std::function<void(services::jobs::SearchJobService&, const models::SearchJob&, Response&)>& act) {
  RequestJobService service(routes);
  auto session = require_company_session(request, routes.company_session);
  auto job = company_job_or_404(service, *session, request.param("job_id"));
  std::string fallback = "/empresa/jobs/" + std::to_string(job->id);
  // Built before the action runs, so that act can hang work on it for after the send. If act
  // throws, this redirect is dropped and the router's guard answers instead.
  Response response = Response::redirect(company_next_url(request.form_value("next_url"), fallback));
  act(service, *job, response);
  return response;
}

Response enterprise_approve_job_with_phone(const RouteContext& routes, Request& request) {
  return company_job_action(routes, request,
                            [](services::jobs::SearchJobService& service, const models::SearchJob& job, Response&) {
                              service.approve_all_with_phone(job.id);
                            });
}

Response enterprise_cancel_job(const RouteContext& routes, Request& request) {
  return company_job_action(routes, request,
                            [](services::jobs::SearchJobService& service, const models::SearchJob& job, Response&) {
                              service.cancel_job(job.id);
                            });
}

Response enterprise_resume_job(const RouteContext& routes, Request& request) {
  return company_job_action(routes, request, [](services::jobs::SearchJobService& service, const models::SearchJob& job,
                                        Response& response) {
    auto resumed = service.resume_job(job.id);
    // A worker is launched only when the job is really back in the queue; a null result or another
    // status still redirects, with nothing started.
    if (resumed && is_job_status(resumed->status, models::enums::JobStatus::queued)) {
      long long job_id = resumed->id;
      // By the time this runs the service and its unit of work are gone, hence the lambda captures
      // the id alone, by value.
      response.after_send.push_back([job_id] { queue::launch_job_worker(job_id); });
    }
  });
}

Response enterprise_quick_review(const RouteContext& routes, Request& request) {
  auto session = require_company_session(request, routes.company_session);
  FormFields fields(request);
  std::string status = fields.required("review_status");
  auto next_url = fields.maybe("next_url");
  // Comes after the last field is read and before a unit of work is leased, so a bad form costs no
  // database work.
  fields.validate();
  RequestJobService service(routes);
  auto lead = service.get_company_lead(request.param("lead_id"), session->empresa_id());
  if (!lead) throw HttpException(404, "Lead no encontrado para esta empresa");
  // The lead's present notes go back in beside the new status, because the update carries both and
  // this form has no field for notes.
  models::schemas::LeadReviewUpdate update{status, lead->notes};
  try {
    update.validate();
  } catch (const models::schemas::SchemaError& error) {
    throw HttpException(400, error.what());
  }
  long long job_id = lead->job_id;
  service.update_review_status(*lead, update.review_status, update.notes);
  return Response::redirect(company_next_url(next_url, "/empresa/jobs/" + std::to_string(job_id)));
}

// A snapshot for the job page to poll: the job's status with its pending reviews, the live metrics
// and the latest leads, all read through one service after the job is matched to the company.
Response enterprise_job_live(const RouteContext& routes, Request& request) {
  auto session = require_company_session(request, routes.company_session);
  RequestJobService service(routes);
  auto job = company_job_or_404(service, *session, request.param("job_id"));
  nlohmann::ordered_json job_json = job_status_json(*job);
  job_json["total_review_pending"] = job->total_review_pending;
  nlohmann::ordered_json leads = nlohmann::ordered_json::array();
  // Asks for 16 leads at most per poll. The category falls back from the group to the raw text and
  // then to "": no group and the text "Panadería" gives "Panadería", but a group that is present
  // and empty stays empty.
  for (const auto& lead : service.recent_leads(job->id, 16)) {
    leads.push_back({{"id", lead->id},
                     {"name", lead->name},
                     {"city", lead->city.value_or("")},
                     {"category_group", lead->category_group.value_or(lead->category_text.value_or(""))},
                     {"phone", lead->phone.value_or("")},
                     {"score", lead->score},
                     {"review_status", lead->review_status}});
  }
  nlohmann::ordered_json answer = {{"job", job_json},
                                   {"metrics", live_metrics_view(service.job_live_metrics(job->id))},
                                   {"leads", leads}};
  return json_answer(answer);
}

Response enterprise_login(const RouteContext& routes, Request& request) {
  if (company_session(request, routes.company_session)) return Response::redirect("/empresa");
  return login_page(routes.app, request, "", "", 200);
}

// The answer to a login attempt made before the throttle's wait has passed.
Response throttled_login(const WebApplication& app, const Request& request, const std::string& email,
                         long long wait) {
  std::string seconds = wait == 1 ? "1 segundo" : std::to_string(wait) + " segundos";
  Response response =
      login_page(app, request, "Demasiados intentos fallidos. Espere " + seconds + " y vuelva a intentar.", email, 429);
  // Carries the same number as the text on the page; Retry-After is the standard header that tells
  // a client how many seconds to hold back.
  response.set_header("Retry-After", std::to_string(wait));
  return response;
}

// A refused login, counted by the throttle.
Response failed_login(const RouteContext& routes, const Request& request, const std::string& email,
                      const std::string& error) {
  // Counted under the e-mail and the remote address, the same pair that enterprise_login_post
  // gives to wait_seconds; with a different pair here the failures would not count towards that
  // wait.
  routes.login_throttle.record_failure(email, request.remote_addr, LoginThrottle::Clock::now());
  return login_page(routes.app, request, error, email, 401);
}

// The CRM checks the e-mail and password, exactly as typed, over the bridge.
// The token of its reply goes into the cookie sealed.
Response bridge_login(const RouteContext& routes, const Request& request, const std::string& email,
                      const std::string& password) {
  nlohmann::ordered_json reply;
  try {
    reply = services::remote_bridge::bridge_client(routes.settings).authenticate(email, password);
  } catch (const services::remote_bridge::RemoteBridgeError& error) {
    // Every RemoteBridgeError counts as a failed attempt, whatever its cause, and its own text is
    // shown on the form.
    return failed_login(routes, request, email, error.what());
  }
  auto payload = bridge_login_session(reply);
  if (!payload) return failed_login(routes, request, email, kBridgeLoginFailed);
  routes.login_throttle.record_success(email, request.remote_addr);
  // Taken by reference because sealing replaces the value inside the payload, and done before
  // set_company_session writes that payload into the cookie. An empty token is left as it is.
  for (auto& [key, value] : *payload) {
    if (key == "bridge_token" && !value.empty()) value = seal_session_bridge_token(value, routes.company_session);
  }
  Response response = Response::redirect("/empresa");
  set_company_session(response, *payload, routes.company_session);
  return response;
}

Response enterprise_login_post(const RouteContext& routes, Request& request) {
  const WebApplication& app = routes.app;
  FormFields fields(request);
  std::string email = fields.required("email");
  std::string password = fields.required("password");
  fields.validate();
  // Refused before any password check, so that waiting is the only way on.
  if (long long wait = routes.login_throttle.wait_seconds(email, request.remote_addr, LoginThrottle::Clock::now());
      wait > 0) {
    return throttled_login(app, request, email, wait);
  }
  // In bridge mode the CRM's verdict is final: a refusal there does not fall through to the local
  // check below.
  if (routes.company_session.bridge_mode) return bridge_login(routes, request, email, password);
  std::optional<services::jobs::TextPairs> payload;
  try {
    RequestJobService service(routes);
    payload = service.authenticate_company_admin(email, password);
  } catch (const services::jobs::CrmTablesMissing& missing) {
    // Missing CRM tables say nothing about the password, so this answer goes straight to
    // login_page and the throttle does not count it.
    return login_page(app, request, missing.what(), email, 401);
  }
  if (!payload) return failed_login(routes, request, email, kLoginFailed);
  routes.login_throttle.record_success(email, request.remote_addr);
  Response response = Response::redirect("/empresa");
  set_company_session(response, *payload, routes.company_session);
  return response;
}

// Asks for no session, so logging out with an expired or absent one still clears the cookie and
// ends at the login page.
Response enterprise_logout(const RouteContext&, Request&) {
  Response response = Response::redirect("/empresa/login");
  clear_company_session(response);
  return response;
}

}  // namespace

// Registers the group on one shared context. route_context throws when the application lacks a
// part, which happens before the first route is added, and app.router must exist by then. Each
// handler keeps its own shared_ptr, so the context lives on after this function returns.
void register_company_routes(WebApplication& app) {
  auto context = route_context(app);
  auto add = [&](const char* method, const char* pattern, const char* name, ContextHandler handler) {
    app.router->add(method, pattern, name, with_context(context, handler));
  };
  add("GET", "/empresa/login", "enterprise_login", enterprise_login);
  add("POST", "/empresa/login", "enterprise_login_post", enterprise_login_post);
  add("POST", "/empresa/logout", "enterprise_logout", enterprise_logout);
  add("GET", "/empresa", "enterprise_dashboard", enterprise_dashboard);
  add("POST", "/empresa/run", "enterprise_run", enterprise_run);
  // The name in braces has to equal the one the handler passes to request.param; the router takes
  // only whole numbers in its place.
  add("POST", "/empresa/searches/{search_id}/run", "enterprise_run_saved_search", enterprise_run_saved_search);
  add("GET", "/api/empresa/status", "enterprise_status", enterprise_status);
  add("GET", "/empresa/jobs/{job_id}", "enterprise_job_detail", enterprise_job_detail);
  add("POST", "/empresa/jobs/{job_id}/approve-phone", "enterprise_approve_job_with_phone",
      enterprise_approve_job_with_phone);
  add("POST", "/empresa/jobs/{job_id}/cancel", "enterprise_cancel_job", enterprise_cancel_job);
  add("POST", "/empresa/jobs/{job_id}/resume", "enterprise_resume_job", enterprise_resume_job);
  add("POST", "/empresa/leads/{lead_id}/quick-review", "enterprise_quick_review", enterprise_quick_review);
  add("GET", "/api/empresa/jobs/{job_id}/live", "enterprise_job_live", enterprise_job_live);
  add("GET", "/api/empresa/jobs/{job_id}/leads", "enterprise_job_leads", enterprise_job_leads);
}

}  // namespace glants::web
