// The lead routes: the leads index with its bulk approval, the lead page, the
// review form, the quick review and its JSON twin, and the group merge.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/web/json_writer.h"
#include "app/storage/database.h"
#include "app/models/schemas.h"
#include "app/services/jobs/service.h"
#include "app/util/text.h"
#include "app/util/url.h"
#include "app/web/app.h"
#include "app/web/form_problems.h"
#include "app/web/forms.h"
#include "app/web/labels.h"
#include "app/web/lead_list.h"
#include "app/web/lead_views.h"
#include "app/web/request_job_service.h"
#include "app/web/route_context.h"
#include "app/web/summary_cache.h"
#include "app/web/lead_routes.h"
#include "app/models/enums/review_status.h"

namespace glants::web {
namespace {

using services::jobs::LeadFilters;
using services::jobs::SearchJobService;

// The one text for the 404 that the lead page, the review form, the quick review and its JSON twin
// give for an id with no lead.
constexpr const char* kLeadNotFound = "Lead no encontrado";

// Folds an empty text into "absent". A form sends "city=" for a choice left blank, and the code
// further on asks only whether a filter is present, so a blank must not look like a filter.
std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

nlohmann::json metrics_view(const services::jobs::LeadMetrics& metrics) {
  return {{"total", metrics.total},           {"approved", metrics.approved},
          {"pending", metrics.pending},       {"discarded", metrics.discarded},
          {"with_phone", metrics.with_phone}, {"with_email", metrics.with_email},
          {"historical_duplicates", metrics.historical_duplicates}};
}

// A top list with each bar's length relative to the first (largest) count.
nlohmann::json bars_view(const std::vector<services::jobs::NamedCount>& counts,
                         std::string (*words)(std::string_view) = nullptr) {
  nlohmann::json bars = nlohmann::json::array();
  // The list has to arrive largest first, since only the front count is looked at. The floor of 1
  // keeps the division below from dividing by zero when the list is empty or its first count is 0.
  // Counts of 8 and 3 give 100 and 37, as the integer division drops the fraction.
  long long largest = counts.empty() ? 1 : std::max<long long>(counts.front().count, 1);
  for (const auto& item : counts) {
    // An empty name gets the placeholder and never reaches `words`; without a `words` function the
    // name is shown as stored.
    bars.push_back({{"name", item.name.empty() ? "(sin dato)" : words ? words(item.name) : item.name},
                    {"count", item.count},
                    {"percent", item.count * 100 / largest}});
  }
  return bars;
}

// The status filter's choices: every status ("Todos") and the four known ones; a
// status typed into the address is offered as well so that the form shows it.
nlohmann::json status_filter_options(const std::optional<std::string>& current) {
  nlohmann::json options = nlohmann::json::array();
  // Selected exactly when there is no status filter. An empty "review_status=" counts as none too,
  // because lead_filters_from_query has already turned it into an absent value.
  options.push_back({{"value", ""}, {"label", "Todos"}, {"selected", !current}});
  if (!current) {
    for (auto option : review_status_options(std::string(to_text(models::enums::ReviewStatus::pending)))) {
      option["selected"] = false;
      options.push_back(option);
    }
    return options;
  }
  for (const auto& option : review_status_options(*current)) options.push_back(option);
  return options;
}

nlohmann::json texts_view(const std::vector<std::string>& values) { return nlohmann::json(values); }

// only_new is set here and not in lead_filters_from_query, so the CSV and spreadsheet exports,
// which call that function directly, do not pick up this page's reading of it.
services::jobs::LeadFilters index_filters(const Request& request) {
  LeadFilters filters = lead_filters_from_query(request);
  filters.only_new = query_flag(request, "only_new", true);
  return filters;
}

Response leads_index(const RouteContext& routes, Request& request) {
  LeadFilters filters = index_filters(request);
  RequestJobService service(routes);
  std::string query = query_without_paging(request);
  // A quick review comes back to this very page (`after` included).
  std::string here = request.path + (request.query_string.empty() ? "" : "?" + request.query_string);
  std::string filter_query = query.empty() ? "" : "?" + query;
  // Captures by reference, so it may only run during this request; both branches below call it, or
  // hand it to the cache, before the handler returns. Only the metrics depend on the filters, the
  // city and category lists being asked for without them, yet the whole object is kept under the
  // filters' text as its key.
  auto make_summary = [&] {
    services::jobs::LeadMetrics metrics = service.lead_metrics(filters);
    return nlohmann::json{{"cities", texts_view(service.distinct_cities())},
                          {"categories", category_group_choices(service.distinct_categories())},
                          {"metrics", metrics_view(metrics)},
                          {"total", metrics.total},
                          {"top_cities", bars_view(service.top_cities(6))},
                          {"top_categories", bars_view(service.top_categories(6), category_group_label)}};
  };
  // The figures over the whole bank come from the lead tally that the writes
  // keep; a free search counts the leads themselves, kept until the next write.
  auto summary = filters.search ? lead_summary_cache().summary(*routes.engine, lead_filters_view(filters).dump(), make_summary)
                                : std::make_shared<const nlohmann::json>(make_summary());
  // A copy, because the summary is shared and const: one kept by the cache can serve other
  // requests, and what follows adds values that belong to this request alone.
  nlohmann::json context = *summary;
  context.update({
      {"page_title", "Leads"},
      {"map_api", "/api/leads/map" + filter_query},
      {"filters", lead_filters_view(filters)},
      {"status_options", status_filter_options(filters.review_status)},
  });
  // Takes the summary's total along, so the list is given the same figure that the metrics show.
  context.update(lead_list_context(service, filters, request, {"/leads/", here, true}, "/api/leads/page" + filter_query,
                                   summary->at("total").get<long long>()));
  // lead_count is put in the context by lead_list_context, so this line has to stay after that
  // update; before it the value would be null and get would throw.
  context["lead_count_text"] = counted(context["lead_count"].get<long long>(), "lead", "leads");
  return routes.app.render(request, "leads_index.html", context);
}

// The filters of the operator's list endpoints: those of the leads index, and
// `job_id` for the lists of one job.
LeadFilters api_filters(const Request& request) {
  // Starts from the index filters so that the list pages and the maps read the query as the leads
  // index does, then narrows to one job when asked. An empty job_id counts as not sent.
  LeadFilters filters = index_filters(request);
  if (auto job = request.query_value("job_id"); job && !job->empty()) {
    try {
      size_t used = 0;
      filters.job_id = std::stoll(*job, &used);
      // stoll stops at the first character it cannot use: "12abc" yields 12 with 2 of 5 characters
      // read. Comparing the lengths refuses such a value, and the throw lands in the catch below,
      // so it gets the same 422 as a text with no number or one too large for a long long.
      if (used != job->size()) throw std::invalid_argument("job_id");
    } catch (const std::exception&) {
      throw HttpException(422, "job_id debe ser un número entero");
    }
  }
  return filters;
}

// "/leads" followed by the filters that were sent, in their fixed order.
std::string leads_index_target(const LeadFilters& filters, bool only_new) {
  std::string query = lead_filter_query(filters);
  // The "&" goes in only when a filter precedes it: with no filters the result is
  // "/leads?only_new=1".
  if (only_new) query += std::string(query.empty() ? "" : "&") + "only_new=1";
  return query.empty() ? "/leads" : "/leads?" + query;
}

Response leads_approve_phone(const RouteContext& routes, Request& request) {
  FormFields fields(request);
  LeadFilters filters;
  filters.review_status = fields.maybe("review_status");
  filters.city = fields.maybe("city");
  filters.category_group = fields.maybe("category_group");
  filters.search = fields.maybe("search");
  bool only_new = fields.maybe("only_new").has_value();
  RequestJobService service(routes);
  // The four filters decide what is approved; the contact filters only bring
  // the operator back to the same list.
  service.approve_filtered_with_phone(filters);
  // Set on the same object only after the approval has run; moved above it, these two would reach
  // approve_filtered_with_phone as well.
  filters.verified_email = fields.maybe("verified_email") == "1";
  filters.mobile_phone = fields.maybe("mobile") == "1";
  return Response::redirect(leads_index_target(filters, only_new));
}

nlohmann::json lead_list_view(const std::vector<std::shared_ptr<models::Lead>>& leads) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& lead : leads) list.push_back(lead_page_view(*lead));
  return list;
}

