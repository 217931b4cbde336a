#pragma once
// The leads index's figures for a free search (counts under the filters, the
// top lists and the filter choices), kept between views: over a bank of a
// million leads the search's counts read every lead. A kept entry serves while
// the engine's change stamp has not moved (any commit of this process or, on
// SQLite, of another process on the same file). On MySQL, whose stamp does not
// see other processes' commits, an entry serves for `outside_staleness` at
// most: none by default, since another process may write the same database.
// Shared by the request threads; guards itself.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/storage/engine.h"
#include "app/web/stamped_cache.h"

namespace glants::web {

class SummaryCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Summary = std::shared_ptr<const nlohmann::json>;

  explicit SummaryCache(size_t capacity = 16, Clock::duration outside_staleness = Clock::duration::zero());

  // The summary kept for `key` when nothing was committed since it was made, else
  // what `make` gives (then kept). What `make` throws passes on; nothing is kept then.
  Summary summary(storage::Engine& engine, const std::string& key, const std::function<nlohmann::json()>& make);

 private:
  StampedCache<std::string, nlohmann::json> entries_;
};

// The one cache of the process, used by the leads index.
SummaryCache& lead_summary_cache();

}  // namespace glants::web
