/*
 * Builds the data and the in-process application that company workspace tests run against. The
 * table and row helpers write through the caller's unit of work; the two store functions also
 * commit, and a stored search supplies the ids its jobs refer to. TestWebApp wires templates,
 * routes and the session guard around a test engine, and send() passes a hand-built request
 * straight to the server's handler. Cookies are not kept between requests: a test takes one from a
 * response with session_cookie() and passes it to the next send().
 */
#include "tests/support/company_fixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/util/json_text.h"
#include "app/web/company_session.h"
#include "app/web/forms.h"

namespace glants::testing {

TestSessionKey::TestSessionKey() {
  // One folder per test process, removed when the process ends.
  struct ProcessFolder {
    // The process id keeps test programs running in parallel apart, for example
    // glants-company-4242.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("glants-company-" + std::to_string(::getpid()));
    ProcessFolder() { std::filesystem::create_directories(path); }
    ~ProcessFolder() {
      // The error_code overload keeps a failed removal from throwing out of a destructor at exit.
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  // Being static, the folder is created by the first TestSessionKey, shared by later ones and
  // removed at normal process exit.
  static const ProcessFolder base;
  ::setenv("LOCAL_SESSION_SECRET", "clave-de-las-pruebas", 1);
  ::setenv("GLANTS_BASE_DIR", base.path.c_str(), 1);
}

// Call once per database: there is no IF NOT EXISTS, so a second call fails on the existing
// tables.
void create_crm_tables(storage::UnitOfWork& uow) {
  uow.execute(
      "CREATE TABLE usuarios (id INTEGER PRIMARY KEY, nombre VARCHAR(120), mail VARCHAR(190), pass VARCHAR(255), "
      "rango INTEGER, empresa VARCHAR(64))");
  uow.execute("CREATE TABLE empresas (idface VARCHAR(64), nombre VARCHAR(190))");
}

// Takes the finished hash, as from htpasswd_hash(), not the plain password. No commit happens here
// or in add_crm_company().
void add_crm_user(storage::UnitOfWork& uow, long long id, const std::string& mail, const std::string& hash, int rango,
                  const std::string& empresa, const std::string& nombre) {
  uow.execute("INSERT INTO usuarios (id, nombre, mail, pass, rango, empresa) VALUES (?, ?, ?, ?, ?, ?)",
              {id, nombre, mail, hash, static_cast<long long>(rango), empresa});
}

void add_crm_company(storage::UnitOfWork& uow, const std::string& idface, const std::string& nombre) {
  uow.execute("INSERT INTO empresas (idface, nombre) VALUES (?, ?)", {idface, nombre});
}

std::string htpasswd_hash(const std::string& password) {
  // Passwords of the tests hold no single quote.
  std::string command = "htpasswd -nbBC 10 usuario '" + password + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("htpasswd no se pudo ejecutar");
  std::string output;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  ::pclose(pipe);
  // The output has the form "usuario:hash". With the colon at 7 and a 60-character bcrypt hash,
  // the line ends at 68 and the length below is 68 - 7 - 1 = 60.
  auto colon = output.find(':');
  auto end = output.find_first_of("\r\n");
  // popen succeeds once the shell starts, so a missing htpasswd shows up here as empty output.
  if (colon == std::string::npos) throw std::runtime_error("htpasswd no dio un hash");
  return output.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
}

std::shared_ptr<models::CompanySearchConfig> store_company_search(storage::UnitOfWork& uow,
                                                                  const SearchFields& fields) {
  models::CompanySearchConfig search;
  search.empresa_id = fields.empresa_id;
  search.nombre = fields.nombre;
  search.provincia = fields.provincia;
  // Cities and keywords are stored as JSON arrays in text columns, even when there is only one.
  search.ciudades_json = util::to_storage_json(nlohmann::json(fields.cities));
  search.keywords_json = util::to_storage_json(nlohmann::json(fields.keywords));
  search.frecuencia = fields.frecuencia;
  search.radio_metros = fields.radio_metros;
  search.max_resultados_keyword = fields.max_resultados_keyword;
  search.activo = fields.activo;
  search.solo_nuevos = 0;
  search.created_at = storage::local_now();
  search.updated_at = storage::local_now();
  auto held = uow.add(search);
  uow.commit();
  return held;
}

// Pass the search returned by store_company_search(), since the job copies its id and company.
std::shared_ptr<models::SearchJob> store_company_job(storage::UnitOfWork& uow,
                                                     const models::CompanySearchConfig& search, const std::string& city,
                                                     const std::string& status, int total_raw, int total_processed,
                                                     int total_duplicates) {
  models::SearchJob job;
  // The default search with city "Rio Cuarto" gives the name "Panaderias - Rio Cuarto" and the
  // city "Rio Cuarto, Cordoba, Argentina".
  job.name = search.nombre + " - " + city;
  job.city = city + ", " + search.provincia + ", Argentina";
  job.source_city = city;
  job.source_scope = "company_search";
  job.company_search_id = search.id;
  job.company_id = search.empresa_id;
  // Fixed, not taken from the search's own keywords; total_keywords must match its length.
  job.keywords_json = R"(["panaderia"])";
  job.total_keywords = 1;
  job.status = status;
  job.total_raw = total_raw;
  job.total_processed = total_processed;
  job.total_duplicates = total_duplicates;
  job.resume_state_json = "{}";
  // Jobs are stamped in UTC, whereas searches above use local time.
  job.created_at = storage::utc_now();
  job.updated_at = storage::utc_now();
  auto held = uow.add(job);
  uow.commit();
  return held;
}

// process_engine_ is declared first in the class, so it is destroyed last, after the server and
// the application.
TestWebApp::TestWebApp(std::shared_ptr<storage::Engine> engine)
    : process_engine_(std::make_unique<testing::ScopedProcessEngine>(engine)) {
  app_ = std::make_shared<web::WebApplication>();
  web::hand_over(*app_, std::move(engine), config::get_settings());
  app_->templates = std::make_shared<web::TemplateEngine>(config::app_dir() / "templates");
  app_->templates->set_global("build_stamp", "prueba");
  app_->static_dir = config::app_dir() / "static";
  web::register_routes(*app_);
  web::ServerOptions options;
  options.port = 8010;
  options.static_dir = app_->static_dir;
  server_ = std::make_unique<web::WebServer>(app_->router, options);
  // The setup is copied for each request and client_mode is read at that moment, so a test can
  // flip the flag between sends. The lambda holds this, so the object must stay in place while the
  // server is used.
  server_->set_filter([this](web::Request& request) {
    web::CompanySessionSetup setup = app_->company_session;
    setup.client_mode = client_mode;
    return web::company_session_scope_guard(request, setup);
  });
}

web::Response TestWebApp::send(const std::string& method, const std::string& target,
                               std::multimap<std::string, std::string> form, const std::string& cookie) {
  web::Request request;
  request.method = method;
  auto question = target.find('?');
  // "/a?b=1" splits into path "/a" and query "b=1"; without a question mark the whole target is
  // the path.
  request.path = target.substr(0, question);
  if (question != std::string::npos) {
    request.query_string = target.substr(question + 1);
    request.query = web::parse_urlencoded(request.query_string);
  }
  // The fields arrive already decoded, so no body is parsed.
  request.form = std::move(form);
  // Matches the port given in the server options.
  request.headers = {{"host", "127.0.0.1:8010"}};
  // Expects the bare value, as session_cookie() returns it, without the name or attributes.
  if (!cookie.empty()) request.cookies[web::kCompanyCookie] = cookie;
  return server_->handle(request);
}

void TestWebApp::run_after_send(web::Response& response) {
  for (auto& task : response.after_send) task();
  // Cleared so that a second call does not run the same tasks again.
  response.after_send.clear();
}

std::string TestWebApp::session_cookie(const web::Response& response) {
  for (const auto& [name, value] : response.headers) {
    std::string prefix = std::string(web::kCompanyCookie) + "=";
    if (name == "Set-Cookie" && value.rfind(prefix, 0) == 0) {
      // For "name=abc; Path=/" this returns "abc". Without a semicolon the length is huge and
      // substr stops at the end of the value.
      return value.substr(prefix.size(), value.find(';') - prefix.size());
    }
  }
  return "";
}

std::string TestWebApp::location(const web::Response& response) {
  for (const auto& [name, value] : response.headers) {
    if (name == "Location") return value;
  }
  return "";
}

}  // namespace glants::testing
