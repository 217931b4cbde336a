#pragma once
// The route table: routes registered in order, matched by method and path,
// with integer path parameters ("/jobs/{job_id}"). Shared by the server's
// request threads after start-up (read-only then).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/web/forms.h"
#include "app/web/http.h"

namespace glants::web {

using Handler = std::function<Response(Request&)>;
// Runs before every route and static file; an answer it returns is sent instead.
using RequestFilter = std::function<std::optional<Response>(Request&)>;
// Answers a request from memory, without waiting on anything (no database, no
// network, no lock held for long), or gives nothing to leave it to the route.
using QuickHandler = std::function<std::optional<Response>(Request&)>;

class Router {
 public:
  // Registers a route; `pattern` segments in braces are integer parameters.
  void add(const std::string& method, const std::string& pattern, const std::string& name, Handler handler);

  // Finds the route, validates its parameters (422 when not integers), runs it and
  // turns HttpException, ValidationError and any other error into the frame's
  // answers (the last as a generic 500, reported through `on_error`).
  Response dispatch(Request& request) const;

  // Gives the route named `name` a quick handler, tried on the server's I/O
  // thread before the route itself runs on the handler pool.
  void add_quick(const std::string& name, QuickHandler quick);
  // The quick handler's answer when the request's route has one and it answers;
  // nothing otherwise (also for no route, a bad parameter or a failure in it).
  std::optional<Response> dispatch_quick(Request& request) const;

  // Names of the routes in registration order (for checks and tests).
  std::vector<std::string> route_names() const;

  std::function<void(const Request&, const std::string& what)> on_error;
  // Given every failed answer (status 400 and above) of dispatch; a page it
  // returns is sent instead (the error page a browser gets).
  std::function<std::optional<Response>(const Request&, const Response& failure)> error_page;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::string name;
    Handler handler;
    QuickHandler quick;
  };
  // The route for the request's method and path (null when none), and whether
  // any route has that path; its parameters are bound into the request, with
  // their failures in `failures`.
  Response dispatch_route(Request& request) const;
  const Route* match(Request& request, const std::vector<std::string>& segments, bool& path_matched,
                     std::vector<ValidationError::Failure>& failures) const;
  std::vector<Route> routes_;
};

// Runs a handler and maps its failures onto the frame's error answers.
Response run_guarded(const std::function<Response()>& handler,
                     const std::function<void(const std::string& what)>& on_error);

}  // namespace glants::web
