#pragma once
// The company workspace in tests: the CRM's user and company tables (as the
// CRM holds them in the shared MySQL database), bcrypt hashes made by Apache's
// htpasswd, saved company searches, and the web application answering
// requests in-process with the scope guard in front.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/storage/database.h"
#include "app/models/models.h"
#include "app/web/app.h"
#include "app/web/server.h"
#include "tests/support/process_engine.h"

namespace glants::testing {

// Sets LOCAL_SESSION_SECRET and a temporary GLANTS_BASE_DIR before the
// settings are first read: declare one at namespace scope in a test file.
struct TestSessionKey {
  TestSessionKey();
};

// CREATE TABLE usuarios / empresas with the columns the login reads.
void create_crm_tables(storage::UnitOfWork& uow);
void add_crm_user(storage::UnitOfWork& uow, long long id, const std::string& mail, const std::string& hash, int rango,
                  const std::string& empresa, const std::string& nombre = "Usuario");
void add_crm_company(storage::UnitOfWork& uow, const std::string& idface, const std::string& nombre);

// A "$2y$" bcrypt hash of `password` from `htpasswd -nbBC 10` (cost 10).
std::string htpasswd_hash(const std::string& password);

// A saved company search as the CRM writes it (active, manual, one keyword).
struct SearchFields {
  std::string empresa_id = "E1";
  std::string nombre = "Panaderias";
  std::string provincia = "Cordoba";
  std::vector<std::string> cities = {"Rio Cuarto"};
  std::vector<std::string> keywords = {"panaderia"};
  std::string frecuencia = "manual";
  int radio_metros = 10000;
  int max_resultados_keyword = 40;
  int activo = 1;
};
std::shared_ptr<models::CompanySearchConfig> store_company_search(storage::UnitOfWork& uow,
                                                                  const SearchFields& fields = {});

// A job of a company search for `city` with `status` (and totals).
std::shared_ptr<models::SearchJob> store_company_job(storage::UnitOfWork& uow,
                                                     const models::CompanySearchConfig& search, const std::string& city,
                                                     const std::string& status, int total_raw = 0,
                                                     int total_processed = 0, int total_duplicates = 0);

// The real web application (templates and routes of the source tree) on a
// test engine, answering in-process requests through the server's handle().
class TestWebApp {
 public:
  explicit TestWebApp(std::shared_ptr<storage::Engine> engine);
  web::Response send(const std::string& method, const std::string& target,
                     std::multimap<std::string, std::string> form = {}, const std::string& cookie = "");
  // Runs the answer's after-send tasks (the server does it once the answer is out).
  static void run_after_send(web::Response& response);
  // The session cookie value a response set ("" when none).
  static std::string session_cookie(const web::Response& response);
  // Location header of a redirect.
  static std::string location(const web::Response& response);
  // What the routes were handed: the company session's setup (its signing key), the service options.
  const web::WebApplication& application() const { return *app_; }
  bool client_mode = false;

 private:
  std::unique_ptr<testing::ScopedProcessEngine> process_engine_;  // the worker entry and the scheduler use the test engine
  std::shared_ptr<web::WebApplication> app_;
  std::unique_ptr<web::WebServer> server_;
};

}  // namespace glants::testing
