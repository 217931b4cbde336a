#include "app/models/bank_versions.h"

#include <algorithm>
#include <iterator>

#include "app/config/logging.h"
#include "app/storage/inspection.h"

namespace glants::models::bank_versions {
namespace {

constexpr const char* kTriggers[] = {"glants_bank_city_versions_insert", "glants_bank_city_versions_update",
                                     "glants_bank_city_versions_delete"};
// Those of banks that kept no city totals: replaced on upgrade.
constexpr const char* kFormerTriggers[] = {"glants_bank_versions_insert", "glants_bank_versions_update",
                                           "glants_bank_versions_delete"};
// The job id of a city's total: no job has it.
constexpr const char* kTotal = "-1";

// Moves the counter of the city and job of the row version `row` (NEW or OLD)
// and the city's total. A lead without a city or job counts under '' or 0,
// which no look-up reads.
std::string count(const std::string& row) {
  return "INSERT INTO glants_bank_versions (city_key, job_id, version) VALUES (COALESCE(" + row +
         ".city_key, ''), COALESCE(" + row + ".job_id, 0), 1), (COALESCE(" + row + ".city_key, ''), " + kTotal +
         ", 1) ON DUPLICATE KEY UPDATE version = version + 1";
}

// What the look-up reads, compared byte for byte (the text columns' own
// collation would call 'Café' and 'cafe ' equal); city_key is binary already.
const char* const kSameLookedUpValues =
    "OLD.id <=> NEW.id AND OLD.job_id <=> NEW.job_id AND OLD.city_key <=> NEW.city_key AND "
    "BINARY OLD.normalized_name <=> BINARY NEW.normalized_name AND "
    "BINARY OLD.category_group <=> BINARY NEW.category_group AND OLD.created_at <=> NEW.created_at";

bool lacks_the_right(const std::string& message) {
  return message.find("denied") != std::string::npos || message.find("SUPER") != std::string::npos ||
         message.find("privilege") != std::string::npos;
}

}  // namespace

void ensure(storage::UnitOfWork& uow) {
  uow.execute("CREATE TABLE IF NOT EXISTS glants_bank_versions (city_key " +
                  storage::mysql_text_column_type(uow, "glants", "city_key") +
              " NOT NULL, job_id BIGINT NOT NULL, version BIGINT NOT NULL, PRIMARY KEY (city_key, job_id)) "
              "ENGINE=InnoDB");
  const std::string statements[] = {
      std::string("CREATE TRIGGER IF NOT EXISTS ") + kTriggers[0] + " AFTER INSERT ON glants FOR EACH ROW " +
          count("NEW"),
      std::string("CREATE TRIGGER IF NOT EXISTS ") + kTriggers[1] + " AFTER UPDATE ON glants FOR EACH ROW BEGIN " +
          "IF NOT (" + kSameLookedUpValues + ") THEN " + count("OLD") + "; " + count("NEW") + "; END IF; END",
      std::string("CREATE TRIGGER IF NOT EXISTS ") + kTriggers[2] + " AFTER DELETE ON glants FOR EACH ROW " +
          count("OLD"),
  };
  for (const std::string& statement : statements) {
    try {
      uow.execute(statement);
    } catch (const storage::DatabaseError& error) {
      std::string message = error.what();
      if (message.find("already exists") != std::string::npos) continue;  // another process was first
      if (!lacks_the_right(message)) throw;
      config::logging::warning("glants.bank",
                               std::string("Sin cuenta de cambios del banco (las busquedas por nombre leen ") +
                                   "la ciudad cada vez): " + message);
      return;
    }
  }
  // Dropped once the new ones count: a change between the two would
  // otherwise go uncounted. Meanwhile a change counts twice for its own job,
  // which only makes a kept look-up read again.
  for (const char* former : kFormerTriggers) uow.execute(std::string("DROP TRIGGER IF EXISTS ") + former);
}

bool kept(storage::UnitOfWork& uow) {
  std::vector<std::string> names = storage::trigger_names(uow, "glants");
  return std::all_of(std::begin(kTriggers), std::end(kTriggers), [&](const char* trigger) {
    return std::find(names.begin(), names.end(), trigger) != names.end();
  });
}

std::string other_jobs_version() {
  return std::string("(SELECT CAST(COALESCE(SUM(CASE WHEN job_id = ") + kTotal +
         " THEN version ELSE -version END), 0) AS SIGNED) FROM glants_bank_versions WHERE city_key = ? AND job_id IN (" +
         kTotal + ", ?))";
}

}  // namespace glants::models::bank_versions
