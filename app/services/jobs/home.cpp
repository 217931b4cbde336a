// The home page's data: the remembered job form and the counts above the job list.
#include <nlohmann/json.hpp>

#include "app/models/lead_tally.h"
#include "app/services/jobs/lead_query.h"
#include "app/services/jobs/home.h"
#include "app/util/json_text.h"
#include "app/models/enums/review_status.h"

namespace glants::services::jobs {

using models::enums::ReviewStatus;
namespace {

// Both functions below look the row up by this key, so changing it leaves an already saved form
// unread.
constexpr const char* kDemoPreferencesKey = "demo_search_preferences";

}  // namespace

nlohmann::ordered_json HomeSummary::get_demo_preferences() {
  auto rows = db_.select<models::AppSetting>("WHERE setting_key = ?", {std::string(kDemoPreferencesKey)});
  if (rows.empty() || !rows.front()->setting_value) return nlohmann::ordered_json::object();
  auto parsed = nlohmann::ordered_json::parse(*rows.front()->setting_value, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::ordered_json::object();
  return parsed;
}

void HomeSummary::save_demo_preferences(const nlohmann::ordered_json& preferences) {
  // One statement that inserts the row or updates it: two processes that
  // save the first preferences of a fresh database at once both succeed.
  const char* upsert =
      db_.dialect() == storage::Dialect::mysql
          ? "INSERT INTO app_settings (setting_key, setting_value, created_at, updated_at) VALUES (?, ?, ?, ?) "
            "ON DUPLICATE KEY UPDATE setting_value = VALUES(setting_value), updated_at = VALUES(updated_at)"
          : "INSERT INTO app_settings (setting_key, setting_value, created_at, updated_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (setting_key) DO UPDATE SET setting_value = excluded.setting_value, "
            "updated_at = excluded.updated_at";
  std::string value = util::to_storage_json(preferences);
  db_.execute_at_commit(upsert, [value] {
    storage::DateTime now = storage::utc_now();
    return storage::Params{std::string(kDemoPreferencesKey), value, now, now};
  });
  _commit_with_retry();
  // A copy of the row that this unit of work already holds takes the stored value.
  for (auto& held : db_.select<models::AppSetting>("WHERE setting_key = ?", {std::string(kDemoPreferencesKey)})) {
    db_.refresh(held);
  }
}

HomeCounts HomeSummary::home_counts() {
  // Byte for byte, as the lead lists compare the status.
  // From the lead tally's few rows when the database keeps one.
  const bool tallied = models::lead_tally::present(db_);
  auto leads_with = [&](ReviewStatus status) {
    std::string is = exact_is("review_status", to_text(status), db_.dialect());
    return tallied ? std::string(" (SELECT COALESCE(SUM(leads), 0) FROM ") + models::lead_tally::kTable + " WHERE " +
                         is + ")"
                   : " (SELECT COUNT(*) FROM glants WHERE " + is + ")";
  };
  auto rows = _call_with_retry([&] {
    return db_.query("SELECT (SELECT COUNT(*) FROM glants_jobs)," + leads_with(ReviewStatus::pending) + "," +
                     leads_with(ReviewStatus::approved) + "," + leads_with(ReviewStatus::discarded) +
                     ", (SELECT COUNT(*) FROM glants_empresas_busquedas)");
  });
  HomeCounts counts;
  if (rows.empty()) return counts;
  auto count = [&](size_t i) { return storage::as_integer(rows.front().at(i)).value_or(0); };
  counts.jobs = count(0);
  counts.pending = count(1);
  counts.approved = count(2);
  counts.discarded = count(3);
  counts.scheduled = count(4);
  return counts;
}

}  // namespace glants::services::jobs
