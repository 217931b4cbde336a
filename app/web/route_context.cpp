/*
 * Checks the application's wiring once, when a route group registers, and binds the resulting
 * shared context into each handler, so that requests find their engine and settings by reference.
 */
#include "app/web/route_context.h"

#include <stdexcept>
#include <utility>

#include "app/storage/unit_of_work.h"
#include "app/web/app.h"

namespace glants::web {

std::unique_ptr<storage::UnitOfWork> RouteContext::unit_of_work() const {
  return std::make_unique<storage::UnitOfWork>(engine);
}

std::shared_ptr<const RouteContext> route_context(const WebApplication& app) {
  if (!app.engine || !app.settings || !app.service_options || !app.company_session.settings || !app.login_throttle) {
    throw std::logic_error("La aplicacion web no tiene base de datos, ajustes u opciones de servicio para sus rutas.");
  }
  // Only the engine is co-owned; the rest are references, so the application and what it points to
  // must outlive the context.
  return std::make_shared<const RouteContext>(RouteContext{app, app.engine, *app.settings, *app.service_options,
                                                           app.company_session, *app.login_throttle});
}

Handler with_context(std::shared_ptr<const RouteContext> context, ContextHandler handler) {
  return [context = std::move(context), handler](Request& request) { return handler(*context, request); };
}

}  // namespace glants::web
