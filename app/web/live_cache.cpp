#include "app/web/live_cache.h"

#include <algorithm>

namespace glants::web {

LiveAnswerCache::LiveAnswerCache(size_t capacity, Clock::duration outside_staleness)
    : capacity_(std::max<size_t>(1, capacity)), outside_staleness_(outside_staleness) {}

LiveAnswerCache::Answer LiveAnswerCache::answer(db::Engine& engine, long long job_id,
                                                const std::function<std::optional<std::string>()>& make) {
  // Taken before anything is read: a commit that lands while the answer is
  // made moves the next stamp, so that answer is not reused.
  db::ChangeStamp stamp = engine.change_stamp();
  Key key{stamp.engine, job_id};
  auto now = Clock::now();
  if (Answer found = find(stamp, job_id, now)) return found;
  std::optional<std::string> made = make();
  if (!made) return nullptr;
  auto body = std::make_shared<const std::string>(std::move(*made));
  if (!stamp.known) return body;
  std::lock_guard lock(mutex_);
  if (entries_.size() >= capacity_ && !entries_.count(key)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    entries_.erase(oldest);
  }
  entries_[key] = Entry{stamp, now, now, body};
  return body;
}

LiveAnswerCache::Answer LiveAnswerCache::kept(db::Engine& engine, long long job_id) {
  {
    // Nothing kept, nothing to check: the first stamp of an engine (which opens
    // its watching connection) is then taken by answer(), off the I/O threads.
    std::lock_guard lock(mutex_);
    if (!entries_.count(Key{engine.serial(), job_id})) return nullptr;
  }
  return find(engine.change_stamp(), job_id, Clock::now());
}

LiveAnswerCache::Answer LiveAnswerCache::find(const db::ChangeStamp& stamp, long long job_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(Key{stamp.engine, job_id});
  if (found == entries_.end()) return nullptr;
  Entry& entry = found->second;
  bool fresh_enough = stamp.sees_outside_writes || now - entry.made < outside_staleness_;
  if (!entry.stamp.same_as(stamp) || !fresh_enough) {
    entries_.erase(found);
    return nullptr;
  }
  entry.used = now;
  return entry.body;
}

void LiveAnswerCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

LiveAnswerCache& live_answer_cache() {
  static LiveAnswerCache cache;
  return cache;
}

}  // namespace glants::web
