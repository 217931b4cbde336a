// The bridge entry of a company job started in bridge mode, and the upload of
// the finished job and its leads to the CRM, recorded on the job as a scan event.
#include <nlohmann/json.hpp>

#include "app/services/jobs/bridge_sync.h"
#include "app/services/jobs/job_store.h"
#include "app/services/remote_bridge.h"
#include "app/util/ascii.h"
#include "app/util/crypto.h"
#include "app/util/json_text.h"

namespace glants::services::jobs {
namespace {

using nlohmann::ordered_json;
using util::json_value_text;

// The job's stored bridge entry: url, sealed token and client job key.
struct BridgeEntry {
  std::string url;
  // Kept as seal_bridge_token returned it; it is opened with the session key just before an
  // upload.
  std::string sealed_token;
  // The random UUID made when the entry was attached; it is sent with the job on each upload.
  std::string client_job_key;
};

// Parses without exceptions: absent text, invalid JSON and a literal null all come back as null,
// so callers check the type and need no try.
ordered_json parsed(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  ordered_json value = ordered_json::parse(*text, nullptr, false);
  return value.is_discarded() ? ordered_json(nullptr) : value;
}

// The fallback also sets the wanted type: with an empty array as fallback, the text {"a":1} gives
// []. This suits objects and arrays. A fallback of 0 would reject the text 5, because the library
// parses that as unsigned and holds 0 as signed.
ordered_json parsed_or(const std::optional<std::string>& text, ordered_json fallback) {
  ordered_json value = parsed(text);
  return value.type() == fallback.type() ? value : fallback;
}

// Nothing is returned unless url, token and client job key are all present and not blank after
// trimming. _sync_remote_bridge_job takes that as a job without a bridge and leaves it untouched.
std::optional<BridgeEntry> bridge_entry(const models::SearchJob& job) {
  ordered_json meta = parsed(job.source_meta_json);
  if (!meta.is_object()) return std::nullopt;
  auto bridge = meta.find("remote_bridge");
  if (bridge == meta.end() || !bridge->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) {
    auto found = bridge->find(key);
    return found == bridge->end() ? std::string() : util::ascii_trim(json_value_text(*found));
  };
  BridgeEntry entry{text_of("url"), text_of("token"), text_of("client_job_key")};
  if (entry.url.empty() || entry.sealed_token.empty() || entry.client_job_key.empty()) return std::nullopt;
  return entry;
}

// Sends an absent value as an explicit null, so the key is still in the payload.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The job as the CRM receives it; `token` never leaves this machine.
ordered_json uploaded_job(const models::SearchJob& job, const BridgeEntry& entry) {
  // Works on a freshly parsed copy: erasing the token here leaves the job's stored entry whole,
  // and a later upload can still unseal it.
  ordered_json meta = parsed_or(job.source_meta_json, ordered_json::object());
  if (auto bridge = meta.find("remote_bridge"); bridge != meta.end() && bridge->is_object()) bridge->erase("token");

  ordered_json out = ordered_json::object();
  out["id"] = job.id;
  out["client_job_key"] = entry.client_job_key;
  out["name"] = job.name;
  out["zone_mode"] = job.zone_mode;
  out["city"] = job.city.value_or("");
  out["latitude"] = or_null(job.latitude);
  out["longitude"] = or_null(job.longitude);
  out["radius_meters"] = job.radius_meters;
  // The stored JSON texts are sent as nested JSON, not as quoted strings; a text that is invalid
  // or of another shape goes out as the empty array or object.
  out["keywords_json"] = parsed_or(job.keywords_json, ordered_json::array());
  out["search_emails"] = job.search_emails;
  out["search_socials"] = job.search_socials;
  out["max_results_per_keyword"] = job.max_results_per_keyword;
  out["status"] = job.status;
  out["progress_percent"] = job.progress_percent;
  out["progress_message"] = job.progress_message.value_or("");
  out["company_search_id"] = job.company_search_id.value_or(0);
  out["company_id"] = job.company_id.value_or("");
  out["source_scope"] = job.source_scope.value_or("");
  out["source_city"] = job.source_city.value_or("");
  out["source_meta_json"] = meta;
  out["processed_keywords"] = job.processed_keywords;
  out["total_keywords"] = job.total_keywords;
  out["total_raw"] = job.total_raw;
  out["total_processed"] = job.total_processed;
  out["total_duplicates"] = job.total_duplicates;
  out["total_review_pending"] = job.total_review_pending;
  out["scan_events_json"] = parsed_or(job.scan_events_json, ordered_json::array());
  out["resume_state_json"] = parsed_or(job.resume_state_json, ordered_json::object());
  out["error_message"] = job.error_message.value_or("");
  return out;
}

// Absent optional fields go out as null here, whereas uploaded_job sends several of its own as ""
// or 0.
ordered_json uploaded_lead(const models::Lead& lead) {
  ordered_json out = ordered_json::object();
  out["id"] = lead.id;
  out["review_status"] = lead.review_status;
  out["duplicate_group_key"] = or_null(lead.duplicate_group_key);
  out["duplicate_confidence"] = or_null(lead.duplicate_confidence);
  out["duplicate_reason"] = or_null(lead.duplicate_reason);
  out["duplicate_scope"] = or_null(lead.duplicate_scope);
  out["duplicate_reference_lead_id"] = or_null(lead.duplicate_reference_lead_id);
  out["source_keyword"] = lead.source_keyword;
  out["keyword_group"] = or_null(lead.keyword_group);
  out["google_place_id"] = or_null(lead.google_place_id);
  out["name"] = lead.name;
  out["normalized_name"] = lead.normalized_name;
  out["category_text"] = or_null(lead.category_text);
  out["category_group"] = or_null(lead.category_group);
  out["primary_type"] = or_null(lead.primary_type);
  out["phone"] = or_null(lead.phone);
  out["normalized_phone"] = or_null(lead.normalized_phone);
  out["website"] = or_null(lead.website);
  out["website_domain"] = or_null(lead.website_domain);
  out["email"] = or_null(lead.email);
  out["facebook_url"] = or_null(lead.facebook_url);
  out["instagram_url"] = or_null(lead.instagram_url);
  out["linkedin_url"] = or_null(lead.linkedin_url);
  out["address"] = or_null(lead.address);
  out["city"] = or_null(lead.city);
  out["province"] = or_null(lead.province);
  out["country"] = or_null(lead.country);
  out["postal_code"] = or_null(lead.postal_code);
  out["latitude"] = or_null(lead.latitude);
  out["longitude"] = or_null(lead.longitude);
  out["rating"] = or_null(lead.rating);
  out["review_count"] = or_null(lead.review_count);
  out["business_status"] = or_null(lead.business_status);
  out["maps_url"] = or_null(lead.maps_url);
  out["opening_hours_json"] = parsed_or(lead.opening_hours_json, ordered_json::object());
  out["matched_keywords_json"] = parsed_or(lead.matched_keywords_json, ordered_json::array());
  out["score"] = lead.score;
  out["notes"] = or_null(lead.notes);
  return out;
}

// The CRM's id of the uploaded job: a number or a numeric text, else 0.
long long server_job_id(const ordered_json& reply) {
  // On a reply that is not an object, find returns end(), so such a reply also gives 0 and does
  // not throw.
  auto found = reply.find("server_job_id");
  if (found == reply.end()) return 0;
  if (found->is_number()) return found->get<long long>();
  if (found->is_string()) {
    try {
      // Throws when the text does not start with a number or the number does not fit; both cases
      // end as 0, so an odd id cannot make a finished upload count as failed.
      return std::stoll(found->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// Throws when no key source was configured. From attach_remote_bridge_entry the error reaches the
// caller; during an upload it is caught and noted on the job as a scan event.
std::string BridgeSync::session_key() const {
  if (!options_.session_key) {
    throw services::remote_bridge::RemoteBridgeError("No hay clave de sesion para el token del puente seguro.");
  }
  return options_.session_key();
}

// Adds the entry to the job's source metadata, keeping its other keys and replacing an earlier
// remote_bridge, then commits and returns the new client job key. bridge_entry reads the same
// three names back, so they must change in both places.
std::string BridgeSync::attach_remote_bridge_entry(models::SearchJob& job, const std::string& url,
                                                   const std::string& token) {
  ordered_json meta = parsed_or(job.source_meta_json, ordered_json::object());
  std::string key = util::crypto::random_uuid_v4();
  // The nested braces make a JSON object because each inner pair starts with a string. Sealing may
  // throw; the job is assigned after this, so a missing session key leaves it as it was.
  meta["remote_bridge"] = {{"url", url},
                           {"token", services::remote_bridge::seal_bridge_token(token, session_key())},
                           {"client_job_key", key}};
  job.source_meta_json = util::to_storage_json(meta);
  _commit_with_retry();
  return key;
}

// A failed upload does not reach the caller as an exception: it is rolled back and recorded as an
// event on the job. The outcome therefore has to be read from the scan events.
void BridgeSync::_sync_remote_bridge_job(models::SearchJob& job) {
  auto entry = bridge_entry(job);
  if (!entry) return;  // operator jobs and jobs started outside bridge mode
  try {
    ordered_json payload = uploaded_job(job, *entry);
    ordered_json leads = ordered_json::array();
    // Newest first; the id settles the order of leads created at the same moment.
    auto rows = _call_with_retry([&] {
      return db_.select<models::Lead>("WHERE job_id = ? ORDER BY created_at DESC, id DESC", {job.id});
    });
    for (const auto& lead : rows) leads.push_back(uploaded_lead(*lead));
    services::remote_bridge::RemoteBridgeClient client(entry->url);
    std::string token = services::remote_bridge::unseal_bridge_token(entry->sealed_token, session_key());
    ordered_json reply = client.sync_job(token, payload, leads);
    // Recorded after sync_job has returned, so the event can carry the CRM's id; a reply without a
    // usable id shows as #0.
    JobStore(ctx_)._append_scan_event(
        job, "sync_seguro", "Sincronizado con Korvandelo: job remoto #" + std::to_string(server_job_id(reply)));
    _commit_with_retry();
    return;
  } catch (const std::exception& error) {
    // The rollback comes before the event is added. In the other order it would take the error
    // note away together with the unfinished work.
    db_.rollback();
    JobStore(ctx_)._append_scan_event(job, "sync_seguro_error",
                                      std::string("No se pudo sincronizar con Korvandelo: ") + error.what());
  }
  try {
    // Reached on the failure path alone, since a successful upload has committed and returned
    // above. It saves the error note.
    _commit_with_retry();
  } catch (const std::exception&) {
    // The job already holds its final status; losing the note of a failed
    // upload must not turn a finished job into a failed one.
    db_.rollback();
  }
}

}  // namespace glants::services::jobs
