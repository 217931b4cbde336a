#pragma once
// Historical duplicates and the shared lead bank: the look-ups that find a
// candidate's lead of another job, the locks that keep two stores of one
// business apart, and the claim of the bank's leads for a company job (bank.cpp).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/models.h"
#include "app/services/jobs/candidate.h"
#include "app/services/jobs/job_context.h"

namespace glants::services::jobs {

// A lead of another job that a candidate repeats.
struct HistoricalMatch {
  std::shared_ptr<models::Lead> lead;
  double confidence = 0;
  std::string reason;
  std::string group_key;
};

// Whether the job's source meta asks for new leads only ("solo_nuevos", read as a truthy value).
bool job_prefers_only_new(const models::SearchJob& job);
// True for an exact historical match (phone, domain, place id) of a job that prefers only new leads.
bool should_skip_historical(const models::SearchJob& job, const std::string& reason);
// The keyword lower-cased and without accents, with its plural endings dropped; longest first.
std::vector<std::string> keyword_variants(const std::string& keyword);

class LeadBank : public JobPart {
 public:
  using JobPart::JobPart;

  // What the look-ups of one result read on MySQL, in one statement.
  struct BankReading {
    // The newest lead of another job with the candidate's place id, phone or
    // domain (as newest_other_lead): its id.
    std::optional<long long> place_lead, phone_lead, domain_lead;
    std::optional<long long> version;                            // of the other jobs' leads in the city
    std::optional<std::pair<long long, std::string>> same_name;  // as newest_same_name_in_city
  };

  // `reading`, when given, holds what the look-ups read (lock_bank_keys).
  std::optional<HistoricalMatch> _find_historical_duplicate(const LeadCandidate& candidate, long long current_job_id,
                                                            const BankReading* reading = nullptr);
  // Claims the bank's leads of other jobs that match the keyword in the job's city
  // (company jobs only); returns the identity keys claimed.
  std::vector<std::string> _hydrate_existing_bank_leads(models::SearchJob& job, const std::string& keyword,
                                                        JobKeyMap& current_job_keys);
  // On MySQL: opens the transaction, locks the bank's slots of the candidate's
  // look-up keys until the next commit and reads, after the lock, what the
  // look-ups of the candidate read (in one round trip on MariaDB). Nothing on
  // SQLite.
  std::optional<BankReading> lock_bank_keys(const LeadCandidate& candidate, long long current_job_id);

 private:
  // The condition "city equals the lower-cased parameter" (bank_keys.h).
  std::string city_equals();
  std::shared_ptr<models::Lead> newest_other_lead(const std::string& column, const std::string& value,
                                                  long long current_job_id);
  // The newest lead of another job with exactly this normalized name in the
  // city (the lower-cased city parameter): its id and category group.
  std::optional<std::pair<long long, std::string>> newest_same_name_in_city(const std::string& normalized_name,
                                                                            const std::string& city_parameter,
                                                                            long long current_job_id);
  // Whether the database keeps the bank's versions (MySQL with its triggers, bank_versions.h); read once.
  bool keeps_bank_versions();
  // The statement of a BankReading for the candidate (MySQL); its parameters after it.
  std::pair<std::string, storage::Params> bank_reading_query(const LeadCandidate& candidate, long long current_job_id);
  BankReading bank_reading_of(const storage::ResultRow& row);
};

}  // namespace glants::services::jobs
