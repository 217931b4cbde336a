#include "tests/support/service_fixture.h"

namespace glants::testing {

void ServiceTest::start_service(services::jobs::ServiceOptions options) {
  database_ = std::make_unique<TestDatabase>(GetParam());
  GLANTS_REQUIRE_DATABASE(*database_);
  database_->create_schema();
  uow_ = std::make_unique<storage::UnitOfWork>(database_->engine());
  service_ = std::make_unique<services::jobs::SearchJobService>(*uow_, std::move(options), clock_);
}

}  // namespace glants::testing
