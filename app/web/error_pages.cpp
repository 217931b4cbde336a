/*
 * Replaces a failed response with a readable HTML page when the request looks like a browser
 * opening a page. error_page_for first filters by status and wants_html_page, then picks a heading
 * from the status and a message from the status or the JSON `detail`, and renders them with the
 * original status. An absent result means that no page was made.
 */
#include "app/web/error_pages.h"

#include <nlohmann/json.hpp>

#include "app/web/app.h"

namespace glants::web {
namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The frame's own English words and the generic failures, for people.
std::string message_for(const Response& failure) {
  std::string detail;
  if (starts_with(failure.content_type, "application/json")) {
    // The false argument turns off exceptions: a malformed body gives a discarded value, which is
    // not an object, so `detail` stays empty.
    auto body = nlohmann::json::parse(failure.body, nullptr, false);
    if (body.is_object() && body.contains("detail") && body["detail"].is_string()) detail = body["detail"];
  }
  // A 404 carrying its own detail skips this and is looked up in the table below.
  if (failure.status == 404 && (detail.empty() || detail == "Not Found")) return "No existe ninguna página en esta dirección.";
  if (failure.status == 405) return "Esta dirección no se abre así. Volvé a la página anterior y usá sus botones.";
  if (failure.status == 422) return "La dirección no es válida: revisá el número que lleva.";
  // Tested before `detail` is used, so the text of a server error does not reach the page.
  if (failure.status >= 500) return "Algo falló al armar esta página. Probá de nuevo en unos segundos.";
  // The routes' own texts, worded for the person who followed a link.
  static const std::pair<const char*, const char*> kWords[] = {
      {"Job no encontrado", "No encontramos esa búsqueda: puede que el número de la dirección esté mal."},
      {"Job no encontrado para esta empresa", "No encontramos esa búsqueda entre las de tu empresa."},
      {"Lead no encontrado", "No encontramos ese lead: puede que el número de la dirección esté mal."},
      {"Lead no encontrado para esta empresa", "No encontramos ese lead entre los de tu empresa."},
      {"Sesion no iniciada", "Tu sesión no está iniciada. Ingresá de nuevo para seguir."},
  };
  for (const auto& [text, words] : kWords) {
    if (detail == text) return words;
  }
  // An unlisted detail is shown as it came, plus a full stop: "Sin permiso" becomes "Sin permiso."
  if (!detail.empty()) return detail + ".";
  return "No se pudo abrir esta página.";
}

std::string heading_for(int status) {
  if (status == 404) return "No encontramos lo que buscabas";
  if (status == 401 || status == 403) return "No tenés acceso a esta página";
  if (status >= 500) return "Algo falló";
  return "No se pudo abrir la página";
}

}  // namespace

bool wants_html_page(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  if (starts_with(request.path, "/api/") || starts_with(request.path, "/static/")) return false;
  return request.header("accept").find("text/html") != std::string::npos;
}

std::optional<Response> error_page_for(const WebApplication& app, const Request& request, const Response& failure) {
  if (failure.status < 400 || !wants_html_page(request)) return std::nullopt;
  // Compares the whole path or the prefix with its slash, so "/empresas" is not taken for a
  // company page.
  const bool company = request.path == "/empresa" || starts_with(request.path, "/empresa/");
  std::string heading = heading_for(failure.status);
  nlohmann::json context = {
      {"page_title", heading},
      {"heading", heading},
      {"message", message_for(failure)},
      {"company_page", company},
      {"back_url", company ? "/empresa" : "/"},
      {"back_label", company ? "Volver a mis búsquedas" : "Volver al inicio"},
  };
  Response page = app.render(request, "error.html", context, failure.status);
  // Carries over the failure's headers, such as a cookie it sets, which would be lost with the old
  // response. They are appended to those of the rendered page and replace none.
  for (const auto& header : failure.headers) page.headers.push_back(header);
  return page;
}

}  // namespace glants::web
