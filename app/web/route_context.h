#pragma once
// What a route group is handed when it registers its routes, as a handler in
// Boost.Beast's examples is handed what it uses: the application object (its
// templates), the database engine the requests work on, the process settings,
// the options of the job services they build, the company session's setup and
// the login throttle. A route group built on it reaches for neither the
// process engine nor the settings.

#include <memory>

#include "app/web/router.h"

namespace glants::storage {
class Engine;
class UnitOfWork;
}  // namespace glants::storage
namespace glants::services::jobs {
struct ServiceOptions;
}
namespace glants::config {
struct Settings;
}

namespace glants::web {

struct WebApplication;
struct CompanySessionSetup;
class LoginThrottle;

struct RouteContext {
  const WebApplication& app;
  std::shared_ptr<storage::Engine> engine;
  const config::Settings& settings;
  const services::jobs::ServiceOptions& service_options;
  const CompanySessionSetup& company_session;
  LoginThrottle& login_throttle;

  // A new unit of work on the engine: one per request.
  std::unique_ptr<storage::UnitOfWork> unit_of_work() const;
};

// The context `app` hands its routes, shared by the handlers of a route
// group. Throws std::logic_error when the application was not handed its
// engine, settings, service options, company session setup or login throttle
// (hand_over in app.h).
std::shared_ptr<const RouteContext> route_context(const WebApplication& app);

// A route handler that is handed the context with each request.
using ContextHandler = Response (*)(const RouteContext&, Request&);
// The router's handler that calls `handler` with `context`.
Handler with_context(std::shared_ptr<const RouteContext> context, ContextHandler handler);

}  // namespace glants::web
