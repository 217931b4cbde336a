// Duplicate group merge: the other leads of a group fold into its primary.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "app/services/jobs/group_merge.h"
#include "app/services/jobs/lead_review.h"
#include "app/util/json_text.h"
#include "app/util/text.h"
#include "app/models/enums/review_status.h"

namespace glants::services::jobs {

using models::enums::ReviewStatus;
namespace {

using models::Lead;

// The contact and place fields the primary takes over when it has none.
std::optional<std::string> Lead::* const kTakenOverTexts[] = {
    &Lead::phone,         &Lead::normalized_phone, &Lead::email,          &Lead::website,
    &Lead::website_domain, &Lead::facebook_url,    &Lead::instagram_url,  &Lead::linkedin_url,
    &Lead::address,       &Lead::city,             &Lead::province,       &Lead::country,
    &Lead::postal_code,   &Lead::maps_url,         &Lead::google_place_id, &Lead::whatsapp,
};

// Null and empty text count alike as missing, so an empty phone on the primary does not block a
// real one.
bool filled(const std::optional<std::string>& value) { return value && !value->empty(); }

template <class Number>
void take_when_missing(std::optional<Number>& primary, const std::optional<Number>& other) {
  // Zero counts as not known: a primary rating of 0 takes the other's 4.5, while 3.9 stays even if
  // the other has 4.5.
  if (!primary || *primary == 0) primary = other;
}

std::set<std::string> keyword_set(const std::string& json_text) {
  std::set<std::string> keywords;
  auto parsed = util::parse_json(json_text);
  // Unreadable JSON, or JSON that is no array, counts as no keywords, so one bad column does not
  // stop the merge.
  if (!parsed || !parsed->is_array()) return keywords;
  for (const auto& item : *parsed) {
    if (item.is_string()) keywords.insert(item.get<std::string>());
  }
  return keywords;
}

// Folds `other` into `primary`; the notes line is the caller's (merge_notes).
void absorb(Lead& primary, Lead& other) {
  // A set orders UTF-8 texts bytewise, which is code point order.
  std::set<std::string> keywords = keyword_set(primary.matched_keywords_json);
  // The union drops repeats: ["bar","cafe"] and ["cafe","pan"] become ["bar","cafe","pan"].
  keywords.merge(keyword_set(other.matched_keywords_json));
  primary.matched_keywords_json = util::to_storage_json(nlohmann::json(std::vector<std::string>(keywords.begin(), keywords.end())));
  primary.score = std::max(primary.score, other.score);
  take_when_missing(primary.rating, other.rating);
  take_when_missing(primary.review_count, other.review_count);
  // Both flags are read before the loop below fills the fields; afterwards a contact taken over
  // could not be told from the primary's own.
  bool had_email = filled(primary.email);
  bool had_phone = filled(primary.phone);
  for (auto field : kTakenOverTexts) {
    // Each field is decided by itself, so the phone may come from one lead and the e-mail from
    // another. The first lead that fills a field wins, as later ones find it filled.
    if (!filled(primary.*field)) primary.*field = other.*field;
  }
  // A verdict on a contact goes with the contact.
  if (!had_email && filled(primary.email)) primary.email_status = other.email_status;
  if (!had_phone && filled(primary.phone)) {
    primary.phone_type = other.phone_type;
    primary.phone_valid = other.phone_valid;
  }
  // The absorbed row is kept with its own contacts; its status and this id mark where it went.
  other.review_status = to_text(ReviewStatus::merged);
  other.merged_into_lead_id = primary.id;
}

}  // namespace

// Lead 42 with phone "351555" and no e-mail adds "Fusionado con lead #42 | tel: 351555" as a new
// last line. Older notes are trimmed and stay above it.
std::string merge_notes(const std::optional<std::string>& notes, const models::Lead& absorbed) {
  std::string line = "Fusionado con lead #" + std::to_string(absorbed.id);
  if (filled(absorbed.phone)) line += " | tel: " + *absorbed.phone;
  if (filled(absorbed.email)) line += " | email: " + *absorbed.email;
  std::string existing = notes ? util::text::trim_whitespace(*notes) : "";
  return existing.empty() ? line : existing + "\n" + line;
}

// All parts must hold: the merged status and a target that is non-zero and not the lead itself. A
// merged status without a target does not count as absorbed.
bool is_absorbed(const models::Lead& lead) {
  return is_review_status(lead.review_status, ReviewStatus::merged) && lead.merged_into_lead_id && *lead.merged_into_lead_id != 0 &&
         *lead.merged_into_lead_id != lead.id;
}

std::shared_ptr<models::Lead> GroupMerge::merge_group_into_primary(long long primary_lead_id) {
  auto primary = LeadReview(ctx_).get_lead(primary_lead_id);
  if (!primary) throw std::runtime_error("Lead principal no encontrado");
  if (!filled(primary->duplicate_group_key)) throw std::runtime_error("El lead principal no tiene clave de banco");
  // Folding a group into a lead that already points elsewhere would leave the others pointing at a
  // lead that is itself merged.
  if (is_absorbed(*primary)) {
    throw MergeRefused("El lead #" + std::to_string(primary->id) + " ya fue fusionado en el lead #" +
                       std::to_string(*primary->merged_into_lead_id) + ": fusioná el grupo desde ese lead.");
  }
  // The group comes highest score first, then lowest id, so better-scored leads are the first to
  // fill the primary's empty fields.
  auto group = LeadReview(ctx_).group_leads(*primary->duplicate_group_key, primary->job_id);
  std::vector<std::shared_ptr<Lead>> others;
  for (const auto& other : group) {
    // Leads folded into this primary by an earlier merge stay as they are.
    bool merged_here = is_absorbed(*other) && other->merged_into_lead_id == primary->id;
    // Comparing pointers works because both reads go through the same unit of work, which hands
    // out one object per lead. A lead absorbed by a different primary does stay in the list and is
    // pointed here.
    if (other.get() != primary.get() && !merged_here) others.push_back(other);
  }
  // Repeating a finished merge ends here: no notes line, status change or commit.
  if (others.empty()) return primary;
  for (const auto& other : others) {
    primary->notes = merge_notes(primary->notes, *other);
    absorb(*primary, *other);
  }
  // Merging approves a pending primary; a status such as discarded is a decision already made and
  // stays.
  if (is_review_status(primary->review_status, ReviewStatus::pending)) {
    primary->review_status = to_text(ReviewStatus::approved);
  }
  primary->merged_into_lead_id.reset();
  // Every change of the merge is written by this one commit, or none is.
  _commit_with_retry();
  db_.refresh(primary);
  // Runs after the commit because the totals are counted from stored rows; they are written by a
  // further commit of their own.
  LeadReview(ctx_)._refresh_job_totals(primary->job_id);
  return primary;
}

}  // namespace glants::services::jobs
