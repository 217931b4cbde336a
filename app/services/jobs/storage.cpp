// Lead identity and storage: keys, merging into the job's leads, new leads.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "app/services/email_status.h"
#include "app/services/jobs/email_checks.h"
#include "app/services/jobs/lead_store.h"
#include "app/services/jobs/company_hooks.h"
#include "app/services/jobs/lead_bank.h"
#include "app/services/normalization.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/models/enums/review_status.h"

namespace glants::services::jobs {

using models::enums::ReviewStatus;
namespace {

// An empty string counts as missing, so it cannot become a key such as "phone:" that would join
// unrelated businesses.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string identity_key(const std::optional<std::string>& place_id, const std::optional<std::string>& phone,
                         const std::optional<std::string>& domain, bool domain_is_identity,
                         const std::string& normalized_name, const std::optional<std::string>& city) {
  if (present(place_id)) return "place:" + *place_id;
  if (present(phone)) return "phone:" + *phone;
  if (present(domain) && domain_is_identity) return "web:" + *domain;
  return "name:" + normalized_name + ":" +
         services::normalization::normalize_text(city ? std::optional<std::string_view>(*city) : std::nullopt);
}

// The lead keeps a value that is present, non-empty and non-zero.
template <class T>
bool has_value(const std::optional<T>& value) {
  // Zero counts as a gap for numbers, so a rating or a coordinate of 0 is replaced by the
  // candidate's value.
  if (!value) return false;
  if constexpr (std::is_same_v<T, std::string>) return !value->empty();
  else return *value != 0;
}

// A value the lead already has wins over the candidate's. When the lead has a gap the candidate's
// value is copied even if it is itself empty.
template <class T>
void fill_gap(std::optional<T>& lead_value, const std::optional<T>& candidate_value) {
  if (!has_value(lead_value)) lead_value = candidate_value;
}

// No opening hours at all stay null, while an empty set of tags is stored as an empty JSON object.
// The ordered JSON type keeps the tags in the order in which the candidate lists them.
std::optional<std::string> opening_hours_text(const LeadCandidate& candidate) {
  if (!candidate.opening_hours_json) return std::nullopt;
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (const auto& [key, value] : *candidate.opening_hours_json) tags[key] = value;
  return util::to_storage_json(tags);
}

// The candidate with its texts cut to the lead columns, so that its keys and
// look-ups use the values that are stored.
LeadCandidate fitted_to_lead_columns(const LeadCandidate& found) {
  models::Lead lead;
  static_cast<models::LeadDetails&>(lead) = found;
  models::Lead::table().fit(lead);
  LeadCandidate fitted = found;
  static_cast<models::LeadDetails&>(fitted) = static_cast<const models::LeadDetails&>(lead);
  return fitted;
}

models::Lead lead_from_candidate(const LeadCandidate& candidate) {
  models::Lead lead;
  // Copies the LeadDetails part that both types share. Opening hours and keywords are structured
  // in the candidate but JSON text in the lead, so they are converted separately below.
  static_cast<models::LeadDetails&>(lead) = candidate;
  lead.opening_hours_json = opening_hours_text(candidate);
  lead.matched_keywords_json = util::to_storage_json(nlohmann::json(candidate.matched_keywords_json));
  return lead;
}

}  // namespace

bool LeadStore::is_shared_platform_domain(const std::string& domain) const {
  return std::any_of(ctx_.shared_domains.begin(), ctx_.shared_domains.end(), [&](const std::string& shared) {
    return domain == shared ||
           (domain.size() > shared.size() && domain.compare(domain.size() - shared.size(), shared.size(), shared) == 0 &&
            domain[domain.size() - shared.size() - 1] == '.');
  });
}

std::string LeadStore::_candidate_key(const LeadCandidate& candidate) const {
  bool identity = present(candidate.website_domain) && !is_shared_platform_domain(*candidate.website_domain);
  return identity_key(candidate.google_place_id, candidate.normalized_phone, candidate.website_domain, identity,
                      candidate.normalized_name, candidate.city);
}

std::string LeadStore::_lead_key(const models::Lead& lead) const {
  bool identity = present(lead.website_domain) && !is_shared_platform_domain(*lead.website_domain);
  return identity_key(lead.google_place_id, lead.normalized_phone, lead.website_domain, identity, lead.normalized_name,
                      lead.city);
}

