// The exports of a job's leads: the CSV download and its spreadsheet twin.
#include <fstream>
#include <memory>

#include "app/storage/database.h"
#include "app/services/jobs/export_rows.h"
#include "app/services/jobs/service.h"
#include "app/util/temp_dir.h"
#include "app/web/lead_routes.h"
#include "app/web/request_job_service.h"
#include "app/web/route_context.h"

namespace glants::web {
namespace {

constexpr size_t kFilePieceBytes = 256 * 1024;

// The attachment header of a job's export file ("job_12_glants.csv").
std::string attachment(long long job_id, const std::string& extension) {
  return "attachment; filename=\"job_" + std::to_string(job_id) + "_glants." + extension + "\"";
}

// The service of one export, kept alive while the body is sent.
std::shared_ptr<RequestJobService> export_of_existing_job(const RouteContext& routes, long long job_id) {
  auto run = std::make_shared<RequestJobService>(routes);
  if (!run->get_job(job_id)) throw HttpException(404, "Job no encontrado");
  return run;
}

// A CSV export sent a page of rows at a time: the header with the first page,
// then one page per part, the database connection given back after each.
struct CsvExport {
  std::shared_ptr<RequestJobService> run;
  services::jobs::ExportRowCursor cursor;
  bool started = false;
};

Response export_job_csv(const RouteContext& routes, Request& request) {
  long long job_id = request.param("job_id");
  auto export_state =
      std::make_shared<CsvExport>(CsvExport{export_of_existing_job(routes, job_id),
                                            services::jobs::ExportRowCursor(job_id, lead_filters_from_query(request))});
  export_state->run->db().rollback();  // nothing is held while the client reads
  Response response;
  response.content_type = "text/csv; charset=utf-8";
  response.set_header("Content-Disposition", attachment(job_id, "csv"));
  // A job of any size is sent in bounded memory, and a client that stops reading holds nothing.
  response.parts = [export_state](const Response::BodyWriter& write) {
    std::string part;
    if (!export_state->started) services::jobs::append_csv_header(part);
    export_state->started = true;
    bool more = export_state->cursor.next_page(*export_state->run, [&part](const services::jobs::ExportRow& row) {
      services::jobs::append_csv_row(part, row);
    });
    export_state->run->db().rollback();
    write(part);
    return more;
  };
  return response;
}

Response export_job_xlsx(const RouteContext& routes, Request& request) {
  long long job_id = request.param("job_id");
  auto run = export_of_existing_job(routes, job_id);
  services::jobs::LeadFilters filters = lead_filters_from_query(request);
  // The workbook is finished on disk before the answer starts, so a failure is a plain error answer.
  auto folder = std::make_shared<util::TemporaryDirectory>("glants-export-");
  auto file = folder->path() / "leads.xlsx";
  run->write_leads_xlsx(job_id, filters, file);
  Response response;
  response.content_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  response.set_header("Content-Disposition", attachment(job_id, "xlsx"));
  // Sent from its file a piece at a time.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  response.parts = [folder, in](const Response::BodyWriter& write) {
    std::string piece(kFilePieceBytes, '\0');
    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (in->bad()) throw std::runtime_error("No se pudo leer la planilla exportada");
    piece.resize(static_cast<size_t>(in->gcount()));
    write(piece);
    return static_cast<bool>(*in);
  };
  return response;
}

}  // namespace

void register_export_routes(WebApplication& app) {
  auto context = route_context(app);
  app.router->add("GET", "/jobs/{job_id}/export.csv", "export_job_csv", with_context(context, export_job_csv));
  app.router->add("GET", "/jobs/{job_id}/export.xlsx", "export_job_xlsx", with_context(context, export_job_xlsx));
}

}  // namespace glants::web
