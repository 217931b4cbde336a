#pragma once
// The error page a person's browser gets instead of the JSON answer that API
// callers keep: a page in the site's layout with the message in Spanish and a
// way back, for a page request (GET or HEAD that accepts text/html, outside /api).

#include <optional>

#include "app/web/http.h"

namespace glants::web {

struct WebApplication;

// Whether `request` is a browser asking for a page rather than a script or an API caller.
bool wants_html_page(const Request& request);

// The error page for `failure` (an answer of status 400 or above) when the request
// wants a page; nothing otherwise, so the failure is sent as it is. Keeps the status.
std::optional<Response> error_page_for(const WebApplication& app, const Request& request, const Response& failure);

}  // namespace glants::web