void LeadStore::_merge_candidate_keyword_into_lead(models::Lead& lead, const std::string& keyword) {
  std::string trimmed = util::text::trim_whitespace(keyword);
  std::vector<std::string> keywords;
  if (auto parsed = util::parse_json(lead.matched_keywords_json); parsed && parsed->is_array()) {
    for (const auto& item : *parsed) {
      if (item.is_string()) keywords.push_back(item.get<std::string>());
    }
  }
  if (!trimmed.empty() && std::find(keywords.begin(), keywords.end(), trimmed) == keywords.end()) {
    keywords.push_back(trimmed);
  }
  // Byte order of UTF-8 is code point order: capitals sort before small letters.
  std::set<std::string> sorted(keywords.begin(), keywords.end());
  lead.matched_keywords_json = util::to_storage_json(nlohmann::json(std::vector<std::string>(sorted.begin(), sorted.end())));
  lead.updated_at = storage::utc_now();
}

void LeadStore::_merge_candidate_into_lead(models::Lead& lead, const LeadCandidate& candidate,
                                           const std::string& keyword) {
  _merge_candidate_keyword_into_lead(lead, keyword);
  lead.score = std::max(lead.score, candidate.score);
  // The verdict on the phone goes with the phone: a phone taken over brings its
  // own, and a lead seen again with the same phone gets the fresh one.
  bool takes_phone_verdict = !has_value(lead.phone) || (candidate.phone_valid && candidate.phone == lead.phone);
  if (takes_phone_verdict) {
    lead.phone_type = candidate.phone_type;
    lead.phone_valid = candidate.phone_valid;
  }
  fill_gap(lead.phone, candidate.phone);
  fill_gap(lead.normalized_phone, candidate.normalized_phone);
  fill_gap(lead.website, candidate.website);
  fill_gap(lead.website_domain, candidate.website_domain);
  fill_gap(lead.email, candidate.email);
  fill_gap(lead.facebook_url, candidate.facebook_url);
  fill_gap(lead.instagram_url, candidate.instagram_url);
  fill_gap(lead.linkedin_url, candidate.linkedin_url);
  fill_gap(lead.whatsapp, candidate.whatsapp);
  fill_gap(lead.address, candidate.address);
  fill_gap(lead.city, candidate.city);
  fill_gap(lead.province, candidate.province);
  fill_gap(lead.country, candidate.country);
  fill_gap(lead.postal_code, candidate.postal_code);
  fill_gap(lead.latitude, candidate.latitude);
  fill_gap(lead.longitude, candidate.longitude);
  fill_gap(lead.rating, candidate.rating);
  fill_gap(lead.review_count, candidate.review_count);
  fill_gap(lead.business_status, candidate.business_status);
  fill_gap(lead.maps_url, candidate.maps_url);
  lead.updated_at = storage::utc_now();
}

void LeadStore::merge_and_check(models::Lead& lead, const LeadCandidate& candidate, const std::string& keyword) {
  bool had_email = present(lead.email);
  _merge_candidate_into_lead(lead, candidate, keyword);
  check_email(lead, !had_email);
  watch_email(lead);
}

void LeadStore::check_email(models::Lead& lead, bool address_changed) {
  if (!ctx_.email_checks || !present(lead.email)) return;
  std::optional<services::EmailStatus> status = ctx_.email_checks->status_now(*lead.email);
  bool keeps_verdict = !address_changed && lead.email_status &&
                       services::parse_email_status(lead.email_status) != services::EmailStatus::sin_verificar;
  // A look-up under way, or one without an answer, leaves an earlier verdict on the same address.
  if (status && (*status != services::EmailStatus::sin_verificar || !keeps_verdict)) {
    lead.email_status = services::email_status_text(*status);
  } else if (!keeps_verdict) {
    lead.email_status = services::email_status_text(services::EmailStatus::sin_verificar);
  }
}

void LeadStore::watch_email(const models::Lead& lead) {
  if (ctx_.email_checks && present(lead.email) && lead.id != 0) ctx_.email_checks->watch(lead.id, *lead.email);
}

namespace {

constexpr size_t kIdsPerUpdate = 500;
constexpr std::chrono::milliseconds kEmailAnswerInterval{250};

// Queues the statements that give the leads their statuses, for the next commit.
void queue_status_updates(storage::UnitOfWork& db, const std::vector<EmailStatusUpdate>& updates) {
  for (const EmailStatusUpdate& update : updates) {
    for (size_t start = 0; start < update.lead_ids.size(); start += kIdsPerUpdate) {
      size_t end = std::min(update.lead_ids.size(), start + kIdsPerUpdate);
      std::string marks;
      storage::Params params;
      params.emplace_back(std::in_place_type<std::string>, services::email_status_text(update.status));
      for (size_t i = start; i < end; ++i) {
        marks += marks.empty() ? "?" : ", ?";
        params.emplace_back(std::in_place_type<long long>, update.lead_ids[i]);
      }
      db.execute_at_commit("UPDATE glants SET email_status = ? WHERE id IN (" + marks + ")",
                           [params] { return params; });
    }
  }
}

}  // namespace

