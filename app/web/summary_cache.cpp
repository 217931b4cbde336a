#include "app/web/summary_cache.h"

#include <algorithm>

namespace glants::web {

SummaryCache::SummaryCache(size_t capacity, Clock::duration outside_staleness)
    : capacity_(std::max<size_t>(1, capacity)), outside_staleness_(outside_staleness) {}

SummaryCache::Summary SummaryCache::summary(db::Engine& engine, const std::string& key,
                                            const std::function<nlohmann::json()>& make) {
  // Taken before anything is read: a commit that lands while the summary is made
  // moves the next stamp, so that summary is not used again.
  db::ChangeStamp stamp = engine.change_stamp();
  auto id = std::make_pair(stamp.engine, key);
  auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found != entries_.end()) {
      bool fresh = stamp.sees_outside_writes || now - found->second.made < outside_staleness_;
      if (found->second.stamp.same_as(stamp) && fresh) {
        found->second.used = now;
        return found->second.value;
      }
      entries_.erase(found);
    }
  }
  auto value = std::make_shared<const nlohmann::json>(make());
  if (!stamp.known) return value;
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity_ && !entries_.count(id)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    entries_.erase(oldest);
  }
  entries_[id] = Entry{stamp, now, now, value};
  return value;
}

SummaryCache& lead_summary_cache() {
  static SummaryCache cache;
  return cache;
}

}  // namespace glants::web
