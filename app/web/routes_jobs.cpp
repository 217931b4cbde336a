// The job routes: creating a job from the home page form and reading one job.
#include <nlohmann/json.hpp>

#include "app/storage/engine.h"
#include "app/storage/unit_of_work.h"
#include "app/models.h"
#include "app/schemas.h"
#include "app/services/jobs/service.h"
#include "app/util/text.h"
#include "app/web/app.h"
#include "app/worker_queue.h"

namespace glants::web {
namespace {

std::optional<std::string> trimmed_field(const Request& request, const std::string& name) {
  auto value = request.form_value(name);
  if (!value) return std::nullopt;
  return text::trim_whitespace(*value);
}

// A whole decimal number; anything else fails the request (500).
int whole_number(const std::string& text, const std::string& field) {
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size()) throw std::invalid_argument(field + " no es un numero entero");
  return value;
}

std::optional<double> decimal_number(const std::string& text, const std::string& field) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size()) throw std::invalid_argument(field + " no es un numero");
  return value;
}

schemas::SearchJobCreate job_request_from_form(const Request& request) {
  schemas::SearchJobCreate payload;
  payload.name = trimmed_field(request, "name").value_or("");
  payload.zone_mode = trimmed_field(request, "zone_mode").value_or("city");
  payload.city = trimmed_field(request, "city");
  payload.latitude = decimal_number(trimmed_field(request, "latitude").value_or(""), "latitude");
  payload.longitude = decimal_number(trimmed_field(request, "longitude").value_or(""), "longitude");
  payload.radius_meters = whole_number(trimmed_field(request, "radius_meters").value_or("50000"), "radius_meters");
  payload.keywords_raw = trimmed_field(request, "keywords_raw").value_or("");
  payload.max_results_per_keyword =
      whole_number(trimmed_field(request, "max_results_per_keyword").value_or("20"), "max_results_per_keyword");
  payload.search_emails = request.form_value("search_emails").has_value();
  payload.search_socials = request.form_value("search_socials").has_value();
  std::string scope = text::to_lower(trimmed_field(request, "source_scope").value_or(""));
  payload.source_scope = scope.empty() ? "paginas_amarillas" : scope;
  return payload;
}

nlohmann::json value_json(const db::Value& value) {
  if (auto number = std::get_if<long long>(&value)) return *number;
  if (auto real = std::get_if<double>(&value)) return *real;
  if (auto text = std::get_if<std::string>(&value)) return *text;
  if (auto stamp = std::get_if<db::DateTime>(&value)) return db::format_datetime(*stamp);
  return nullptr;
}

// Every column of the job row, as stored.
nlohmann::ordered_json job_json(const models::SearchJob& job) {
  const auto& table = models::SearchJob::table();
  db::ResultRow values = table.extract(&job);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (size_t i = 0; i < table.columns.size(); ++i) out[table.columns[i].name] = value_json(values[i]);
  return out;
}

}  // namespace

void register_job_routes(WebApplication& app) {
  app.router->add("POST", "/jobs", "create_job", [](Request& request) {
    schemas::SearchJobCreate payload = job_request_from_form(request);
    payload.validate();
    auto uow = db::SessionLocal();
    jobs::SearchJobService service(*uow);
    long long job_id = service.create_job(payload)->id;
    Response response = Response::redirect("/jobs/" + std::to_string(job_id));
    response.after_send.push_back([job_id] { worker_queue::launch_job_worker(job_id); });
    return response;
  });
  app.router->add("GET", "/jobs/{job_id}", "job_detail", [](Request& request) {
    auto uow = db::SessionLocal();
    jobs::SearchJobService service(*uow);
    auto job = service.get_job(request.param("job_id"));
    if (!job) throw HttpException(404, "Job no encontrado");
    return Response::json_text(job_json(*job).dump());
  });
}

}  // namespace glants::web