// The review form as typed, when it was refused.
struct TypedReview {
  // Empty when the field was not sent; the page then keeps the lead's stored status selected.
  std::string review_status;
  // Absent when the box was left empty, which the page shows as an empty text.
  std::optional<std::string> notes;
  std::vector<FieldProblem> problems;
};

// The first name of each pair has to match the field name that review_problems puts in its
// problems.
const std::vector<FieldControl> kReviewControls = {{"review_status", "review-status"}, {"notes", "review-notes"}};

// The lead page; with `typed`, its review form shows what was typed and why it was refused.
Response lead_page(const RouteContext& routes, const Request& request, const std::optional<TypedReview>& typed = {},
                   int status = 200) {
  // Gathers the lead, the lead it duplicates and its group within the same job, then works out
  // which of the group is the primary. Say 5, 6 and 7 share a group and 6 is folded into 5. The
  // page of 5 has 5 as primary, 6 as merged child and offers a merge; the page of 6 has 5 as
  // primary, no children and no merge; the page of 7 has 7 as primary and offers a merge.
  RequestJobService service(routes);
  auto lead = service.get_lead(request.param("lead_id"));
  if (!lead) throw HttpException(404, kLeadNotFound);
  std::shared_ptr<models::Lead> reference;
  // The reference may no longer be found; the pointer then stays null and the page gets a null
  // reference_lead instead of a 404.
  if (lead->duplicate_reference_lead_id) reference = service.get_lead(*lead->duplicate_reference_lead_id);
  std::vector<std::shared_ptr<models::Lead>> peers;
  if (lead->duplicate_group_key && !lead->duplicate_group_key->empty()) {
    peers = service.group_leads(*lead->duplicate_group_key, lead->job_id);
  }
  std::shared_ptr<models::Lead> primary;
  if (!peers.empty()) {
    // The lead being viewed is the primary of its own page whenever the group list holds it; the
    // first peer is only the fallback.
    bool among = std::any_of(peers.begin(), peers.end(), [&](const auto& peer) { return peer->id == lead->id; });
    primary = among ? lead : peers.front();
  }
  // A lead folded into a peer offers no merge of its own: its group lives on in that peer.
  std::shared_ptr<models::Lead> absorbed_into;
  // The dereference in the loop counts on is_absorbed being true only for a lead whose
  // merged_into_lead_id is set. If the target is not among the peers, absorbed_into stays null and
  // the primary is kept; when that primary is this same lead, can_merge is still false through its
  // own is_absorbed test.
  if (SearchJobService::is_absorbed(*lead)) {
    for (const auto& peer : peers) {
      if (peer->id == *lead->merged_into_lead_id) absorbed_into = peer;
    }
    if (absorbed_into) primary = absorbed_into;
  }
  std::vector<std::shared_ptr<models::Lead>> children;
  for (const auto& peer : peers) {
    // A lead with no merged_into_lead_id never matches, since an absent optional is not equal to
    // any id.
    if (primary && !absorbed_into && peer->merged_into_lead_id == primary->id) children.push_back(peer);
  }
  nlohmann::json peer_list = lead_list_view(peers);
  for (auto& peer : peer_list) peer["is_current"] = peer["id"] == lead->id;
  // Leads that do not apply go in as null, not as empty objects. has_peers asks for more than one
  // because the group list normally includes the lead itself.
  nlohmann::json context = {
      {"page_title", lead->name},
      {"lead", lead_page_view(*lead)},
      {"reference_lead", reference ? lead_page_view(*reference) : nlohmann::json(nullptr)},
      {"peers", peer_list},
      {"has_peers", peers.size() > 1},
      {"primary_peer", primary ? lead_page_view(*primary) : nlohmann::json(nullptr)},
      {"can_merge", primary && !absorbed_into && !SearchJobService::is_absorbed(*primary)},
      {"absorbed_into", absorbed_into ? lead_page_view(*absorbed_into) : nlohmann::json(nullptr)},
      {"merged_children", lead_list_view(children)},
      {"has_children", !children.empty()},
      {"status_options", review_status_options(lead->review_status)},
      {"next_url", "/leads/" + std::to_string(lead->id)},
      {"review_form", form_problems_view(typed ? typed->problems : std::vector<FieldProblem>{}, kReviewControls)},
  };
  // Runs after the context is built, so the typed values replace the stored ones. A status left
  // out keeps the stored choice, while the notes are replaced even when empty: an operator who
  // cleared them sees them cleared, not restored.
  if (typed) {
    if (!typed->review_status.empty()) context["status_options"] = review_status_options(typed->review_status);
    context["lead"]["notes"] = typed->notes.value_or("");
  }
  return routes.app.render(request, "lead_detail.html", context, status);
}

