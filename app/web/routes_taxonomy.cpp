// The taxonomy page: the category aliases by group, adding and deleting one.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/storage/database.h"
#include "app/services/normalization.h"
#include "app/services/taxonomy.h"
#include "app/web/labels.h"
#include "app/web/form_problems.h"
#include "app/web/forms.h"
#include "app/web/lead_routes.h"
#include "app/web/route_context.h"

namespace glants::web {
namespace {

const std::vector<FieldControl> kAliasControls = {{"alias", "alias"}, {"category_group", "category_group"}};

// The page with every alias, grouped by category group; `form` refills the add
// form and `problems` say, beside each field, why the last change was refused.
Response taxonomy_page(const RouteContext& routes, const Request& request, services::taxonomy::TaxonomyService& service,
                       const nlohmann::json& form = nlohmann::json::object(),
                       const std::vector<FieldProblem>& problems = {}, int status = 200) {
  nlohmann::json aliases = nlohmann::json::array();
  nlohmann::json grouped = nlohmann::json::array();
  for (const auto& row : service.list_aliases()) {
    // An empty text goes to the page as absent, which its sections tell apart.
    auto text = [](const std::string& value) { return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value); };
    nlohmann::json alias = {{"id", row->id},
                            {"alias", text(row->alias)},
                            {"category_group", row->category_group},
                            {"created_at", row->created_at ? storage::format_datetime(*row->created_at) : ""},
                            {"updated_at", row->updated_at ? storage::format_datetime(*row->updated_at) : ""}};
    if (grouped.empty() || grouped.back()["name"] != text(row->category_group)) {
      grouped.push_back({{"name", text(row->category_group)},
                         {"label", category_group_label(row->category_group)},
                         {"aliases", nlohmann::json::array()}});
    }
    grouped.back()["aliases"].push_back(alias);
    aliases.push_back(std::move(alias));
  }
  for (auto& group : grouped) group["count"] = group["aliases"].size();
  nlohmann::json form_view = form;
  form_view.update(form_problems_view(problems, kAliasControls));
  nlohmann::json context = {{"page_title", "Taxonomía"},
                            {"aliases", aliases},
                            {"alias_count", aliases.size()},
                            {"group_count", grouped.size()},
                            {"group_count_text", counted(static_cast<long long>(grouped.size()), "grupo", "grupos")},
                            {"alias_groups", grouped},
                            {"groups", category_group_choices(service.distinct_groups())},
                            {"form", form_view}};
  return routes.app.render(request, "taxonomy.html", context, status);
}

Response taxonomy_index(const RouteContext& routes, Request& request) {
  auto uow = routes.unit_of_work();
  services::taxonomy::TaxonomyService service(*uow);
  return taxonomy_page(routes, request, service);
}

Response taxonomy_create(const RouteContext& routes, Request& request) {
  std::string alias = request.form_value("alias").value_or("");
  std::string group = request.form_value("category_group").value_or("");
  const bool browser = form_from_browser(request.header("accept"));
  if (!browser) {
    // Other callers keep the 422 of a missing field.
    FormFields fields(request);
    fields.required("alias");
    fields.required("category_group");
    fields.validate();
  }
  auto uow = routes.unit_of_work();
  services::taxonomy::TaxonomyService service(*uow);
  // Every problem at once, each beside its field; nothing is stored while there is one.
  std::vector<FieldProblem> problems;
  if (alias.empty()) problems.push_back({"alias", "Alias es obligatorio"});
  if (group.empty()) problems.push_back({"category_group", "Grupo es obligatorio"});
  for (const auto& problem : services::taxonomy::TaxonomyService::alias_problems(alias, group)) {
    if ((problem.field == "alias" && alias.empty()) || (problem.field == "category_group" && group.empty())) continue;
    problems.push_back({problem.field, problem.message});
  }
  std::stable_sort(problems.begin(), problems.end(),
                   [](const FieldProblem& a, const FieldProblem& b) { return a.field == "alias" && b.field != "alias"; });
  nlohmann::json typed = {{"alias", alias}, {"category_group", group}};
  if (!problems.empty()) return taxonomy_page(routes, request, service, typed, problems, 422);
  try {
    service.add_alias(alias, group);
  } catch (const services::taxonomy::AliasRefused& refused) {
    return taxonomy_page(routes, request, service, typed, {{"", refused.what()}}, 422);
  } catch (const storage::DatabaseError& error) {
    if (error.kind() != storage::ErrorKind::integrity) throw;
    // The alias is unique: nothing was stored; the page says why.
    return taxonomy_page(routes, request, service, typed,
                         {{"alias", "Alias «" + services::normalization::normalize_text(alias) + "» ya existe"}}, 409);
  }
  return Response::redirect("/taxonomy");
}

Response taxonomy_delete(const RouteContext& routes, Request& request) {
  auto uow = routes.unit_of_work();
  services::taxonomy::TaxonomyService service(*uow);
  service.delete_alias(request.param("alias_id"));
  return Response::redirect("/taxonomy");
}

}  // namespace

void register_taxonomy_page_route(WebApplication& app) {
  app.router->add("GET", "/taxonomy", "taxonomy_index", with_context(route_context(app), taxonomy_index));
}

void register_taxonomy_change_routes(WebApplication& app) {
  auto context = route_context(app);
  app.router->add("POST", "/taxonomy", "taxonomy_create", with_context(context, taxonomy_create));
  app.router->add("POST", "/taxonomy/{alias_id}/delete", "taxonomy_delete", with_context(context, taxonomy_delete));
}

}  // namespace glants::web
