/*
 * Splits a path into segments and compares them with each route in registration order; the first
 * route that fits both path and method wins. dispatch runs that route's handler under a guard that
 * turns exceptions into answers, then offers a failed answer to the error page; dispatch_quick
 * makes the same match but gives up quietly when it has no answer. Both write parsed parameters
 * into the request and leave the table alone, so registration has to end before requests run in
 * parallel.
 */
#include "app/web/router.h"

#include <cctype>

#include "app/web/forms.h"

namespace glants::web {
namespace {

// "/jobs/7" gives "jobs" and "7". The first character is skipped unread, and a trailing slash adds
// an empty segment, so "/jobs/" has two segments and "/jobs" one.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 1;
  if (path.empty() || path == "/") return segments;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

bool is_parameter(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::add(const std::string& method, const std::string& pattern, const std::string& name, Handler handler) {
  routes_.push_back({method, split_path(pattern), name, std::move(handler), {}});
}

std::vector<std::string> Router::route_names() const {
  std::vector<std::string> names;
  for (const auto& route : routes_) names.push_back(route.name);
  return names;
}

Response run_guarded(const std::function<Response()>& handler,
                     const std::function<void(const std::string& what)>& on_error) {
  try {
    return handler();
  } catch (const HttpException& error) {
    return Response::detail(error.status(), error.detail());
  } catch (const ValidationError& error) {
    return error.response();
  } catch (const std::exception& error) {
    if (on_error) on_error(error.what());
  } catch (...) {
    if (on_error) on_error("error desconocido");
  }
  Response failure = Response::html("Internal Server Error", 500);
  failure.content_type = "text/plain; charset=utf-8";
  return failure;
}

// Needs the route to be registered already: an unknown name is ignored, and every route that
// shares the name gets the handler.
void Router::add_quick(const std::string& name, QuickHandler quick) {
  for (Route& route : routes_) {
    if (route.name == name) route.quick = quick;
  }
}

const Router::Route* Router::match(Request& request, const std::vector<std::string>& segments, bool& path_matched,
                                   std::vector<ValidationError::Failure>& failures) const {
  for (const Route& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool matches = true;
    for (size_t i = 0; i < segments.size() && matches; ++i) {
      matches = is_parameter(route.segments[i]) || route.segments[i] == segments[i];
    }
    if (!matches) continue;
    path_matched = true;
    // A GET route also takes HEAD. On a wrong method the search goes on, since a later route may
    // have the same path; if none fits, path_matched turns the 404 into a 405.
    if (route.method != request.method && !(route.method == "GET" && request.method == "HEAD")) continue;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (!is_parameter(route.segments[i])) continue;
      std::string name = route.segments[i].substr(1, route.segments[i].size() - 2);
      auto value = parse_whole_number(segments[i]);
      // A bad number does not send the search on to later routes: this one stays chosen, and its
      // failures are reported together.
      if (!value) {
        failures.push_back({"path", name, "El valor debe ser un numero entero", "int_parsing"});
      } else {
        request.path_params[name] = *value;
      }
    }
    return &route;
  }
  return nullptr;
}

Response Router::dispatch(Request& request) const {
  Response answer = dispatch_route(request);
  // A streamed answer is passed through as it is, whatever its status.
  if (answer.status >= 400 && error_page && !answer.stream) {
    if (auto page = error_page(request, answer)) return std::move(*page);
  }
  return answer;
}

Response Router::dispatch_route(Request& request) const {
  bool path_matched = false;
  std::vector<ValidationError::Failure> failures;
  const Route* route = match(request, split_path(request.path), path_matched, failures);
  if (!route) return path_matched ? Response::detail(405, "Method Not Allowed") : Response::detail(404, "Not Found");
  if (!failures.empty()) return ValidationError(std::move(failures)).response();
  return run_guarded([&] { return route->handler(request); },
                     [&](const std::string& what) {
                       if (on_error) on_error(request, what);
                     });
}

std::optional<Response> Router::dispatch_quick(Request& request) const {
  bool path_matched = false;
  std::vector<ValidationError::Failure> failures;
  const Route* route = match(request, split_path(request.path), path_matched, failures);
  if (!route || !route->quick || !failures.empty()) return std::nullopt;
  try {
    return route->quick(request);
  } catch (...) {
    return std::nullopt;  // the route itself answers, with the frame's error answers
  }
}

}  // namespace glants::web
