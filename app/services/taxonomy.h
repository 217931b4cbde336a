#pragma once
// The category taxonomy: maps free text (keyword, source category, business
// name) to a category group through the operator-editable aliases of the
// table `category_aliases`, seeded from a built-in default table.

#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/unit_of_work.h"
#include "app/models/models.h"
#include "app/util/clock.h"

namespace glants::services::taxonomy {

// One group of the default table with its aliases, in table order.
struct DefaultAliasGroup {
  std::string_view category_group;
  std::span<const std::string_view> aliases;
};

// The seven default groups and their 35 aliases, in the order that the
// fall-back classification list keeps. Constant data: nothing to destroy.
extern const std::array<DefaultAliasGroup, 7> DEFAULT_CATEGORY_ALIASES;

// One (alias, group) pair of the classification list.
struct AliasPair {
  std::string alias;
  std::string category_group;
  bool operator==(const AliasPair&) const = default;
};

// The ordered list that `classify` scans; immutable once published.
using ClassificationList = std::vector<AliasPair>;

// Every default alias in its normalized form paired with its group, group by
// group and alias by alias in default-table order (not sorted). Used when the
// database cannot be read and nothing is cached.
ClassificationList fallback_classification_list();

// The classification rule over a given list: the values are normalized and the
// empty ones dropped; for each value in order, the first pair (in list order)
// whose alias occurs anywhere inside the value decides its group. Without any
// match the first kept value is its own group; absent when no value is kept.
std::optional<std::string> classify_with(const ClassificationList& list,
                                         std::span<const std::optional<std::string_view>> values);

// The process-wide classification cache: the list and its load time, living 10
// minutes. Safe to share between threads: the list and its load time are
// published and cleared together in one atomic step, so a reader holds either
// the old list or the new one, never a mix, and keeps it alive while it scans.
class ClassificationCache {
 public:
  static constexpr std::chrono::minutes kLifetime{10};

  // Reads the database and returns its pairs; throws when the query fails.
  using Loader = std::function<ClassificationList()>;

  // The cache ages by `clock`, which must outlive it.
  explicit ClassificationCache(util::Clock& clock);
  ClassificationCache(const ClassificationCache&) = delete;
  ClassificationCache& operator=(const ClassificationCache&) = delete;

  // The one cache of the process, aging by the system clock.
  static ClassificationCache& process_cache();

  // The cached list while it is younger than the lifetime; otherwise the list
  // that `load` returns, cached with the current time. When `load` throws:
  // the cached list if there is one (expired or not, its load time untouched,
  // so the next call tries again), else the fall-back list, cached for a full
  // lifetime. Never throws for a failing `load`. A load that started before
  // an `invalidate` is returned to its caller but not cached.
  std::shared_ptr<const ClassificationList> get(const Loader& load);

  // Drops the list and its load time, so the next `get` loads afresh.
  void invalidate();

 private:
  // One published state; a new generation begins with every invalidation.
  struct Snapshot {
    std::shared_ptr<const ClassificationList> list;
    std::optional<util::Clock::time_point> loaded_at;
    unsigned long generation = 0;
  };

  std::shared_ptr<const Snapshot> snapshot() const;
  // Publishes `list` unless an invalidation happened since `generation`.
  void publish(std::shared_ptr<const ClassificationList> list, unsigned long generation);

  util::Clock& clock_;
  // Guards only the copy and the swap of `state_`, never a database read.
  // (std::atomic<std::shared_ptr> of libstdc++ 12 releases its inner lock
  // with relaxed ordering on load, which is not a sound publication.)
  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> state_;
};

// The taxonomy operations over one unit of work: seeding the defaults, listing,
// adding and deleting aliases, and classifying. Made per use and used by one
// thread, like its unit of work; only the classification cache is shared.
// Database failures surface as storage::DatabaseError, except in `classify`.
// A new alias or group that the table cannot hold; the message is for the user.
class AliasRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One reason a typed alias or group cannot be stored, for the form's field.
struct AliasProblem {
  std::string field;    // "alias" or "category_group"
  std::string message;  // named by the field's label: "Alias admite hasta 180 caracteres"
};

class TaxonomyService {
 public:
  // Every reason the pair cannot be stored as typed, alias first: a value that
  // normalizes to nothing (only signs) or one longer than its column. Empty when
  // both can be stored (an alias that exists already is only known at the insert).
  static std::vector<AliasProblem> alias_problems(std::string_view alias, std::string_view category_group);

  // Neither `db` nor `cache` is owned; both must outlive the service.
  explicit TaxonomyService(storage::UnitOfWork& db,
                           ClassificationCache& cache = ClassificationCache::process_cache());

  // Inserts every default alias whose normalized form is not stored yet, with
  // its default group, in one commit, and then clears the cache; existing
  // aliases are never changed. Writes and commits nothing when none is missing.
  // Called once at start-up, after the tables exist and the upgrades ran.
  void ensure_defaults();

  // Every alias row, by group and then alias, ascending.
  std::vector<std::shared_ptr<models::CategoryAlias>> list_aliases();

  // The distinct non-empty groups, ascending.
  std::vector<std::string> distinct_groups();

  // Stores a new row with the normalized alias and group, commits, reloads it
  // (id and time stamps known), clears the cache and returns it. Never updates
  // an existing alias: a normalized alias that exists already is refused by the
  // database (storage::DatabaseError of kind integrity); then nothing is stored,
  // the failed insert is dropped from the unit of work and the cache is kept.
  // An alias or group longer than its column raises AliasRefused (nothing stored).
  std::shared_ptr<models::CategoryAlias> add_alias(std::string_view alias, std::string_view category_group);

  // Deletes the row with this id, commits and clears the cache; does nothing
  // at all when there is no such row.
  void delete_alias(long long alias_id);

  // The group of the first value (in argument order) that contains an alias of
  // the classification list; else the normalized first non-empty value; absent
  // when every value is absent or normalizes to empty. Reads the database only
  // when the cache is empty or expired, and never fails: when that read fails
  // it uses the stale list or the default aliases.
  std::optional<std::string> classify(std::initializer_list<std::optional<std::string_view>> values);
  std::optional<std::string> classify(std::span<const std::optional<std::string_view>> values);

  // The classification list through the cache: the cached list while it is
  // fresh, else the list read again (the stale or default one when that fails).
  std::shared_ptr<const ClassificationList> _classification_aliases();
  // Clears the cache.
  void _invalidate_cache();

 private:
  ClassificationList _load_classification_list();

  storage::UnitOfWork& db_;
  ClassificationCache& cache_;
};

}  // namespace glants::services::taxonomy
