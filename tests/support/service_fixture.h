#pragma once
// The set-up the job service's database suites share: a fresh database of the
// parameter's kind (SQLite file or MariaDB) with the start-up schema, a unit
// of work on it, a test clock for the retry pauses and a SearchJobService over
// both. A suite derives from ServiceTest, instantiates it for the kinds it
// covers and adds its own helpers; one that needs options (lead sources, a
// session key) calls start_service from its own SetUp:
//
//   void SetUp() override {
//     services::jobs::ServiceOptions options;
//     options.lead_sources = sources_.factory();
//     start_service(std::move(options));
//     if (IsSkipped()) return;  // no MariaDB test server
//     ...
//   }

#include <gtest/gtest.h>

#include <memory>

#include "app/services/jobs/service.h"
#include "app/storage/unit_of_work.h"
#include "app/util/clock.h"
#include "tests/support/test_db.h"

namespace glants::testing {

class ServiceTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override { start_service({}); }

  // Makes the database, the unit of work and the service with `options`.
  // Skips the test (or fails it, when MariaDB is required) without a database.
  void start_service(services::jobs::ServiceOptions options);

  // A part of the service (app/services/jobs/*.h) on the service's context.
  template <class Part>
  Part part() {
    return Part(service_->context());
  }

  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<storage::UnitOfWork> uow_;
  util::FakeClock clock_;
  std::unique_ptr<services::jobs::SearchJobService> service_;
};

}  // namespace glants::testing
