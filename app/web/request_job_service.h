#pragma once
// The job service of one request: a SearchJobService on a unit of work of its
// own, leased from the engine the route group was handed and built with its
// service options. Used by the one thread that serves the request; an answer
// sent a part at a time may keep it (in a shared_ptr) until the last part.

#include <memory>

#include "app/services/jobs/service.h"
#include "app/web/route_context.h"

namespace glants::web {

namespace detail {
// Holds the unit of work, so that it exists before the service built on it.
struct OwnedUnitOfWork {
  explicit OwnedUnitOfWork(const RouteContext& context);
  std::unique_ptr<storage::UnitOfWork> unit_of_work;
};
}  // namespace detail

class RequestJobService : private detail::OwnedUnitOfWork, public services::jobs::SearchJobService {
 public:
  // Leases a connection of `context`'s engine; throws storage::DatabaseError when none comes.
  explicit RequestJobService(const RouteContext& context);
  RequestJobService(const RequestJobService&) = delete;
  RequestJobService& operator=(const RequestJobService&) = delete;
};

}  // namespace glants::web
