/*
 * Bases are built in declaration order and destroyed in reverse, so the leased unit of work
 * outlives the service built on it.
 */
#include "app/web/request_job_service.h"

#include "app/storage/unit_of_work.h"

namespace glants::web {

detail::OwnedUnitOfWork::OwnedUnitOfWork(const RouteContext& context) : unit_of_work(context.unit_of_work()) {}

RequestJobService::RequestJobService(const RouteContext& context)
    : detail::OwnedUnitOfWork(context), services::jobs::SearchJobService(*unit_of_work, context.service_options) {}

}  // namespace glants::web
