// The taxonomy page: the category aliases by group, adding and deleting one.
#include <nlohmann/json.hpp>

#include "app/storage/database.h"
#include "app/services/normalization.h"
#include "app/services/taxonomy.h"
#include "app/web/labels.h"
#include "app/web/forms.h"
#include "app/web/lead_routes.h"
#include "app/web/route_context.h"

namespace glants::web {
namespace {

// The page with every alias, grouped by category group; `form` refills the add
// form and `error` explains why the last change was refused.
Response taxonomy_page(const RouteContext& routes, const Request& request, taxonomy::TaxonomyService& service,
                       const nlohmann::json& form = nlohmann::json::object(), const std::string& error = "",
                       int status = 200) {
  nlohmann::json aliases = nlohmann::json::array();
  nlohmann::json grouped = nlohmann::json::array();
  for (const auto& row : service.list_aliases()) {
    // An empty text goes to the page as absent, which its sections tell apart.
    auto text = [](const std::string& value) { return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value); };
    nlohmann::json alias = {{"id", row->id},
                            {"alias", text(row->alias)},
                            {"category_group", row->category_group},
                            {"created_at", row->created_at ? db::format_datetime(*row->created_at) : ""},
                            {"updated_at", row->updated_at ? db::format_datetime(*row->updated_at) : ""}};
    if (grouped.empty() || grouped.back()["name"] != text(row->category_group)) {
      grouped.push_back({{"name", text(row->category_group)},
                         {"label", category_group_label(row->category_group)},
                         {"aliases", nlohmann::json::array()}});
    }
    grouped.back()["aliases"].push_back(alias);
    aliases.push_back(std::move(alias));
  }
  for (auto& group : grouped) group["count"] = group["aliases"].size();
  nlohmann::json context = {{"page_title", "Taxonomía"},
                            {"aliases", aliases},
                            {"alias_count", aliases.size()},
                            {"group_count", grouped.size()},
                            {"group_count_text", counted(static_cast<long long>(grouped.size()), "grupo", "grupos")},
                            {"alias_groups", grouped},
                            {"groups", category_group_choices(service.distinct_groups())},
                            {"form", form},
                            {"error", error.empty() ? nlohmann::json(nullptr) : nlohmann::json(error)}};
  return routes.app.render(request, "taxonomy.html", context, status);
}

Response taxonomy_index(const RouteContext& routes, Request& request) {
  auto uow = routes.unit_of_work();
  taxonomy::TaxonomyService service(*uow);
  return taxonomy_page(routes, request, service);
}

Response taxonomy_create(const RouteContext& routes, Request& request) {
  FormFields fields(request);
  std::string alias = fields.required("alias");
  std::string group = fields.required("category_group");
  fields.validate();
  auto uow = routes.unit_of_work();
  taxonomy::TaxonomyService service(*uow);
  // Stored in their comparison form: text of only signs would be stored empty.
  nlohmann::json typed = {{"alias", alias}, {"category_group", group}};
  if (normalization::normalize_text(alias).empty()) {
    return taxonomy_page(routes, request, service, typed, "El alias queda vacío: escribí letras o números.", 422);
  }
  if (normalization::normalize_text(group).empty()) {
    return taxonomy_page(routes, request, service, typed, "La categoría queda vacía: escribí letras o números.", 422);
  }
  try {
    service.add_alias(alias, group);
  } catch (const taxonomy::AliasRefused& refused) {
    return taxonomy_page(routes, request, service, {{"alias", alias}, {"category_group", group}}, refused.what(), 422);
  } catch (const db::DatabaseError& error) {
    if (error.kind() != db::ErrorKind::integrity) throw;
    // The alias is unique: nothing was stored; the page says why.
    return taxonomy_page(routes, request, service, typed, "Ese alias ya existe", 409);
  }
  return Response::redirect("/taxonomy");
}

Response taxonomy_delete(const RouteContext& routes, Request& request) {
  auto uow = routes.unit_of_work();
  taxonomy::TaxonomyService service(*uow);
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
