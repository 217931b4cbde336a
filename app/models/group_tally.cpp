#include "app/models/group_tally.h"

#include "app/storage/inspection.h"

namespace glants::models::group_tally {
namespace {

using storage::Dialect;

const char* const kInsert = "glants_groups_insert";
const char* const kUpdate = "glants_groups_update";
const char* const kDelete = "glants_groups_delete";

// The leads of the group of the row `row` ("NEW." or "OLD."), byte for byte;
// the index of the job's groups answers it alone. MySQL is told so: its planner
// would weigh every index on job_id or the key at each insert, costing more than the count.
std::string members(const std::string& row, Dialect dialect) {
  std::string same = "job_id = " + row + "job_id AND duplicate_group_key = " + row + "duplicate_group_key";
  if (dialect == Dialect::sqlite) return " FROM glants WHERE " + same;
  return " FROM glants FORCE INDEX (ix_glants_job_groups) WHERE " + same + " AND BINARY duplicate_group_key = " + row +
         "duplicate_group_key";
}

std::string this_group(const std::string& row) {
  return std::string(" WHERE job_id = ") + row + "job_id AND group_key = " + row + "duplicate_group_key";
}

// SQLite: the group of `row` counted again (a key of NULL matches nothing, so no group is touched).
std::string sqlite_recount(const std::string& row) {
  return std::string("DELETE FROM ") + kTable + this_group(row) + "; INSERT INTO " + kTable +
         " (job_id, group_key, leads, sample_name) SELECT " + row + "job_id, " + row +
         "duplicate_group_key, n, top FROM (SELECT COUNT(*) AS n, MAX(name) AS top" + members(row, Dialect::sqlite) +
         ") WHERE n > 1 ON CONFLICT DO UPDATE SET leads = excluded.leads, sample_name = excluded.sample_name;";
}

// MySQL: the same with the trigger's variables n and top. The members are read
// with shared locks, so a concurrent write of the same group waits and counts
// after this one. An insert only ever makes a group larger.
std::string mysql_recount(const std::string& row, bool may_shrink) {
  std::string count = "SELECT COUNT(*), MAX(name) INTO n, top" + members(row, Dialect::mysql) + " LOCK IN SHARE MODE; ";
  std::string keep = std::string("INSERT INTO ") + kTable + " (job_id, group_key, leads, sample_name) VALUES (" + row +
                     "job_id, " + row + "duplicate_group_key, n, top) ON DUPLICATE KEY UPDATE leads = n, sample_name = top; ";
  std::string drop = may_shrink ? std::string("ELSE DELETE FROM ") + kTable + this_group(row) + "; " : "";
  return "IF " + row + "duplicate_group_key IS NOT NULL THEN " + count + "IF n > 1 THEN " + keep + drop +
         "END IF; END IF; ";
}

}  // namespace

std::vector<std::string> trigger_names() { return {kInsert, kUpdate, kDelete}; }

std::vector<std::string> table_statements(storage::UnitOfWork& uow) {
  if (uow.dialect() == Dialect::sqlite) {
    return {std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
                " (job_id INTEGER NOT NULL, group_key TEXT NOT NULL, leads INTEGER NOT NULL, sample_name TEXT NOT NULL, "
                "PRIMARY KEY (job_id, group_key)) WITHOUT ROWID",
            std::string("CREATE INDEX IF NOT EXISTS ix_glants_group_tally_order ON ") + kTable +
                " (job_id, leads DESC, sample_name, group_key)"};
  }
  // The key as its bytes; the name with the leads' own type, so it sorts as MAX(name) does.
  return {std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
          " (job_id BIGINT NOT NULL, group_key VARBINARY(1020) NOT NULL, leads BIGINT NOT NULL, sample_name " +
          storage::mysql_text_column_type(uow, "glants", "name") +
          " NOT NULL, PRIMARY KEY (job_id, group_key), KEY ix_glants_group_tally_order (job_id, leads DESC, "
          "sample_name)) ENGINE=InnoDB"};
}

std::vector<std::string> trigger_statements(storage::UnitOfWork& uow) {
  const std::string changed = "NEW.job_id IS NOT OLD.job_id OR NEW.duplicate_group_key IS NOT OLD.duplicate_group_key "
                              "OR NEW.name IS NOT OLD.name";
  if (uow.dialect() == Dialect::sqlite) {
    return {std::string("CREATE TRIGGER IF NOT EXISTS ") + kInsert +
                " AFTER INSERT ON glants WHEN NEW.duplicate_group_key IS NOT NULL BEGIN " + sqlite_recount("NEW.") + " END",
            std::string("CREATE TRIGGER IF NOT EXISTS ") + kUpdate +
                " AFTER UPDATE OF job_id, duplicate_group_key, name ON glants WHEN " + changed + " BEGIN " +
                sqlite_recount("OLD.") + " " + sqlite_recount("NEW.") + " END",
            std::string("CREATE TRIGGER IF NOT EXISTS ") + kDelete +
                " AFTER DELETE ON glants WHEN OLD.duplicate_group_key IS NOT NULL BEGIN " + sqlite_recount("OLD.") + " END"};
  }
  const std::string head = " FOR EACH ROW BEGIN DECLARE n BIGINT; DECLARE top " +
                           storage::mysql_text_column_type(uow, "glants", "name") + "; ";
  // Byte for byte: a change of case alone moves a lead to another group or renames it.
  const std::string moved = "NOT (NEW.job_id <=> OLD.job_id AND BINARY NEW.duplicate_group_key <=> BINARY "
                            "OLD.duplicate_group_key AND BINARY NEW.name <=> BINARY OLD.name)";
  return {std::string("CREATE TRIGGER ") + kInsert + " AFTER INSERT ON glants" + head + mysql_recount("NEW.", false) +
              "END",
          std::string("CREATE TRIGGER ") + kUpdate + " AFTER UPDATE ON glants" + head + "IF " + moved + " THEN " +
              mysql_recount("OLD.", true) + mysql_recount("NEW.", true) + "END IF; END",
          std::string("CREATE TRIGGER ") + kDelete + " AFTER DELETE ON glants" + head + mysql_recount("OLD.", true) +
              "END"};
}

std::string rebuild_statement(Dialect dialect) {
  bool mysql = dialect == Dialect::mysql;
  return std::string("INSERT INTO ") + kTable +
         " (job_id, group_key, leads, sample_name) SELECT job_id, MIN(duplicate_group_key), COUNT(*), MAX(name) "
         "FROM glants WHERE duplicate_group_key IS NOT NULL GROUP BY job_id, " +
         (mysql ? "BINARY duplicate_group_key HAVING COUNT(*) > 1 LOCK IN SHARE MODE"
                : "duplicate_group_key HAVING COUNT(*) > 1");
}

std::string key_text(Dialect dialect) {
  return dialect == Dialect::mysql ? "CONVERT(group_key USING utf8mb4)" : "group_key";
}

}  // namespace glants::models::group_tally
