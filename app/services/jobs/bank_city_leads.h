#pragma once
// The name-in-city look-up of the historical duplicates loads the newest leads
// of other jobs in the candidate's city for every result. CityLeadsCache keeps
// those rows between the look-ups of a job for as long as an account of
// changes proves that the look-up would return the same rows: the
// connection's own (SQLite), or the bank's version of the other jobs' leads in
// the city (MySQL, bank_versions.h).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/storage/unit_of_work.h"

namespace glants::services::jobs {

// One lead as the name comparison reads it.
struct CityLead {
  long long id = 0;
  std::string normalized_name;             // empty when absent
  std::string category_group;              // empty when absent
  std::optional<std::string> sorted_name;  // the name's tokens sorted and joined, for ASCII names
};
using CityLeads = std::vector<CityLead>;

// Used by one service, on one thread, at a time.
class CityLeadsCache {
 public:
  struct Lookup {
    // Runs the look-up: the newest leads of other jobs in the city, at most the limit.
    std::function<CityLeads()> load;
    // Whether the lead with this id now meets the look-up's condition (in the
    // city, of another job), read from the database.
    std::function<bool(long long lead_id)> matches;
    // The version of the other jobs' leads in the city, read before load() in
    // the same transaction (or earlier), where the database keeps one.
    std::optional<long long> version;
  };

  // The rows of the look-up for job `job_id` and city parameter `city`: the
  // kept rows when no change since they were read can have touched them, else
  // lookup.load(), kept for later when there is an account of changes and
  // the open transaction has written nothing. Database errors pass on.
  std::shared_ptr<const CityLeads> leads(storage::UnitOfWork& db, long long job_id, const std::string& city,
                                         const Lookup& lookup);

 private:
  struct Entry {
    std::optional<long long> version;  // kept by the bank's version, else by the mark
    storage::ChangeMark mark;
    std::shared_ptr<const CityLeads> leads;
    std::set<long long> ids;
  };
  bool still_exact(storage::UnitOfWork& db, Entry& entry, const Lookup& lookup);

  std::map<std::pair<long long, std::string>, Entry> entries_;
};

}  // namespace glants::services::jobs