void LeadStore::apply_email_answers() {
  if (!ctx_.email_checks) return;
  // A few statements a second carry many answers each: one per answer would
  // add a statement to most saves of a sweep whose resolver answers at once.
  auto now = std::chrono::steady_clock::now();
  if (now - ctx_.email_answers_applied < kEmailAnswerInterval) return;
  ctx_.email_answers_applied = now;
  queue_status_updates(db_, ctx_.email_checks->arrived());
}

void LeadStore::settle_email_checks() {
  if (!ctx_.email_checks) return;
  std::shared_ptr<EmailChecks> checks = std::move(ctx_.email_checks);
  std::vector<EmailStatusUpdate> updates = checks->finish(options_.email_check_final_wait);
  if (updates.empty()) return;
  queue_status_updates(db_, updates);
  _commit_with_retry();
}

std::pair<bool, bool> LeadStore::_store_candidate(models::SearchJob& job, const LeadCandidate& found,
                                                  const std::string& keyword, JobKeyMap& current_job_keys) {
  StagedCandidate staged = _stage_candidate(job, found, keyword, current_job_keys);
  _commit_with_retry();
  _settle_stored_lead(staged, current_job_keys);
  return {staged.inserted, staged.duplicated};
}

StagedCandidate LeadStore::_stage_candidate(models::SearchJob& job, const LeadCandidate& found,
                                            const std::string& keyword, JobKeyMap& current_job_keys) {
  const LeadCandidate candidate = fitted_to_lead_columns(found);
  StagedCandidate staged;
  staged.key = _candidate_key(candidate);
  const std::string& key = staged.key;
  if (auto linked = current_job_keys.find(key); linked != current_job_keys.end()) {
    if (auto lead = db_.get<models::Lead>(linked->second)) {
      merge_and_check(*lead, candidate, keyword);
      CompanyHooks(ctx_)._touch_company_lead_action(job, lead->id);
    }
    staged.duplicated = true;
    return staged;
  }

  // From the look-ups to the commit of the new lead, other stores with a key in common wait (bank.cpp).
  std::optional<LeadBank::BankReading> reading = LeadBank(ctx_).lock_bank_keys(candidate, job.id);
  std::optional<HistoricalMatch> match =
      LeadBank(ctx_)._find_historical_duplicate(candidate, job.id, reading ? &*reading : nullptr);
  if (match && should_skip_historical(job, match->reason)) {
    merge_and_check(*match->lead, candidate, keyword);
    CompanyHooks(ctx_)._touch_company_lead_action(job, match->lead->id);
    current_job_keys[key] = match->lead->id;
    current_job_keys[_lead_key(*match->lead)] = match->lead->id;
    staged.duplicated = true;
    return staged;
  }

  models::Lead lead = lead_from_candidate(candidate);
  lead.job_id = job.id;
  lead.review_status = to_text(ReviewStatus::pending);
  if (match) {
    lead.duplicate_group_key = match->group_key;
    lead.duplicate_confidence = match->confidence;
    lead.duplicate_reason = match->reason;
    lead.duplicate_scope = "historical";
    lead.duplicate_reference_lead_id = match->lead->id;
  } else {
    lead.duplicate_group_key = key;
    lead.duplicate_confidence = 1.0;
    lead.duplicate_reason = "initial_dedupe";
  }
  check_email(lead, true);
  // No id leaves this function before the commit: a failed commit rolls the
  // insert back and its retry inserts the lead again, under another id.
  staged.lead = db_.add(std::move(lead));
  CompanyHooks(ctx_).touch_company_lead_action_at_commit(job, [stored = staged.lead] { return stored->id; });
  current_job_keys[key] = 0;
  staged.inserted = true;
  return staged;
}

void LeadStore::_settle_stored_lead(const StagedCandidate& staged, JobKeyMap& current_job_keys) {
  if (!staged.inserted || !staged.lead) return;
  watch_email(*staged.lead);
  current_job_keys[staged.key] = staged.lead->id;
}

}  // namespace glants::services::jobs
