// Why a kept look-up is exact: the look-up returns the newest rows of the set
// S of leads that are in the city and of another job. Between the moment the
// rows L were read and now, a row can change only (a) through another
// connection or process, which moves the connection's data version, or the
// schema, which moves its schema version: both end the account and the rows
// are read again; or (b) through this connection, whose account names every
// row changed (insert, update, delete, with the id before and after). A
// changed row that was in L may have left S, been renamed or reordered: read
// again. A changed row that is in S now may belong among the newest: read
// again. Any other changed row is outside S and was outside L, so the newest
// rows of S are still L. Changes rolled back count as changes, which only
// reads again more often; marks are taken outside transactions only, so L
// never holds rows that a rollback could take away.
//
// On MySQL the version of the other jobs' leads in the city (bank_versions.h)
// moves with every change to a row that is or was in S, whoever makes it.
// It is read before the rows, in the same transaction: rows read after it
// are at least as new, so an equal version later means that S has not
// changed since L was read. Uncommitted changes of our own transaction move
// the version we read as well; L is kept only when the transaction has
// written nothing, so that a rollback cannot take away what L shows.
#include "app/services/jobs/bank_city_leads.h"

#include "app/models/models.h"

namespace glants::services::jobs {
namespace {

// Past these, reading the look-up again is cheaper than checking each change.
constexpr size_t kMostCheckedRows = 32;
constexpr size_t kMostKeptCities = 64;

}  // namespace

std::shared_ptr<const CityLeads> CityLeadsCache::leads(storage::UnitOfWork& db, long long job_id,
                                                       const std::string& city, const Lookup& lookup) {
  auto key = std::make_pair(job_id, city);
  if (auto found = entries_.find(key); found != entries_.end()) {
    bool exact = lookup.version ? found->second.version == lookup.version : still_exact(db, found->second, lookup);
    if (exact) return found->second.leads;
    entries_.erase(found);
  }
  // The mark comes first: whatever changes after it is accounted for.
  std::optional<storage::ChangeMark> mark = lookup.version ? std::nullopt : db.change_mark();
  auto rows = std::make_shared<const CityLeads>(lookup.load());
  if ((!mark && !lookup.version) || db.wrote_in_transaction()) return rows;
  if (entries_.size() >= kMostKeptCities) entries_.clear();
  Entry entry{lookup.version, mark.value_or(storage::ChangeMark{}), rows, {}};
  for (const CityLead& lead : *rows) entry.ids.insert(lead.id);
  entries_.emplace(std::move(key), std::move(entry));
  return rows;
}

bool CityLeadsCache::still_exact(storage::UnitOfWork& db, Entry& entry, const Lookup& lookup) {
  storage::ChangeMark now = entry.mark;  // the entry's mark moves only once every change is checked
  std::optional<std::vector<storage::RowChange>> changes = db.changes_since(now, models::Lead::table().name);
  if (!changes) return false;
  std::set<long long> changed;
  for (const storage::RowChange& change : *changes) {
    if (change.before && entry.ids.count(*change.before)) return false;
    if (change.after) changed.insert(*change.after);
  }
  if (changed.size() > kMostCheckedRows) return false;
  for (long long id : changed) {
    if (entry.ids.count(id) || lookup.matches(id)) return false;
  }
  entry.mark = now;
  return true;
}

}  // namespace glants::services::jobs
