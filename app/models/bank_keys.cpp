#include "app/models/bank_keys.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "app/models/bank_versions.h"
#include "app/storage/inspection.h"

namespace glants::models::bank_keys {
namespace {

using storage::Dialect;

// A key column of MySQL: the compared column, copied (or folded) into a
// binary, no-pad collation. Virtual: only its index stores it.
struct KeyColumn {
  const char* name;
  const char* source;
  int length;
  bool fold_ascii;    // the city: ASCII capitals folded, as SQLite's lower()
  const char* index;  // the look-up index that the key leads (kMysqlIndexes)
};
const KeyColumn kKeyColumns[] = {
    {"city_key", "city", 120, true, "ix_glants_city_recent"},
    {"name_key", "normalized_name", 255, false, "ix_glants_name_in_city"},
    {"place_key", "google_place_id", 180, false, "ix_glants_place_recent"},
    {"phone_key", "normalized_phone", 40, false, "ix_glants_phone_recent"},
    {"domain_key", "website_domain", 180, false, "ix_glants_domain_recent"},
};

// The key column that an exact look-up of `column` compares, or none.
const KeyColumn* exact_key(const std::string& column) {
  for (const KeyColumn& key : kKeyColumns) {
    if (column == key.source && !key.fold_ascii) return &key;
  }
  return nullptr;
}

struct Index {
  const char* name;
  const char* columns;
  const char* rows = nullptr;  // the rows the index holds (a partial index), or all
};

// Every per-result look-up reads one key's newest leads of other jobs: the
// key, then the order (created_at, id), then job_id so that the index alone
// tells the other jobs' rows apart. The city's also carries what the name
// comparison reads. The job's leads newest first serve the job pages, the
// live endpoint and the export; the review status, then the order, serves the
// lead lists filtered by status (newest first, from the status's first row). The
// lead lists page through all leads newest first, and the job page reads its
// filter choices and duplicate groups from the index alone. On SQLite the maps
// read the leads that have a point from an index of those leads alone. MariaDB
// has no such partial index: a whole one on the point, with the job, answers the
// maps of the bank and of a job from the index alone (a million-lead bank's map
// 730 → 125 ms); the job's newest points name the job's index themselves, since
// the planner would read them through this one and sort them (0.3 s → 2 s).
const Index kSqliteIndexes[] = {
    {"ix_glants_city_recent", "city COLLATE NOCASE, created_at, id, job_id, normalized_name, category_group"},
    {"ix_glants_name_in_city", "normalized_name, city COLLATE NOCASE, created_at, id, job_id, category_group"},
    {"ix_glants_job_recent", "job_id, created_at, id, review_status, duplicate_scope, normalized_phone"},
    {"ix_glants_status_recent", "review_status, created_at, id"},
    {"ix_glants_recent", "created_at, id"},
    {"ix_glants_job_city", "job_id, city, category_group"},
    {"ix_glants_job_groups", "job_id, duplicate_group_key, name"},
    {"ix_glants_map_points", "latitude, longitude, duplicate_scope", "latitude IS NOT NULL AND longitude IS NOT NULL"},
};
const Index kMysqlIndexes[] = {
    {"ix_glants_city_recent", "city_key, created_at, id, job_id, normalized_name, category_group"},
    {"ix_glants_name_in_city", "name_key, city_key, created_at, id, job_id, category_group"},
    {"ix_glants_place_recent", "place_key, created_at, id, job_id"},
    {"ix_glants_phone_recent", "phone_key, created_at, id, job_id"},
    {"ix_glants_domain_recent", "domain_key, created_at, id, job_id"},
    {"ix_glants_job_recent", "job_id, created_at, id, review_status, duplicate_scope, normalized_phone"},
    {"ix_glants_status_recent", "review_status, created_at, id"},
    {"ix_glants_recent", "created_at, id"},
    {"ix_glants_job_city", "job_id, city, category_group"},
    {"ix_glants_job_groups", "job_id, duplicate_group_key, name"},
    {"ix_glants_map_points", "latitude, longitude, duplicate_scope, job_id"},
};

// Indexes of earlier versions that the ones above replace. (The name look-up's
// first index did not cover the category: SQLite then preferred the city's
// index for its order and read every lead of the city. The status alone left
// a status's first page to sort all of its leads.)
const char* const kRetiredIndexes[] = {"ix_glants_name_city", "ix_glants_review_status"};

// MariaDB's binary collation without trailing-blank padding; MySQL 8 names it otherwise.
std::string no_pad_binary_collation(storage::UnitOfWork& uow) {
  auto rows = uow.query("SELECT COLLATION_NAME FROM information_schema.COLLATIONS WHERE COLLATION_NAME IN "
                        "('utf8mb4_nopad_bin', 'utf8mb4_0900_bin') ORDER BY COLLATION_NAME DESC");
  return rows.empty() ? "utf8mb4_bin" : storage::as_text(rows.front().at(0)).value_or("utf8mb4_bin");
}

// Another process that adds the same column or index first is no failure.
void run_tolerating_duplicates(storage::UnitOfWork& uow, const std::string& statement) {
  try {
    uow.execute(statement);
  } catch (const storage::DatabaseError& error) {
    std::string text = error.what();
    if (text.find("Duplicate column name") == std::string::npos && text.find("Duplicate key name") == std::string::npos) {
      throw;
    }
  }
}

void ensure_mysql(storage::UnitOfWork& uow) {
  uow.execute("CREATE TABLE IF NOT EXISTS glants_bank_locks (slot INTEGER NOT NULL PRIMARY KEY) ENGINE=InnoDB");
  uow.execute("INSERT IGNORE INTO glants_bank_locks (slot) WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 "
              "FROM n WHERE x < " + std::to_string(kLockSlots - 1) + ") SELECT x FROM n");
  std::vector<std::string> columns = storage::column_names(uow, "glants");
  std::string collation;
  for (const KeyColumn& key : kKeyColumns) {
    if (std::find(columns.begin(), columns.end(), key.name) != columns.end()) continue;
    if (collation.empty()) collation = no_pad_binary_collation(uow);
    std::string source = std::string(key.source) + " COLLATE utf8mb4_bin";
    std::string expression = key.fold_ascii ? ascii_lower(Dialect::mysql, key.source) : source;
    run_tolerating_duplicates(uow, "ALTER TABLE glants ADD COLUMN " + std::string(key.name) + " VARCHAR(" +
                                       std::to_string(key.length) + ") CHARACTER SET utf8mb4 COLLATE " + collation +
                                       " AS (" + expression + ") VIRTUAL");
  }
  std::set<std::string> indexes;
  for (const auto& row : uow.query("SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE "
                                   "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'glants'")) {
    indexes.insert(storage::as_text(row.at(0)).value_or(""));
  }
  for (const char* retired : kRetiredIndexes) {
    if (indexes.count(retired)) uow.execute(std::string("DROP INDEX ") + retired + " ON glants");
  }
  for (const Index& index : kMysqlIndexes) {
    if (indexes.count(index.name)) continue;
    run_tolerating_duplicates(uow, std::string("CREATE INDEX ") + index.name + " ON glants (" + index.columns + ")");
  }
  models::bank_versions::ensure(uow);
}

}  // namespace

std::vector<long long> lock_slots(const std::vector<std::string>& keys) {
  std::set<long long> slots;
  for (const std::string& key : keys) {
    // FNV-1a: the same slot in every process and every build.
    unsigned long long hash = 14695981039346656037ULL;
    for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ULL;
    slots.insert(static_cast<long long>(hash % kLockSlots));
  }
  return {slots.begin(), slots.end()};
}

std::string exact_column(Dialect dialect, const std::string& column) {
  const KeyColumn* key = dialect == Dialect::mysql ? exact_key(column) : nullptr;
  return key ? key->name : column;
}

std::string lookup_index(const std::string& column) {
  if (const KeyColumn* key = exact_key(column)) return key->index;
  throw std::invalid_argument("no look-up index for " + column);
}

std::string city_equals(Dialect dialect) {
  return dialect == Dialect::sqlite ? "city = ? COLLATE NOCASE" : "city_key = ?";
}

std::string ascii_lower(Dialect dialect, const std::string& expression) {
  if (dialect == Dialect::sqlite) return "lower(" + expression + ")";
  // MySQL's lower() folds every letter; REPLACE matches bytes, one capital at a time.
  std::string folded = expression + " COLLATE utf8mb4_bin";
  for (char capital = 'A'; capital <= 'Z'; ++capital) {
    folded = "REPLACE(" + folded + ", '" + capital + "', '" + static_cast<char>(capital - 'A' + 'a') + "')";
  }
  return folded;
}

void ensure(storage::UnitOfWork& uow) {
  if (uow.dialect() == Dialect::mysql) return ensure_mysql(uow);
  for (const char* retired : kRetiredIndexes) uow.execute(std::string("DROP INDEX IF EXISTS ") + retired);
  for (const Index& index : kSqliteIndexes) {
    uow.execute(std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON glants (" + index.columns + ")" +
                (index.rows ? std::string(" WHERE ") + index.rows : ""));
  }
}

}  // namespace glants::models::bank_keys