// Every problem of a review form at once, named by the fields' labels; the
// request record's own validation stays the rule, run on each field apart.
std::vector<FieldProblem> review_problems(const std::string& review_status, const std::optional<std::string>& notes) {
  std::vector<FieldProblem> problems;
  // A missing status gets its own message and skips the validation, so the field never carries two
  // problems.
  if (review_status.empty()) {
    problems.push_back({"review_status", "Estado es obligatorio: elegí uno de la lista"});
  } else {
    try {
      // Sent without notes, so that a refusal can only be about the status.
      models::schemas::LeadReviewUpdate{review_status, std::nullopt}.validate();
    } catch (const models::schemas::SchemaError&) {
      problems.push_back({"review_status", "Estado debe ser uno de la lista"});
    }
  }
  try {
    // Pending is a known status, so a refusal here can only come from the notes.
    models::schemas::LeadReviewUpdate{std::string(to_text(models::enums::ReviewStatus::pending)), notes}.validate();
  } catch (const models::schemas::SchemaError&) {
    // The length is told in code points, not bytes, so an "ñ" counts as one character although
    // UTF-8 stores it in two bytes.
    problems.push_back({"notes", "Notas admite hasta 2000 caracteres; tiene " +
                                     std::to_string(util::text::code_points(notes.value_or("")).size())});
  }
  return problems;
}

