#pragma once
// The live data of jobs as sent, kept between polls. The job page asks for it
// every 2 s while it is open, and for a job that is not being written the
// answer stays the same: it is made again only when the engine's change stamp
// moved since it was made, that is after any commit of this process or, on
// SQLite, of any other process on the same file. On MySQL a commit of another
// process (the CRM, a second instance sharing the database) leaves no trace
// in the stamp, so there an answer is also made again once it is older than
// `outside_staleness` (1 s by default, half the page's polling period).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/storage/engine.h"
#include "app/web/stamped_cache.h"

namespace glants::web {

class LiveAnswerCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::shared_ptr<const std::string>;

  explicit LiveAnswerCache(size_t capacity = 32,
                           Clock::duration outside_staleness = std::chrono::seconds(1));

  // The answer for the job: the one kept for it when nothing was committed
  // since it was made, else what `make` gives (kept for the next poll). `make`
  // gives nothing for a job that does not exist; nothing is kept then.
  Answer answer(storage::Engine& engine, long long job_id, const std::function<std::optional<std::string>()>& make);

  // The kept answer when it is still good, or null; makes nothing. Does not
  // wait on the database: a data version that cannot be read at once is no answer.
  Answer kept(storage::Engine& engine, long long job_id);

  // Drops every kept answer.
  void clear();

 private:
  StampedCache<long long, std::string> entries_;
};

// The one cache of the process, used by the live endpoint.
LiveAnswerCache& live_answer_cache();

}  // namespace glants::web
