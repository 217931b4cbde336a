#pragma once
// The route table: routes registered in order, matched by method and path,
// with integer path parameters ("/jobs/{job_id}"). Shared by the server's
// request threads after start-up (read-only then).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/web/http.h"

namespace glants::web {

using Handler = std::function<Response(Request&)>;
// Runs before every route and static file; an answer it returns is sent instead.
using RequestFilter = std::function<std::optional<Response>(Request&)>;

class Router {
 public:
  // Registers a route; `pattern` segments in braces are integer parameters.
  void add(const std::string& method, const std::string& pattern, const std::string& name, Handler handler);

  // Finds the route, validates its parameters (422 when not integers), runs it and
  // turns HttpException, ValidationError and any other error into the frame's
  // answers (the last as a generic 500, reported through `on_error`).
  Response dispatch(Request& request) const;

  // Names of the routes in registration order (for checks and tests).
  std::vector<std::string> route_names() const;

  std::function<void(const Request&, const std::string& what)> on_error;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::string name;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Runs a handler and maps its failures onto the frame's error answers.
Response run_guarded(const std::function<Response()>& handler,
                     const std::function<void(const std::string& what)>& on_error);

}  // namespace glants::web
