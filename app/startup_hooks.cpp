#include "app/startup_hooks.h"

#include "app/database.h"
#include "app/services/taxonomy.h"
#include "app/web/app.h"

namespace glants::startup_hooks {

void before_web_application() {}

void after_web_application(web::WebApplication&) {
  auto uow = db::SessionLocal();
  taxonomy::TaxonomyService(*uow).ensure_defaults();
}

void after_bind(web::WebApplication&) {}

void at_exit() {}

}  // namespace glants::startup_hooks
