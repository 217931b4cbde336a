#pragma once
// Duplicate group merge: the other leads of a group fold into its primary (merge.cpp).

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/models/models.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

// A merge refused because its primary was itself folded into another lead; the
// message is the one the user reads.
class MergeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A lead folded into another one: status "merged" with merged_into_lead_id set.
bool is_absorbed(const models::Lead& lead);

// The primary's notes trimmed (dropped when blank), then the note line of the absorbed lead
// ("Fusionado con lead #{id}", " | tel: {phone}", " | email: {email}"), joined by line feeds.
std::string merge_notes(const std::optional<std::string>& notes, const models::Lead& absorbed);

class GroupMerge : public JobPart {
 public:
  using JobPart::JobPart;

  // Folds the other leads of the primary's group (same job, same duplicate_group_key, in
  // group_leads order) into the primary: keywords united, the larger score, missing contact
  // fields, rating and review count taken over, one note line per absorbed lead; the others
  // become "merged" and point to it; a pending primary is approved. All in one commit with
  // the commit retry, then the job totals are refreshed. Returns the reloaded primary.
  // A group of the primary alone is returned unchanged. Leads already folded into
  // this primary are not absorbed again, so merging a merged group changes nothing.
  // Throws std::runtime_error "Lead principal no encontrado" or "El lead principal no
  // tiene clave de banco", and MergeRefused when the primary was itself folded into
  // another lead (the merge would turn the earlier one around).
  std::shared_ptr<models::Lead> merge_group_into_primary(long long primary_lead_id);
};

}  // namespace glants::services::jobs
