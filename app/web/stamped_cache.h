#pragma once
// The keeping rule the web layer's caches share: an entry serves while the
// engine's change stamp has not moved since it was made (on an engine whose
// stamp does not see other processes' commits, for `outside_staleness` at
// most); a full cache drops the entry used longest ago. Shared by the request
// threads; guards itself.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/storage/engine.h"

namespace glants::web {

template <class Key, class Value>
class StampedCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Kept = std::shared_ptr<const Value>;

  StampedCache(size_t capacity, Clock::duration outside_staleness)
      : capacity_(std::max<size_t>(1, capacity)), outside_staleness_(outside_staleness) {}

  // The entry kept for `key` when it is still good for `stamp`, or null (a stale one is dropped).
  Kept find(const storage::ChangeStamp& stamp, const Key& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(Id{stamp.engine, key});
    if (found == entries_.end()) return nullptr;
    Entry& entry = found->second;
    bool fresh_enough = stamp.sees_outside_writes || now - entry.made < outside_staleness_;
    if (!entry.stamp.same_as(stamp) || !fresh_enough) {
      entries_.erase(found);
      return nullptr;
    }
    entry.used = now;
    return entry.value;
  }

  // Keeps `value`, made at `now` under `stamp`; nothing is kept under an unknown stamp.
  void keep(const storage::ChangeStamp& stamp, const Key& key, Clock::time_point now, Kept value) {
    if (!stamp.known) return;
    Id id{stamp.engine, key};
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_ && !entries_.count(id)) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      entries_.erase(oldest);
    }
    entries_[id] = Entry{stamp, now, now, std::move(value)};
  }

  // Whether anything is kept for `key` of the engine numbered `engine`, good or not.
  bool holds(std::uint64_t engine, const Key& key) {
    std::lock_guard lock(mutex_);
    return entries_.count(Id{engine, key}) > 0;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    storage::ChangeStamp stamp;
    Clock::time_point made;
    Clock::time_point used;
    Kept value;
  };
  using Id = std::pair<std::uint64_t, Key>;  // engine serial, key

  size_t capacity_;
  Clock::duration outside_staleness_;
  std::mutex mutex_;
  std::map<Id, Entry> entries_;
};

}  // namespace glants::web
