#include "app/web/live_cache.h"

namespace glants::web {

LiveAnswerCache::LiveAnswerCache(size_t capacity, Clock::duration outside_staleness)
    : entries_(capacity, outside_staleness) {}

LiveAnswerCache::Answer LiveAnswerCache::answer(storage::Engine& engine, long long job_id,
                                                const std::function<std::optional<std::string>()>& make) {
  // Taken before anything is read: a commit that lands while the answer is
  // made moves the next stamp, so that answer is not reused.
  storage::ChangeStamp stamp = engine.change_stamp();
  auto now = Clock::now();
  if (Answer found = entries_.find(stamp, job_id, now)) return found;
  std::optional<std::string> made = make();
  if (!made) return nullptr;
  auto body = std::make_shared<const std::string>(std::move(*made));
  entries_.keep(stamp, job_id, now, body);
  return body;
}

LiveAnswerCache::Answer LiveAnswerCache::kept(storage::Engine& engine, long long job_id) {
  // Nothing kept, nothing to check: the first stamp of an engine (which opens
  // its watching connection) is then taken by answer(), off the I/O threads.
  if (!entries_.holds(engine.serial(), job_id)) return nullptr;
  return entries_.find(engine.change_stamp(), job_id, Clock::now());
}

void LiveAnswerCache::clear() { entries_.clear(); }

LiveAnswerCache& live_answer_cache() {
  static LiveAnswerCache cache;
  return cache;
}

}  // namespace glants::web