Response update_lead_review(const RouteContext& routes, Request& request) {
  // Browsers are checked first and get the page back with a 422 before anything is stored. A
  // browser form without problems goes on through the same strict path as any other client, so the
  // rules below hold for both.
  if (form_from_browser(request.header("accept"))) {
    // A person's browser gets the lead page back, with the form as typed and every problem beside its field.
    TypedReview typed{request.form_value("review_status").value_or(""), non_empty(request.form_value("notes")), {}};
    typed.problems = review_problems(typed.review_status, typed.notes);
    if (!typed.problems.empty()) return lead_page(routes, request, typed, 422);
  }
  FormFields fields(request);
  models::schemas::LeadReviewUpdate update;
  update.review_status = fields.required("review_status");
  update.notes = fields.maybe("notes");
  fields.validate();
  update.validate();  // a status or notes outside their lengths fail the request
  RequestJobService service(routes);
  auto lead = service.get_lead(request.param("lead_id"));
  if (!lead) throw HttpException(404, kLeadNotFound);
  service.update_review_status(*lead, update.review_status, update.notes);
  return Response::redirect("/leads/" + std::to_string(lead->id));
}

Response quick_review(const RouteContext& routes, Request& request) {
  FormFields fields(request);
  std::string status = fields.required("review_status");
  auto next_url = fields.maybe("next_url");
  fields.validate();
  RequestJobService service(routes);
  auto lead = service.get_lead(request.param("lead_id"));
  if (!lead) throw HttpException(404, kLeadNotFound);
  // The quick review sends no notes, but the update takes them together with the status, so the
  // lead's present notes are handed back with the new one.
  std::optional<std::string> notes = lead->notes;
  service.update_review_status(*lead, status, notes);
  return Response::redirect(safe_next_url(next_url, "/"));
}

