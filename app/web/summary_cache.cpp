#include "app/web/summary_cache.h"

namespace glants::web {

SummaryCache::SummaryCache(size_t capacity, Clock::duration outside_staleness)
    : entries_(capacity, outside_staleness) {}

SummaryCache::Summary SummaryCache::summary(storage::Engine& engine, const std::string& key,
                                            const std::function<nlohmann::json()>& make) {
  // Taken before anything is read: a commit that lands while the summary is made
  // moves the next stamp, so that summary is not used again.
  storage::ChangeStamp stamp = engine.change_stamp();
  auto now = Clock::now();
  if (Summary found = entries_.find(stamp, key, now)) return found;
  auto value = std::make_shared<const nlohmann::json>(make());
  entries_.keep(stamp, key, now, value);
  return value;
}

SummaryCache& lead_summary_cache() {
  static SummaryCache cache;
  return cache;
}

}  // namespace glants::web
