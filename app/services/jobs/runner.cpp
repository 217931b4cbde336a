// The sweep of one job and the worker entry that runs it on a pool thread.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "app/services/jobs/email_checks.h"
#include "app/config/logging.h"
#include "app/services/jobs/sweep_runner.h"
#include "app/services/jobs/subzones.h"
#include "app/services/jobs/sources.h"
#include "app/util/json_text.h"
#include "app/util/stack_trace.h"
#include "app/util/text.h"
#include "app/util/private_files.h"
#include "app/util/type_name.h"
#include "app/models/enums/job_status.h"

namespace glants::services::jobs {

using models::enums::JobStatus;
namespace {

using models::SearchJob;
using ordered_json = nlohmann::ordered_json;

// The label is half of the "keyword|label" key that sweep_subzone builds and
// completed_subzone_keys rebuilds from stored events. Changing it would make the finished
// sub-zones of stored jobs unknown, and a resumed job would search them again.
constexpr const char* kSubzoneLabel = "ciudad";
constexpr int kSubzoneIndex = 1;
// This shorter trace is stored in the job's row as last_traceback; the longer one below goes to
// the worker log.
constexpr int kResumeTraceFrames = 20;
constexpr int kLogTraceFrames = 30;

// A job's failure waits for a database that is away, or a disk that is full, to
// take it: pauses from 1 s doubling to 15 s, for two minutes at most. The job
// must not stay "running" for good because its last save met the same fault.
constexpr double kFailureSaveFirstPause = 1.0;
constexpr double kFailureSavePauseCap = 15.0;
constexpr double kFailureSaveBound = 120.0;

const storage::RetryPolicy kFailureSaveRetry = {
    {storage::ErrorKind::connection_lost, storage::ErrorKind::pool_exhausted, storage::ErrorKind::lock_busy,
     storage::ErrorKind::deadlock, storage::ErrorKind::disk_full},
    0, kFailureSaveFirstPause, 2.0, kFailureSavePauseCap, kFailureSaveBound};

// The job's message for a database failure, a sentence the user can act on; empty for other failures.
std::string readable_database_failure(const std::exception& error) {
  const auto* database = dynamic_cast<const storage::DatabaseError*>(&error);
  if (!database) return {};
  switch (database->kind()) {
    case storage::ErrorKind::disk_full:
      return "El disco esta lleno: no se pudo guardar el avance del escaneo. Libere espacio y reanude el job";
    case storage::ErrorKind::connection_lost:
    case storage::ErrorKind::pool_exhausted:
      return "Se perdio la conexion con la base de datos durante el escaneo. Reanude el job cuando vuelva a responder";
    case storage::ErrorKind::lock_busy:
    case storage::ErrorKind::deadlock:
      return "La base de datos estuvo bloqueada demasiado tiempo durante el escaneo. Reanude el job";
    case storage::ErrorKind::integrity:
    case storage::ErrorKind::duplicate_column:
    case storage::ErrorKind::other: break;
  }
  // The driver's text holds the statement and its values: it goes to the
  // process log, the user reads a sentence.
  return "La base de datos rechazo un dato del escaneo; el detalle quedo en el registro del programa. Reanude el job";
}
constexpr double kMapsWeight = 0.34;
constexpr double kListingWeight = 1.0;

std::string in_quotes(const std::string& keyword) { return "'" + keyword + "'"; }

// Text that is not a JSON array gives an empty list, and items that are not strings are skipped.
// With no keywords the loop of sweep() has nothing to do and the job goes straight to "completed".
std::vector<std::string> job_keywords(const SearchJob& job) {
  std::vector<std::string> keywords;
  if (auto parsed = util::parse_json(job.keywords_json); parsed && parsed->is_array()) {
    for (const auto& item : *parsed) {
      if (item.is_string()) keywords.push_back(item.get<std::string>());
    }
  }
  return keywords;
}

std::vector<std::string> comma_parts(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(util::text::trim_whitespace(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                         : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

std::optional<std::string> meta_text(const nlohmann::json& meta, const char* key) {
  auto found = meta.find(key);
  if (found == meta.end() || !found->is_string()) return std::nullopt;
  std::string value = util::text::trim_whitespace(found->get<std::string>());
  if (value.empty()) return std::nullopt;
  return value;
}

// The company's province from the job's metadata, else the second part of a
// "town, province, ..." city.
std::optional<std::string> source_province(const SearchJob& job) {
  if (job.source_meta_json) {
    if (auto meta = util::parse_json(*job.source_meta_json); meta && meta->is_object()) {
      if (auto province = meta_text(*meta, "provincia")) return province;
      if (auto province = meta_text(*meta, "province")) return province;
    }
  }
  // Empty parts are dropped before the second one is taken, so "Lorca, , Murcia" gives "Murcia",
  // while "Lorca," has one part left and gives no province.
  if (job.city && job.city->find(',') != std::string::npos) {
    std::vector<std::string> parts;
    for (std::string& part : comma_parts(*job.city)) {
      if (!part.empty()) parts.push_back(std::move(part));
    }
    if (parts.size() >= 2) return parts[1];
  }
  return std::nullopt;
}

// What the sources are given as city: the town before the first comma.
std::string source_city(const SearchJob& job, const std::string& zone_label) {
  // The zone label stands in twice: when the job has no city, and when nothing precedes the first
  // comma. In the second case the whole label is used, comma included.
  std::string city = job.city && !job.city->empty() ? *job.city : zone_label;
  std::string town = comma_parts(city).front();
  return town.empty() ? zone_label : town;
}

// Rounds down and keeps the larger of the old and new values, so the bar does not step back within
// a unit. The ceiling is applied last and wins even over a higher current value.
int clamp_progress(int current, double value, int ceiling) {
  return std::min(ceiling, std::max(current, static_cast<int>(std::floor(value))));
}

// The progress of a unit that starts: 6 + (u - 1) / K x 88.
int unit_start_progress(int current, int unit, int total) {
  // Unit 3 of 4 starts at 6 + 2 / 4 x 88 = 50. The cast to double comes before the division; with
  // integers 2 / 4 would be 0. `total` must not be zero, which sweep() ensures by raising it to at
  // least 1.
  return clamp_progress(current, 6 + static_cast<double>(unit - 1) / total * 88, 96);
}

// The progress after result i of n of a source whose share of the unit is `weight`.
int result_progress(int current, int unit, int i, int n, double weight, int total) {
  // `i` counts from 1, so the last result reaches the source's full weight. For unit 2 of 2 with
  // weight 1 that is 6 + (1 + 1) / 2 x 88 = 94, below the ceiling of 96.
  double within = static_cast<double>(i) / n * weight;
  return clamp_progress(current, 6 + ((unit - 1) + within) / total * 88, 96);
}

// The progress of a finished keyword; it may be a little lower than before.
int keyword_done_progress(int k, int total) {
  // This scale has no offset of 6. With four keywords the last result of the first leaves the bar
  // at 6 + 88 / 4 = 28, and its end sets 25. The cap of 95 keeps 100 for the completed job.
  return std::min(95, static_cast<int>(std::floor(static_cast<double>(k) / total * 100)));
}

// A std::set is walked in key order, so the same finished sub-zones give the same JSON text
// whatever order they were finished in.
ordered_json sorted_keys(const std::set<std::string>& keys) {
  ordered_json list = ordered_json::array();
  for (const std::string& key : keys) list.push_back(key);
  return list;
}

// Appends one record in a single write, so records of two failing workers never interleave.
void append_worker_error(const std::filesystem::path& base_dir, long long job_id, const std::exception& error,
                         const std::string& trace) {
  std::filesystem::path dir = base_dir / "logs";
  try {
    // The records carry job state and stack traces: for this user's eyes only.
    util::ensure_private_directory(dir);
    util::ensure_private_file(dir / "worker_errors.log");
  } catch (const std::exception&) {
    // A log that cannot be prepared is given up quietly: the caller is about to pass on the job's
    // own error, and an exception from here would take its place.
    return;
  }
  std::string record = "[job " + std::to_string(job_id) + "] " + util::exception_type_name(error) + ": " +
                       error.what() + "\n" + trace + "\n";
  // There is no O_CREAT, so the file must exist by now. O_APPEND makes each write land at the
  // current end of the file, whatever other workers have added since the open.
  int fd = ::open((dir / "worker_errors.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  const char* data = record.data();
  size_t left = record.size();
  // The first write normally takes the whole record. A short one continues from where it stopped,
  // and a failed or zero write drops the rest.
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<size_t>(written);
  }
  ::close(fd);
}

// Closes the run's sources when the sweep ends, however it ends.
class SourcesCloser {
 public:
  // Holds a reference and does not own the sources, so they must outlive this object.
  explicit SourcesCloser(LeadSources& sources) : sources_(sources) {}
  ~SourcesCloser() {
    try {
      // An exception that left a destructor would terminate the program, so whatever close()
      // throws stops here.
      sources_.close();
    } catch (...) {
      // A client that fails to close has nothing left to tell the job.
    }
  }
  SourcesCloser(const SourcesCloser&) = delete;
  SourcesCloser& operator=(const SourcesCloser&) = delete;

 private:
  LeadSources& sources_;
};

// A source's answer for one keyword: one candidate builder per result, in the
// source's order, or the source's own failure (a message meant for the user).
struct SourceAnswer {
  // Candidates are built late, one at a time, by the loop of sweep_subzone. The job is a parameter
  // and not captured because each cancel check replaces the row; a builder holding the old one
  // would work on stale data.
  std::vector<std::function<LeadCandidate(const SearchJob&)>> results;
  std::optional<std::string> failure;
};

// Runs `search`: the records it returns become candidate builders through
// `build`; the source's own error type `Error` becomes the answer's failure,
// and anything else travels on.
template <class Error, class Search, class Build>
SourceAnswer ask_source(Search search, Build build) {
  // Results and failure exclude each other, because a caught `Error` clears the list. Each builder
  // owns its record and a copy of `build`, so it stays usable after `search` and its return value
  // are gone. An exception of another type skips the catch and ends the sweep.
  SourceAnswer answer;
  try {
    for (auto& record : search()) {
      answer.results.push_back(
          [record = std::move(record), build](const SearchJob& job) { return build(record, job); });
    }
  } catch (const Error& error) {
    answer.results.clear();
    answer.failure = error.what();
  }
  return answer;
}

// The run's mail-domain resolver; none (no checks) when the checks are off or
// c-ares cannot start: the sweep goes on without them.
std::unique_ptr<util::MailDomainResolver> make_mail_resolver(const ServiceOptions& options) {
  if (!options.mail_resolver) return nullptr;
  try {
    return options.mail_resolver();
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool is_source_failure(const std::exception& error) {
  return dynamic_cast<const services::PaginasAmarillasError*>(&error) ||
         dynamic_cast<const services::overpass_osm::OverpassOsmError*>(&error);
}

}  // namespace

// One source as the sweep runs it, in the order the sweep asks them.
struct SweepRunner::SweepSource {
  const char* name;           // in the job's source set (_job_sources)
  const char* event_suffix;   // of its events "fuente_error_{suffix}" and "lead_nuevo_{suffix}"
  const char* failure_name;   // "{failure_name} no respondio para ..."
  const char* progress_name;  // "{progress_name} 'keyword' - i/n - ..."
  const char* lead_name;      // "Nuevo lead {lead_name}: ..."
  double weight;              // its share of the unit's progress
  // The function captures the Sweep by reference, so it must be called while that Sweep is alive.
  std::function<SourceAnswer()> search;
};

// The values of one sweep, held for its length.
struct SweepRunner::Sweep {
  long long job_id = 0;
  std::shared_ptr<SearchJob> job;
  LeadSources* sources = nullptr;
  std::set<std::string> source_names;
  std::string zone_label;
  std::optional<std::string> province;
  std::string city;
  std::vector<std::string> keywords;
  // Identity keys of the job's stored leads and the leads themselves, newest first.
  std::vector<std::pair<std::string, std::shared_ptr<models::Lead>>> stored_leads;
  JobKeyMap current_job_keys;
  int raw_count = 0;
  int duplicate_count = 0;
  int total_keywords = 1;
  std::set<std::string> completed_subzones;
  // The sub-zone whose search an earlier run of the job left unfinished (its
  // resume state says "searching"): searched again even when the keyword's
  // leads already reach the target, so that its remaining results are stored
  // as an uninterrupted run stores them.
  std::string interrupted_subzone;
  // Per keyword.
  std::set<std::string> keyword_new_keys;
  int keyword_duplicate_hits = 0;

  int key_count() const { return static_cast<int>(current_job_keys.size()); }
};

std::set<std::string> SweepRunner::_job_sources(const models::SearchJob&) {
  return {"overpass", "google_maps_web", "paginas_amarillas"};
}

std::string SweepRunner::_resolve_zone(const models::SearchJob& job) const {
  if (job.city) {
    std::string city = util::text::trim_whitespace(*job.city);
    if (!city.empty()) return city;
  }
  throw services::PaginasAmarillasError("Sin APIs pagas, el barrido necesita una ciudad");
}

std::shared_ptr<models::SearchJob> SweepRunner::reload_job(long long job_id) {
  db_.expunge_all();
  return db_.get<SearchJob>(job_id);
}

std::shared_ptr<models::SearchJob> SweepRunner::run_job_sync(const models::SearchJob& job) {
  long long job_id = job.id;
  _run_job(job_id);
  // After the sweep: the job is already ended when the last answers are awaited.
  leads_.settle_email_checks();
  auto stored = db_.get<SearchJob>(job_id);
  if (!stored) throw std::runtime_error("El job dejo de existir durante la ejecucion");
  return stored;
}

void SweepRunner::_run_job(long long job_id) {
  Sweep run;
  run.job_id = job_id;
  run.job = db_.get<SearchJob>(job_id);
  if (!run.job) throw std::runtime_error("Job no encontrado");
  if (is_job_status(run.job->status, JobStatus::canceled)) return;
  if (!claim_job(run.job)) return;

  run.source_names = _job_sources(*run.job);
  if (!options_.lead_sources) throw std::logic_error("SearchJobService: a sweep needs lead sources");
  std::unique_ptr<LeadSources> sources = options_.lead_sources(options_.stop);
  SourcesCloser closer(*sources);
  run.sources = sources.get();
  ctx_.email_checks = std::make_shared<EmailChecks>(make_mail_resolver(options_));

  SearchJob& job = *run.job;
  job.status = to_text(JobStatus::running);
  job.error_message.reset();
  job.progress_percent = 2;
  job.progress_message = "Resolviendo zona";
  job.current_scan_label.reset();
  jobs_._append_scan_event(job, "inicio", "Resolviendo zona");
  _commit_with_retry();
  hooks_._sync_company_search_job_state(job);
  hooks_._sync_company_daily_job_state(job);

  try {
    sweep(run);
  } catch (const JobInterrupted&) {
    throw;  // the process stops: nothing more is written
  } catch (const std::exception& error) {
    // The directory's and OpenStreetMap's own failures end the job with their
    // message; anything else is unexpected, recorded with its trace and passed on.
    if (is_source_failure(error)) {
      if (!record_failure(run, error.what())) throw std::runtime_error("El job dejo de existir durante la ejecucion");
      return;
    }
    std::string trace = util::stack_trace_of_current_exception(kResumeTraceFrames);
    std::string formatted = format_unexpected_error(error);
    std::string readable = readable_database_failure(error);
    if (!readable.empty()) {
      config::logging::error("glants.jobs",
                             "El job " + std::to_string(job_id) + " fallo en la base de datos: " + formatted);
    }
    record_failure(run, readable.empty() ? "Error inesperado: " + formatted : readable, [&](SearchJob& job) {
      ordered_json state = ordered_json::object();
      if (job.resume_state_json) {
        auto stored = ordered_json::parse(*job.resume_state_json, nullptr, false);
        if (!stored.is_discarded() && stored.is_object()) state = std::move(stored);
      }
      state["last_exception"] = formatted;
      state["last_traceback"] = trace;
      job.resume_state_json = util::to_storage_json(state);
    });
    throw;
  }
}

bool SweepRunner::claim_job(std::shared_ptr<SearchJob>& job) {
  // Any process may be handed a job that a worker (of this process or of
  // another one sharing the database) already runs: a company search started
  // again, the scheduler, a resume, the start-up hand-over. Only the worker
  // whose conditional update moves the job on to "running" runs it.
  if (is_job_status(job->status, JobStatus::running)) return false;
  const std::string seen = job->status;
  long long claimed = _call_with_retry([&] {
    return db_.execute("UPDATE glants_jobs SET status = " + sql_literal(JobStatus::running) +
                           ", updated_at = ? WHERE id = ? AND status = ?",
                       {storage::utc_now(), job->id, seen});
  });
  if (claimed == 0) return false;
  db_.refresh(job);
  return true;
}

void SweepRunner::sweep(Sweep& run) {
  run.zone_label = _resolve_zone(*run.job);
  run.province = source_province(*run.job);
  run.city = source_city(*run.job, run.zone_label);
  run.keywords = job_keywords(*run.job);

  auto leads = _call_with_retry([&] {
    return db_.select<models::Lead>("WHERE job_id = ? ORDER BY created_at DESC, id DESC", {run.job_id});
  });
  for (auto& lead : leads) {
    std::string key = leads_._lead_key(*lead);
    run.current_job_keys[key] = lead->id;  // later (older) leads overwrite: the oldest wins
    run.stored_leads.emplace_back(std::move(key), std::move(lead));
  }

  SearchJob& job = *run.job;
  run.raw_count = job.total_raw;
  run.duplicate_count = job.total_duplicates;
  run.total_keywords = std::max<int>(1, static_cast<int>(run.keywords.size()));
  run.completed_subzones = completed_subzone_keys(job);
  run.interrupted_subzone = interrupted_subzone_key(job);
  job.progress_percent = 4;
  job.progress_message = "Zona lista: ciudad base " + in_quotes(run.zone_label) + " - radio operativo " +
                         std::to_string(job.radius_meters) + " m";
  jobs_._append_scan_event(job, "zona_lista", "Zona lista para ciudad " + in_quotes(run.zone_label));
  _commit_with_retry();

  for (size_t index = 0; index < run.keywords.size(); ++index) {
    const std::string& keyword = run.keywords[index];
    if (jobs_._should_cancel(run.job_id, &run.job)) {
      jobs_._mark_job_canceled(*run.job, "Cancelado antes de procesar " + in_quotes(keyword));
      return;
    }
    if (!sweep_keyword(run, index)) return;
  }

  SearchJob& done = *run.job;
  done.status = to_text(JobStatus::completed);
  done.total_raw = run.raw_count;
  done.total_processed = run.key_count();
  done.total_review_pending = run.key_count();
  done.total_duplicates = run.duplicate_count;
  done.progress_percent = 100;
  if (run.current_job_keys.empty() && run.duplicate_count > 0) {
    std::string count = std::to_string(run.duplicate_count);
    done.progress_message = "Escaneo completado: 0 nuevos, " + count + " ya existian en el banco";
    jobs_._append_scan_event(done, "fin_sin_nuevos",
                             "Escaneo completado sin nuevos: " + count + " resultados ya existian en el banco");
  } else {
    done.progress_message = "Escaneo completado: " + std::to_string(run.key_count()) + " nuevos, " +
                            std::to_string(run.duplicate_count) + " ya estaban en el banco";
  }
  done.current_keyword.reset();
  done.current_scan_label.reset();
  done.resume_state_json = "{}";
  jobs_._append_scan_event(done, "fin", "Escaneo completado");
  _commit_with_retry();
  hooks_._sync_company_search_job_state(done);
  hooks_._sync_company_daily_job_state(done);
  bridge_._sync_remote_bridge_job(done);
}

// One keyword from its start to its end; false when the job was canceled.
bool SweepRunner::sweep_keyword(Sweep& run, size_t index) {
  const std::string keyword = run.keywords[index];
  const int k = static_cast<int>(index) + 1;
  const int total = run.total_keywords;
  {
    SearchJob& job = *run.job;
    job.current_keyword = keyword;
    job.current_scan_label.reset();
    job.processed_keywords = k - 1;
    job.total_keywords = total;
    job.progress_percent = unit_start_progress(job.progress_percent, k, total);
    job.progress_message = "Armando barrido para " + in_quotes(keyword);
    jobs_._append_scan_event(job, "keyword_inicio", "Inicio de keyword " + in_quotes(keyword), std::nullopt, keyword);
    _commit_with_retry();
  }

  run.keyword_new_keys.clear();
  run.keyword_duplicate_hits = 0;
  for (const auto& [key, lead] : run.stored_leads) {
    bool matched = lead->source_keyword == keyword;
    if (!matched) {
      if (auto list = util::parse_json(lead->matched_keywords_json); list && list->is_array()) {
        matched = std::any_of(list->begin(), list->end(),
                              [&](const nlohmann::json& item) { return item.is_string() && item == keyword; });
      }
    }
    if (matched) run.keyword_new_keys.insert(key);
  }

  std::vector<std::string> hydrated = bank_._hydrate_existing_bank_leads(*run.job, keyword, run.current_job_keys);
  if (!hydrated.empty()) {
    run.keyword_new_keys.insert(hydrated.begin(), hydrated.end());
    SearchJob& job = *run.job;
    job.total_processed = run.key_count();
    job.total_review_pending = run.key_count();
    job.progress_message = "Banco compartido: " + std::to_string(hydrated.size()) + " glants existentes para " +
                           in_quotes(keyword);
    _commit_with_retry();
  }

  if (!sweep_subzone(run, index)) return false;

  SearchJob& job = *run.job;
  int new_count = static_cast<int>(run.keyword_new_keys.size());
  std::string hits = std::to_string(run.keyword_duplicate_hits);
  job.processed_keywords = k;
  job.progress_percent = keyword_done_progress(k, total);
  job.total_processed = run.key_count();
  job.total_review_pending = run.key_count();
  job.total_duplicates = run.duplicate_count;
  job.current_scan_label.reset();
  ordered_json state;
  state["keyword"] = keyword;
  state["keyword_index"] = k;
  state["phase"] = "keyword_completed";
  state["completed_subzones"] = sorted_keys(run.completed_subzones);
  job.resume_state_json = util::to_storage_json(state);
  job.progress_message = "Keyword " + std::to_string(k) + "/" + std::to_string(job.total_keywords) +
                         " completada - " + std::to_string(new_count) + " nuevos | " + hits + " ya existentes";
  jobs_._append_scan_event(job, "keyword_fin",
                           "Keyword " + in_quotes(keyword) + " completada con " + std::to_string(new_count) +
                               " nuevos y " + hits + " ya existentes en banco",
                           std::nullopt, keyword);
  _commit_with_retry();
  return true;
}

// The three sources in the order of the sweep: Maps web, the directory, OpenStreetMap.
std::vector<SweepRunner::SweepSource> SweepRunner::sweep_sources(Sweep& run, const std::string& keyword,
                                                                 const std::string& label, int target) {
  std::vector<SweepSource> sources;
  sources.push_back({"google_maps_web", "google_maps_web", "Google Maps Web", "Google Maps", "Google Maps",
                     kMapsWeight, [this, &run, keyword, label, target] {
                       // The browser takes a while to open: say so before it starts.
                       SearchJob& job = *run.job;
                       job.progress_message = "Google Maps Web " + in_quotes(keyword) + " - abriendo navegador local";
                       jobs_._append_scan_event(job, "fuente_google_maps_web",
                                                "Google Maps Web: buscando " + in_quotes(keyword) + " en " + run.city,
                                                label, keyword);
                       _commit_with_retry();
                       return ask_source<services::GoogleMapsWebError>(
                           [&] {
                             return run.sources->search_google_maps_web(keyword, run.city, run.province,
                                                                        std::max(1, std::min(target, 40)));
                           },
                           [this, keyword](const services::GoogleMapsWebBusiness& business, const SearchJob& job) {
                             return candidates_._candidate_from_google_maps_web_business(business, keyword, job);
                           });
                     }});
  sources.push_back({"paginas_amarillas", "pa", "Paginas Amarillas", "Paginas Amarillas", "PA", kListingWeight,
                     [this, &run, keyword, target] {
                       return ask_source<services::PaginasAmarillasError>(
                           [&] {
                             return run.sources->search_paginas_amarillas(keyword, run.city,
                                                                          std::max(1, std::min(target, 120)));
                           },
                           [this, keyword](const services::PABusiness& business, const SearchJob& job) {
                             return candidates_._candidate_from_pa_business(business, keyword, job);
                           });
                     }});
  sources.push_back({"overpass", "osm", "OSM/Overpass", "OSM/Overpass", "OSM", kListingWeight,
                     [this, &run, keyword, target] {
                       return ask_source<services::overpass_osm::OverpassOsmError>(
                           [&] {
                             return run.sources->search_overpass(keyword, run.city, run.province,
                                                                 std::max(20, std::min(3 * target, 120)));
                           },
                           [this, keyword](const services::overpass_osm::OSMBusiness& business, const SearchJob& job) {
                             return candidates_._candidate_from_osm_business(business, keyword, job);
                           });
                     }});
  return sources;
}

// Sweeps the one sub-zone of a keyword; false when the job was canceled.
bool SweepRunner::sweep_subzone(Sweep& run, size_t index) {
  const std::string keyword = run.keywords[index];
  const int unit = static_cast<int>(index) + 1;
  const int total = run.total_keywords;
  const std::string label = kSubzoneLabel;

  if (jobs_._should_cancel(run.job_id, &run.job)) {
    jobs_._mark_job_canceled(*run.job, "Cancelado en subzona " + label);
    return false;
  }
  const std::string subzone_key = keyword + "|" + label;
  if (run.completed_subzones.count(subzone_key)) return true;
  const int target = run.job->max_results_per_keyword;
  int remaining_needed = std::max(0, target - static_cast<int>(run.keyword_new_keys.size()));
  if (remaining_needed == 0 && subzone_key != run.interrupted_subzone) return true;

  {
    SearchJob& job = *run.job;
    job.current_scan_label = label;
    ordered_json state;
    state["keyword"] = keyword;
    state["keyword_index"] = unit;
    state["center_label"] = label;
    state["center_index"] = kSubzoneIndex;
    state["phase"] = "searching";
    state["completed_subzones"] = sorted_keys(run.completed_subzones);
    job.resume_state_json = util::to_storage_json(state);
    job.progress_message = "Buscando " + in_quotes(keyword) + " en " + label + " - objetivo restante " +
                           std::to_string(remaining_needed);
    jobs_._append_scan_event(job, "subzona_inicio", "Barrido en " + label + " para " + in_quotes(keyword), label,
                             keyword);
    job.progress_percent = unit_start_progress(job.progress_percent, unit, total);
    _commit_with_retry();
  }

  std::vector<SweepSource> sources = sweep_sources(run, keyword, label, target);
  std::vector<SourceAnswer> answers(sources.size());
  size_t found = 0;
  for (size_t s = 0; s < sources.size(); ++s) {
    if (!run.source_names.count(sources[s].name)) continue;
    stop_if_requested();
    answers[s] = sources[s].search();
    // A source stopped under the process's stop may answer with its own
    // failure: no event of it is kept.
    stop_if_requested();
    if (answers[s].failure) {
      jobs_._append_scan_event(*run.job, std::string("fuente_error_") + sources[s].event_suffix,
                               std::string(sources[s].failure_name) + " no respondio para " + in_quotes(keyword) +
                                   ": " + *answers[s].failure,
                               label, keyword);
    }
    found += answers[s].results.size();
  }

  run.raw_count += static_cast<int>(found);
  run.job->total_raw = run.raw_count;
  _commit_with_retry();

  if (found == 0) {
    std::string message = "Sin resultados en " + label + " para " + in_quotes(keyword);
    run.job->progress_message = message;
    jobs_._append_scan_event(*run.job, "subzona_vacia", message, label, keyword);
    _commit_with_retry();
    return true;  // not completed: a resumed job searches it again
  }

  // Every result, source after source: cancel check, candidate, storage, counters, message, save.
  for (size_t s = 0; s < sources.size(); ++s) {
    const SweepSource& source = sources[s];
    const auto& results = answers[s].results;
    const int n = static_cast<int>(results.size());
    for (int i = 1; i <= n; ++i) {
      if (jobs_._should_cancel(run.job_id, &run.job)) {
        jobs_._mark_job_canceled(*run.job, "Cancelado durante " + label);
        return false;
      }
      SearchJob& job = *run.job;
      LeadCandidate candidate = results[static_cast<size_t>(i - 1)](job);
      std::string key = leads_._candidate_key(candidate);
      // The new lead and the counters below are written by the one commit that ends the result.
      StagedCandidate staged = leads_._stage_candidate(job, candidate, keyword, run.current_job_keys);
      auto [inserted, duplicated] = std::pair(staged.inserted, staged.duplicated);
      if (duplicated) {
        ++run.duplicate_count;
        ++run.keyword_duplicate_hits;
      }
      if (inserted) {
        run.keyword_new_keys.insert(key);
        jobs_._append_scan_event(job, std::string("lead_nuevo_") + source.event_suffix,
                                 "Nuevo lead " + std::string(source.lead_name) + ": " + candidate.name, label, keyword);
      }
      job.progress_percent = result_progress(job.progress_percent, unit, i, n, source.weight, total);
      job.total_processed = run.key_count();
      job.total_review_pending = run.key_count();
      job.total_duplicates = run.duplicate_count;
      job.progress_message = std::string(source.progress_name) + " " + in_quotes(keyword) + " - " + std::to_string(i) +
                             "/" + std::to_string(n) + " - " + std::to_string(run.keyword_new_keys.size()) + "/" +
                             std::to_string(job.max_results_per_keyword) + " nuevos | " +
                             std::to_string(run.keyword_duplicate_hits) + " ya en banco";
      leads_.apply_email_answers();
      _commit_with_retry();
      leads_._settle_stored_lead(staged, run.current_job_keys);
    }
  }

  run.completed_subzones.insert(subzone_key);
  jobs_._append_scan_event(*run.job, "subzona_fin", "Subzona " + label + " completada para " + in_quotes(keyword),
                           label, keyword);
  return true;
}

bool SweepRunner::record_failure(Sweep& run, const std::string& message, const std::function<void(SearchJob&)>& note) {
  bool saved = storage::with_retry(kFailureSaveRetry, clock_, [&] { return save_failure(run, message, note); },
                              [this](const storage::DatabaseError&) {
                                try {
                                  db_.discard_connection();
                                } catch (...) {
                                  // The connection is what failed; the next attempt opens another.
                                }
                              },
                              options_.stop);
  if (!saved) return false;
  SearchJob& job = *run.job;
  hooks_._sync_company_search_job_state(job);
  hooks_._sync_company_daily_job_state(job);
  bridge_._sync_remote_bridge_job(job);
  return true;
}

bool SweepRunner::save_failure(Sweep& run, const std::string& message, const std::function<void(SearchJob&)>& note) {
  // The failed step's unsaved changes (a lead whose insert failed, say) must not be saved with the failure.
  try {
    db_.rollback();
  } catch (const storage::DatabaseError&) {
    db_.discard_connection();
  }
  run.job = reload_job(run.job_id);
  if (!run.job) return false;
  SearchJob& job = *run.job;
  job.status = to_text(JobStatus::failed);
  job.error_message = message;
  job.progress_message = "Fallo el escaneo";
  job.current_scan_label.reset();
  jobs_._append_scan_event(job, "error", message);
  if (note) note(job);
  _commit_with_retry();
  return true;
}

std::vector<long long> SweepRunner::recover_interrupted_jobs() {
  const std::string message = "El proceso se detuvo durante el escaneo";
  auto running = _call_with_retry([&] { return db_.select<SearchJob>("WHERE status = ? ORDER BY id", {std::string(to_text(JobStatus::running))}); });
  for (auto& job : running) {
    job->status = to_text(JobStatus::failed);
    job->error_message = message;
    job->progress_message = "Fallo el escaneo";
    job->current_scan_label.reset();
    jobs_._append_scan_event(*job, "error", message);
  }
  if (!running.empty()) _commit_with_retry();
  for (auto& job : running) {
    hooks_._sync_company_search_job_state(*job);
    hooks_._sync_company_daily_job_state(*job);
  }
  std::vector<long long> queued;
  auto waiting = _call_with_retry([&] { return db_.select<SearchJob>("WHERE status = ? ORDER BY id", {std::string(to_text(JobStatus::queued))}); });
  for (const auto& job : waiting) queued.push_back(job->id);
  return queued;
}

void process_job_in_worker(long long job_id, const WorkerOptions& options) {
  std::unique_ptr<storage::UnitOfWork> uow = storage::SessionLocal();
  try {
    auto job = uow->get<SearchJob>(job_id);
    if (!job) throw std::runtime_error("Job no encontrado");
    JobContext context(*uow, options.service, options.clock ? *options.clock : util::system_clock());
    SweepRunner(context).run_job_sync(*job);
  } catch (const JobInterrupted&) {
    // The process stops: the job's row keeps what was saved last.
    try {
      uow->rollback();
    } catch (...) {
      // Nothing is left to tell: the process ends.
    }
  } catch (const std::exception& error) {
    std::string trace = util::stack_trace_of_current_exception(kLogTraceFrames);
    try {
      uow->rollback();
    } catch (...) {
      // The connection may be what failed; the log record matters more.
    }
    append_worker_error(options.base_dir.empty() ? config::base_dir() : options.base_dir, job_id, error, trace);
    throw;
  }
}

}  // namespace glants::services::jobs