Response quick_review_api(const RouteContext& routes, Request& request) {
  nlohmann::json body = nlohmann::json::parse(request.body);  // not JSON: the generic error
  // Without this check an array such as [1] would go on to the lookup, find no key and be answered
  // as a missing review_status.
  if (!body.is_object()) throw std::invalid_argument("el cuerpo no es un objeto JSON");
  std::string status;
  // A null counts as not sent. A value that is not a string is taken as its JSON text, so 5
  // becomes "5"; a string of blanks is trimmed to nothing and ends in the 400 below.
  if (auto found = body.find("review_status"); found != body.end() && !found->is_null()) {
    status = util::text::trim_whitespace(found->is_string() ? found->get<std::string>() : found->dump());
  }
  if (status.empty()) throw HttpException(400, "review_status es obligatorio");
  RequestJobService service(routes);
  auto lead = service.get_lead(request.param("lead_id"));
  if (!lead) throw HttpException(404, kLeadNotFound);
  std::optional<std::string> notes = lead->notes;
  // The answer is built from the lead that the update returns, so the script sees the status as
  // the service left it, not as it was sent.
  auto updated = service.update_review_status(*lead, status, notes);
  nlohmann::json answer = {
      {"lead", {{"id", updated->id}, {"review_status", updated->review_status}, {"job_id", updated->job_id}}}};
  return json_answer(answer);
}

Response merge_group(const RouteContext& routes, Request& request) {
  FormFields fields(request);
  auto next_url = fields.maybe("next_url");
  RequestJobService service(routes);
  // Only a refused merge becomes a 409 with the refusal's own text; any other exception passes
  // through unchanged.
  try {
    service.merge_group_into_primary(request.param("lead_id"));
  } catch (const services::jobs::MergeRefused& refused) {
    throw HttpException(409, refused.what());
  }
  return Response::redirect(safe_next_url(next_url, "/"));
}

}  // namespace

// Stands outside the unnamed namespace because the job page and the exports call it too. It leaves
// job_id and only_new to its callers. The two contact filters are on only for exactly "1": an
// absent value or "true" reads as off. Note that the query says "mobile" where the field is
// mobile_phone.
LeadFilters lead_filters_from_query(const Request& request) {
  LeadFilters filters;
  filters.review_status = non_empty(request.query_value("review_status"));
  filters.city = non_empty(request.query_value("city"));
  filters.category_group = non_empty(request.query_value("category_group"));
  filters.search = non_empty(request.query_value("search"));
  filters.verified_email = request.query_value("verified_email") == "1";
  filters.mobile_phone = request.query_value("mobile") == "1";
  return filters;
}

namespace {

// Shares api_filters with the map below, so that for the same query the list and its map start
// from the same filters.
Response lead_list_page(const RouteContext& routes, Request& request) {
  RequestJobService service(routes);
  return lead_page_answer(service, api_filters(request), request);
}

Response lead_list_map(const RouteContext& routes, Request& request) {
  RequestJobService service(routes);
  return lead_map_answer(service, api_filters(request), request);
}

// Gives the router a handler of two parameters: the default arguments of lead_page are not part of
// its type, so it cannot be registered itself.
Response lead_detail(const RouteContext& routes, Request& request) { return lead_page(routes, request); }

}  // namespace

void register_lead_index_routes(WebApplication& app) {
  auto context = route_context(app);
  app.router->add("GET", "/leads", "leads_index", with_context(context, leads_index));
  app.router->add("POST", "/leads/approve-phone", "leads_approve_phone", with_context(context, leads_approve_phone));
  // The pages of the lead lists and their maps, for the pages' scripts.
  app.router->add("GET", "/api/leads/page", "lead_list_page", with_context(context, lead_list_page));
  app.router->add("GET", "/api/leads/map", "lead_list_map", with_context(context, lead_list_map));
}

void register_lead_routes(WebApplication& app) {
  auto context = route_context(app);
  // The handlers read the id with request.param("lead_id"), so the name in braces has to stay the
  // same in each of these paths, the group merge included.
  app.router->add("GET", "/leads/{lead_id}", "lead_detail", with_context(context, lead_detail));
  app.router->add("POST", "/leads/{lead_id}/review", "update_lead_review", with_context(context, update_lead_review));
  app.router->add("POST", "/leads/{lead_id}/quick-review", "quick_review", with_context(context, quick_review));
  app.router->add("POST", "/api/leads/{lead_id}/review", "quick_review_api", with_context(context, quick_review_api));
  app.router->add("POST", "/groups/{lead_id}/merge", "merge_group", with_context(context, merge_group));
}

}  // namespace glants::web
