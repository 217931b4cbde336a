#pragma once
// The category taxonomy: maps free text (keyword, source category, business
// name) to a category group through the operator-editable aliases of the
// table `category_aliases`, seeded from a built-in default table.

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/clock.h"

namespace glants::taxonomy {

// One group of the default table with its aliases, in table order.
struct DefaultAliasGroup {
  std::string_view category_group;
  std::vector<std::string_view> aliases;
};

// The seven default groups and their 35 aliases, in the order that the
// fall-back classification list keeps.
extern const std::vector<DefaultAliasGroup> DEFAULT_CATEGORY_ALIASES;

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

  // Publishes `list` unless an invalidation happened since `generation`.
  void publish(std::shared_ptr<const ClassificationList> list, unsigned long generation);

  util::Clock& clock_;
  std::atomic<std::shared_ptr<const Snapshot>> state_;
};

}  // namespace glants::taxonomy
