#pragma once
// The sweep: one job run from its claim to its end, asking the three sources
// for every keyword and sub-zone and storing every result (runner.cpp), and
// the worker entry that runs a job on a pool thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "app/services/jobs/bridge_sync.h"
#include "app/services/jobs/candidate_builder.h"
#include "app/services/jobs/company_hooks.h"
#include "app/services/jobs/job_context.h"
#include "app/services/jobs/job_store.h"
#include "app/services/jobs/lead_bank.h"
#include "app/services/jobs/lead_store.h"

namespace glants::services::jobs {

class SweepRunner : public JobPart {
 public:
  using JobPart::JobPart;

  // Runs the sweep of `job` to its end on the calling thread and returns the job
  // as stored afterwards. Throws what ends the sweep unexpectedly (after recording
  // it on the job), std::runtime_error "El job dejo de existir durante la ejecucion"
  // when the row is gone afterwards, JobInterrupted (nothing recorded) when the
  // process stops under it.
  std::shared_ptr<models::SearchJob> run_job_sync(const models::SearchJob& job);
  // Fails the jobs that a stopped process left "running" and returns the ids of
  // the jobs still "queued", oldest first, for the worker queue. Only for a
  // database that this process owns alone (the local SQLite file).
  std::vector<long long> recover_interrupted_jobs();
  // The sweep: asks the three sources for every keyword in the job's city, stores
  // or merges every result and saves the job after each. Returns when the job is
  // completed, failed by a source error, or canceled; throws std::runtime_error
  // "Job no encontrado" for a missing job and passes on any other error after
  // recording it on the job. A canceled job is left untouched.
  void _run_job(long long job_id);

 private:
  // The job's city; throws PaginasAmarillasError when it has none.
  std::string _resolve_zone(const models::SearchJob& job) const;
  // The sources every job sweeps: "google_maps_web", "overpass", "paginas_amarillas".
  static std::set<std::string> _job_sources(const models::SearchJob& job);
  // Moves the job from the status it was read with on to "running" in one
  // conditional update; false (nothing changed) when it already runs or
  // another worker moved it first. `job` is read again after a claim.
  bool claim_job(std::shared_ptr<models::SearchJob>& job);
  struct Sweep;
  void sweep(Sweep& run);
  bool sweep_keyword(Sweep& run, size_t index);
  bool sweep_subzone(Sweep& run, size_t index);
  struct SweepSource;
  std::vector<SweepSource> sweep_sources(Sweep& run, const std::string& keyword, const std::string& label, int target);
  // Records a failure on the job (after dropping the failed step's changes):
  // status "failed" with `message` and its "error" event, what `note` adds, a
  // save, then the company and bridge hooks. False when the job is gone. A save that
  // meets a database away or a full disk is tried again with growing pauses for a
  // bounded time; past it, or on any other failure, the error is passed on.
  bool record_failure(Sweep& run, const std::string& message, const std::function<void(models::SearchJob&)>& note = {});
  // One attempt at the save of record_failure, without the hooks.
  bool save_failure(Sweep& run, const std::string& message, const std::function<void(models::SearchJob&)>& note);
  std::shared_ptr<models::SearchJob> reload_job(long long job_id);

  // The parts the sweep works with, on its context.
  JobStore jobs_{ctx_};
  CandidateBuilder candidates_{ctx_};
  LeadStore leads_{ctx_};
  LeadBank bank_{ctx_};
  CompanyHooks hooks_{ctx_};
  BridgeSync bridge_{ctx_};
};

// What the worker entry runs with; the start-up gives the production ones.
struct WorkerOptions {
  // The options of the job's service (its lead sources among them).
  ServiceOptions service;
  // The clock of the retry pauses; the system clock when null.
  util::Clock* clock = nullptr;
  // Where logs/worker_errors.log goes; config::base_dir() when empty.
  std::filesystem::path base_dir;
};

// The worker pool's task for one job: runs the job on a unit of work of its own
// (on the process engine). On failure, appends the error and its stack trace to
// logs/worker_errors.log under the base directory and passes the error on. A
// sweep interrupted because the process stops returns quietly.
void process_job_in_worker(long long job_id, const WorkerOptions& options);

}  // namespace glants::services::jobs
