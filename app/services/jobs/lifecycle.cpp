// Job lifecycle: creation, cancel, resume, scan events and the cancel check.

#include <nlohmann/json.hpp>

#include "app/services/jobs/job_store.h"
#include "app/services/jobs/company_hooks.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/util/type_name.h"
#include "app/models/enums/job_status.h"

namespace glants::services::jobs {

using models::enums::JobStatus;

// The scan event array last written by _append_scan_event, with its text.
struct ScanEventCache {
  // The array as it was serialized into scan_events_json. It is the key of the cache: `events`
  // counts as current just when a job's column equals this text.
  std::string text;
  nlohmann::ordered_json events;
};

namespace {

constexpr size_t kScanEventsKept = 40;

// The character at index 10 follows a ten-character date, so "2024-05-01 12:30:00" becomes
// "2024-05-01T12:30:00". No zone suffix is added, so readers have to know that the time is UTC.
std::string utc_iso_now() {
  std::string stamp = storage::format_datetime(storage::utc_now());
  stamp[10] = 'T';
  return stamp;
}

// An absent value becomes JSON null instead of a missing key, so the events written here share one
// set of keys.
nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::shared_ptr<models::SearchJob> JobStore::create_job(models::schemas::SearchJobCreate payload) {
  payload.validate();
  std::vector<std::string> keywords = payload.keywords();
  models::SearchJob job;
  job.name = util::text::trim_whitespace(payload.name);
  job.zone_mode = util::text::to_lower(util::text::trim_whitespace(payload.zone_mode));
  if (payload.city) {
    std::string city = util::text::trim_whitespace(*payload.city);
    // A city of blanks leaves job.city unset, so it is stored as absent and not as an empty text.
    if (!city.empty()) job.city = city;
  }
  job.latitude = payload.latitude;
  job.longitude = payload.longitude;
  job.radius_meters = payload.radius_meters;
  job.keywords_json = util::to_storage_json(nlohmann::json(keywords));
  job.search_emails = payload.search_emails ? 1 : 0;
  job.search_socials = payload.search_socials ? 1 : 0;
  job.source_scope = payload.source_scope;
  // Caps the request without refusing it: 200 is stored as 120, while 60 stays 60.
  job.max_results_per_keyword = std::min(payload.max_results_per_keyword, 120);
  job.status = to_text(JobStatus::queued);
  job.progress_percent = 0;
  job.progress_message = "En cola";
  job.processed_keywords = 0;
  // Counted from the same list that went into keywords_json, so the total and the stored keywords
  // agree.
  job.total_keywords = static_cast<int>(keywords.size());
  job.cancel_requested = 0;
  job.scan_events_json = "[]";
  job.resume_state_json = "{}";
  // The job is moved from here, so the code below works on the held object alone. The refresh
  // after the commit reloads the stored row before it is returned.
  auto held = db_.add(std::move(job));
  _commit_with_retry();
  db_.refresh(held);
  return held;
}

std::vector<std::shared_ptr<models::SearchJob>> JobStore::list_jobs() {
  return _call_with_retry([&] { return db_.select<models::SearchJob>("ORDER BY created_at DESC, id DESC"); });
}

std::shared_ptr<models::SearchJob> JobStore::get_job(long long job_id) { return db_.get<models::SearchJob>(job_id); }

// A queued job is closed at once, as no sweep is there to notice a flag. In any other status the
// job keeps its status and gets the flag and an event; _should_cancel reads that flag later. Null
// for an unknown id.
std::shared_ptr<models::SearchJob> JobStore::cancel_job(long long job_id) {
  auto job = get_job(job_id);
  if (!job) return nullptr;
  job->cancel_requested = 1;
  if (is_job_status(job->status, JobStatus::queued)) {
    job->status = to_text(JobStatus::canceled);
    job->progress_message = "Cancelado antes de iniciar";
    job->current_keyword.reset();
    job->current_scan_label.reset();
    _append_scan_event(*job, "cancelado", "Trabajo cancelado antes de iniciar");
  } else {
    _append_scan_event(*job, "cancel_solicitado", "Se solicito cancelar el trabajo");
  }
  _commit_with_retry();
  db_.refresh(job);
  return job;
}

std::shared_ptr<models::SearchJob> JobStore::resume_job(long long job_id) {
  auto job = get_job(job_id);
  if (!job) return nullptr;
  // A job that did not stop early is returned as it is, with no event and no commit.
  if (!models::enums::stopped_early(job->status)) return job;
  job->status = to_text(JobStatus::queued);
  // A flag left from the earlier cancel would make the next _should_cancel return true and stop
  // the resumed job again.
  job->cancel_requested = 0;
  job->error_message.reset();
  job->progress_message = "Reanudando trabajo";
  // An existing resume state is kept, since it is what the job goes on from; just a null one is
  // replaced by an empty object.
  if (!job->resume_state_json) job->resume_state_json = "{}";
  _append_scan_event(*job, "reanudar", "Trabajo reanudado");
  _commit_with_retry();
  db_.refresh(job);
  return job;
}

void JobStore::_append_scan_event(models::SearchJob& job, const std::string& type, const std::string& message,
                                  const std::optional<std::string>& label, const std::optional<std::string>& keyword) {
  // Ordered, so stored events keep their key order. The sweep appends after
  // every new lead: the array it wrote last is reused instead of parsed again.
  if (!ctx_.event_cache) ctx_.event_cache = std::make_shared<ScanEventCache>();
  nlohmann::ordered_json kept;
  // The texts differ when the context moves to another job or the column was changed elsewhere;
  // the column is then parsed again. The moved-out array is put back at the end, together with its
  // text.
  if (ctx_.event_cache->text == job.scan_events_json) {
    kept = std::move(ctx_.event_cache->events);
  } else {
    // With exceptions turned off, bad JSON comes back as a discarded value. The history then
    // starts over as an empty array and the new event is still recorded.
    kept = nlohmann::ordered_json::parse(job.scan_events_json, nullptr, false);
    if (kept.is_discarded() || !kept.is_array()) kept = nlohmann::ordered_json::array();
  }
  nlohmann::ordered_json event;
  event["type"] = type;
  event["message"] = message;
  event["label"] = optional_text(label);
  event["keyword"] = optional_text(keyword);
  event["created_at"] = utc_iso_now();
  kept.push_back(std::move(event));
  while (kept.size() > kScanEventsKept) kept.erase(kept.begin());
  // Changes the job in memory; the caller's commit writes it.
  job.scan_events_json = util::to_storage_json(kept);
  ctx_.event_cache->text = job.scan_events_json;
  ctx_.event_cache->events = std::move(kept);
}

bool JobStore::_should_cancel(long long job_id, std::shared_ptr<models::SearchJob>* job) {
  stop_if_requested();
  // Empties the unit of work, so the next get reads the row and sees a cancel stored by another
  // session. Objects loaded earlier are no longer held afterwards, which is why the fresh job is
  // handed back through `job`.
  db_.expunge_all();
  auto fresh = db_.get<models::SearchJob>(job_id);
  // When the row is gone, the caller's pointer stays as it was and the answer is false.
  if (job && fresh) *job = fresh;
  return fresh && fresh->cancel_requested != 0;
}

void JobStore::_mark_job_canceled(models::SearchJob& job, const std::string& message) {
  job.status = to_text(JobStatus::canceled);
  job.progress_message = message;
  job.current_keyword.reset();
  job.current_scan_label.reset();
  _append_scan_event(job, "cancelado", message);
  // The canceled state is committed before the company hooks run, so they work from a job that is
  // already stored as canceled.
  _commit_with_retry();
  CompanyHooks(ctx_)._sync_company_search_job_state(job);
  CompanyHooks(ctx_)._sync_company_daily_job_state(job);
}

std::string format_unexpected_error(const std::exception& error) {
  std::string type = util::exception_type_name(error);
  std::string message = util::text::trim_whitespace(error.what());
  // A blank what() gives the type name alone, without a trailing colon.
  return message.empty() ? type : type + ": " + message;
}

}  // namespace glants::services::jobs
