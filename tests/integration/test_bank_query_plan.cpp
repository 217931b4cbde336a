// No statement on a path that grows with the lead bank scans the lead table:
// every statement that storing results (and the home counts), the job's map,
// and the lead list's pages and map run is checked with SQLite's EXPLAIN QUERY
// PLAN, and on MariaDB with EXPLAIN (no full scan of a table or the lead
// table's index, no sort of its rows).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>

#include "app/services/jobs/service.h"
#include "tests/support/job_fixtures.h"
#include "tests/support/sqlite_statements.h"
#include "tests/support/test_db.h"
#include "app/services/jobs/job_context.h"
#include "app/services/jobs/lead_store.h"

namespace glants::services::jobs {
namespace {

using testing::SqliteStatements;

// Leads of five earlier jobs, one created every minute, one in two with a point
// (spread over a degree around Rosario); the first job's id is returned.
long long seed_bank(storage::UnitOfWork& uow) {
  std::vector<long long> jobs;
  for (int j = 0; j < 5; ++j) jobs.push_back(testing::store_job(uow, "Banco " + std::to_string(j))->id);
  uow.begin();
  for (int i = 0; i < 3000; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2025-01-%02d %02d:%02d:00", 1 + i / 1440, i / 60 % 24, i % 60);
    uow.execute(
        "INSERT INTO glants (job_id, review_status, source_keyword, name, normalized_name, city, normalized_phone, "
        "website_domain, google_place_id, matched_keywords_json, score, latitude, longitude, created_at, updated_at) "
        "VALUES (?, ?, 'bar', ?, ?, ?, ?, ?, ?, '[\"bar\"]', 10, ?, ?, ?, ?)",
        {jobs[i % 5], std::string(i % 4 ? "pending" : "approved"), "Negocio " + std::to_string(i),
         "negocio " + std::to_string(i), i % 3 ? std::string("Rosario") : std::string("Cordoba"),
         std::to_string(3410000000LL + i), "negocio" + std::to_string(i) + ".com.ar", "place" + std::to_string(i),
         i % 2 ? storage::Value(-32.9 - (i % 100) * 0.01) : storage::Value(),
         i % 2 ? storage::Value(-60.6 - (i / 100) * 0.01) : storage::Value(), std::string(created),
         std::string(created)});
  }
  uow.commit();
  return jobs.front();
}

// One result down every path: place, phone, domain, name match (among the
// newest and by the exact name, read again and kept), new lead, merge; then
// the home counts.
void store_every_kind_of_result(SearchJobService& service, models::SearchJob& job) {
  std::vector<LeadCandidate> results;
  auto by_place = testing::candidate("Algo");
  by_place.google_place_id = "place7";
  results.push_back(by_place);
  auto by_phone = testing::candidate("Otro");
  by_phone.normalized_phone = "3410000008";
  results.push_back(by_phone);
  auto by_domain = testing::candidate("Dominio");
  by_domain.website_domain = "negocio10.com.ar";
  results.push_back(by_domain);
  results.push_back(testing::candidate("Negocio 11"));
  results.push_back(testing::candidate("Negocio 2998"));
  results.push_back(testing::candidate("Completamente Nuevo"));
  results.push_back(testing::candidate("Completamente Nuevo"));

  JobKeyMap keys;
  for (const auto& result : results) {
    // As the sweep: the result's lead and the job's counters in one commit.
    auto staged = services::jobs::LeadStore(service.context())._stage_candidate(job, result, "bar", keys);
    job.total_raw += 1;
    services::jobs::JobPart(service.context())._commit_with_retry();
    services::jobs::LeadStore(service.context())._settle_stored_lead(staged, keys);
  }
  service.home_counts();
}

// The lead list of one job as its pages read it: the first page, the next,
// the count; then the next page of all leads; then both by review status.
void read_lead_list_pages(SearchJobService& service, long long bank_job_id) {
  LeadFilters of_job;
  of_job.job_id = bank_job_id;
  LeadPage first = service.list_lead_page(of_job, std::nullopt, 50);
  ASSERT_TRUE(first.next_after.has_value());
  service.list_lead_page(of_job, first.next_after, 50);
  EXPECT_GT(service.count_leads(of_job), 0);
  service.list_lead_page({}, first.next_after, 50);
  for (LeadFilters approved : {LeadFilters{}, of_job}) {
    approved.review_status = "approved";
    LeadPage page = service.list_lead_page(approved, std::nullopt, 50);
    ASSERT_TRUE(page.next_after.has_value());
    service.list_lead_page(approved, page.next_after, 50);
    EXPECT_GT(service.count_leads(approved), 0);
  }
}

// The leads index's figures: from the lead tally, or one job's from its leads.
void read_lead_index_figures(SearchJobService& service, long long bank_job_id) {
  LeadFilters in_rosario;
  in_rosario.city = "rosario";
  EXPECT_GT(service.lead_metrics({}).total, 0);
  EXPECT_GT(service.lead_metrics(in_rosario).total, 0);
  EXPECT_FALSE(service.top_cities(10).empty());
  service.top_categories(10);
  EXPECT_FALSE(service.distinct_cities(std::nullopt).empty());
  service.distinct_categories(std::nullopt);
  EXPECT_FALSE(service.distinct_cities(bank_job_id).empty());
  service.distinct_categories(bank_job_id);
}

// Every path that grows with the bank, each run while the statements are recorded.
const std::vector<std::pair<const char*, std::function<void(SearchJobService&, models::SearchJob&, long long)>>>
    kGrowingPaths = {
        {"results stored", [](SearchJobService& s, models::SearchJob& job, long long) { store_every_kind_of_result(s, job); }},
        {"job map", [](SearchJobService& s, models::SearchJob&, long long bank) {
           EXPECT_FALSE(s.job_map_points(bank, 250).empty());
         }},
        {"lead maps", [](SearchJobService& s, models::SearchJob&, long long bank) {
           // The bank's map and a job's, each as a grid of counts (more points than drawn one by one).
           LeadFilters of_job;
           of_job.job_id = bank;
           for (const LeadFilters& filters : {LeadFilters{}, of_job}) EXPECT_FALSE(s.lead_map_data(filters, std::nullopt, 100, 24).cells.empty());
         }},
        {"lead list", [](SearchJobService& s, models::SearchJob&, long long bank) { read_lead_list_pages(s, bank); }},
        {"lead index", [](SearchJobService& s, models::SearchJob&, long long bank) { read_lead_index_figures(s, bank); }},
};

// A statement as EXPLAIN takes it: a trigger's row values ("NEW.job_id") as a
// literal, no variables to read into.
std::string explainable(const std::string& sql) {
  static const std::regex row_value(R"(\b(NEW|OLD)\.\w+)"), into(R"( INTO @?\w+(, @?\w+)*)");
  std::string plain = std::regex_replace(sql, row_value, "'1'");
  return plain.rfind("SELECT", 0) == 0 ? std::regex_replace(plain, into, "") : plain;
}

// The statements inside a compound statement or a trigger's body: split at its
// semicolons outside quotes, the block's own words (BEGIN, IF ... THEN, ELSE,
// END) taken off. The general log records a compound statement whole, and
// nothing of the triggers its writes fire.
std::vector<std::string> inner_statements(const std::string& block) {
  static const std::regex block_words(R"(^\s*(BEGIN NOT ATOMIC|BEGIN|END IF|END|ELSE|IF\b.*?\bTHEN)(\s+|$))");
  std::vector<std::string> statements;
  std::string piece;
  char quote = 0;
  auto keep = [&] {
    std::string statement = piece;
    for (std::string shorter; (shorter = std::regex_replace(statement, block_words, "")) != statement;) statement = shorter;
    statement.erase(0, statement.find_first_not_of(" \t\n"));
    if (!statement.empty()) statements.push_back(statement);
    piece.clear();
  };
  for (size_t i = 0; i < block.size(); ++i) {
    char c = block[i];
    if (quote) {
      if (c == '\\' && i + 1 < block.size()) piece += block[i++];
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == ';') {
      keep();
      continue;
    }
    piece += c;
  }
  keep();
  return statements;
}

// Whether EXPLAIN is asked about the statement: what reads or changes rows,
// and an insert of rows read from the leads (a trigger's recount).
bool explained(const std::string& sql) {
  if (sql.rfind("SELECT", 0) == 0) return sql.find(" FROM ") != std::string::npos;
  if (sql.rfind("INSERT", 0) == 0) return sql.find(" FROM glants ") != std::string::npos;
  return sql.rfind("UPDATE", 0) == 0 || sql.rfind("DELETE", 0) == 0;
}

// The statements of the triggers on the lead table, from their definitions
// (`definitions` reads one body or whole CREATE TRIGGER statement a row).
std::vector<std::string> trigger_statements(storage::UnitOfWork& uow, const std::string& definitions) {
  std::vector<std::string> statements;
  for (const auto& row : uow.query(definitions)) {
    std::string body = storage::as_text(row.at(0)).value_or("");
    if (body.rfind("CREATE", 0) == 0) body = body.substr(body.find(" BEGIN ") + 1);
    for (const std::string& statement : inner_statements(body)) statements.push_back(statement);
  }
  return statements;
}

TEST(BankQueryPlan, PerResultStatementsUseIndexes) {
  SqliteStatements::install();
  testing::TestDatabase database(testing::DbKind::sqlite);
  database.create_schema();
  storage::UnitOfWork uow(database.engine());
  util::FakeClock clock;
  SearchJobService service(uow, clock);
  long long bank_job_id = seed_bank(uow);
  auto job = testing::store_job(uow, "Actual");
  // SQLite tells a trigger's statements by the trigger's name only.
  const std::vector<std::string> triggers =
      trigger_statements(uow, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'glants'");

  for (const auto& [path, run] : kGrowingPaths) {
    SqliteStatements::clear();
    run(service, *job, bank_job_id);
    std::vector<std::string> statements = SqliteStatements::recorded();
    if (path == kGrowingPaths.front().first) statements.insert(statements.end(), triggers.begin(), triggers.end());
    int checked = 0;
    for (const std::string& sql : statements) {
      if (!explained(sql)) continue;
      ++checked;
      for (const auto& row : uow.query("EXPLAIN QUERY PLAN " + explainable(sql))) {
        std::string detail = storage::as_text(row.back()).value_or("");
        // The lead table is what grows with the bank (the home counts also count jobs and searches whole).
        bool scans_the_bank = detail == "SCAN glants" || detail.rfind("SCAN glants ", 0) == 0;
        EXPECT_FALSE(scans_the_bank) << path << ": " << sql << "\n  plan: " << detail;
      }
    }
    EXPECT_GE(checked, path == kGrowingPaths.front().first ? 8 : 1) << path;
  }
}

// MariaDB's general log, on for the test's one connection, tells the
// statements with their values as the server received them; the statements of
// the triggers on the lead table come from their definitions.
TEST(BankQueryPlan, PerResultStatementsUseIndexesOnMariadb) {
  testing::TestDatabase database(testing::DbKind::mysql);
  GLANTS_REQUIRE_DATABASE(database);
  database.create_schema();
  storage::PoolOptions one_connection;
  one_connection.pool_size = 1;
  one_connection.max_overflow = 0;
  auto engine = storage::Engine::create(database.url(), one_connection);
  storage::UnitOfWork uow(engine);
  util::FakeClock clock;
  SearchJobService service(uow, clock);
  long long bank_job_id = seed_bank(uow);
  uow.execute("ANALYZE TABLE glants");
  auto job = testing::store_job(uow, "Actual");
  long long connection = storage::as_integer(*uow.scalar("SELECT CONNECTION_ID()")).value_or(0);
  const std::vector<std::string> triggers = trigger_statements(
      uow, "SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND "
           "EVENT_OBJECT_TABLE = 'glants'");
  uow.execute("SET GLOBAL log_output = 'TABLE'");

  for (const auto& [path, run] : kGrowingPaths) {
    uow.execute("TRUNCATE TABLE mysql.general_log");
    uow.execute("SET GLOBAL general_log = 1");
    run(service, *job, bank_job_id);
    uow.execute("SET GLOBAL general_log = 0");
    auto logged = uow.query("SELECT argument FROM mysql.general_log WHERE thread_id = ? AND command_type = 'Query'",
                            {connection});
    // Storing results runs the triggers' statements; the bank's look-ups and the writes go in compound statements.
    std::vector<std::string> statements =
        path == kGrowingPaths.front().first ? triggers : std::vector<std::string>{};
    int compound_reads_of_the_bank = 0;
    for (const auto& entry : logged) {
      std::string sql = storage::as_text(entry.at(0)).value_or("");
      if (sql.rfind("BEGIN NOT ATOMIC", 0) != 0) {
        statements.push_back(sql);
        continue;
      }
      for (const std::string& inner : inner_statements(sql)) {
        if (inner.rfind("SELECT", 0) == 0 && inner.find(" FROM glants ") != std::string::npos) ++compound_reads_of_the_bank;
        statements.push_back(inner);
      }
    }
    int checked = 0;
    for (const std::string& sql : statements) {
      if (!explained(sql) || sql.find("mysql.general_log") != std::string::npos) continue;
      ++checked;
      for (const auto& row : uow.query("EXPLAIN " + explainable(sql))) {
        // id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
        std::string table = storage::as_text(row.at(2)).value_or("");
        std::string type = storage::as_text(row.at(3)).value_or("");
        std::string extra = storage::as_text(row.at(9)).value_or("");
        if (table != "glants") continue;  // the lead table is what grows with the bank
        EXPECT_TRUE(type != "ALL" && type != "index") << path << ": " << sql << "\n  " << type << " " << extra;
        EXPECT_EQ(extra.find("filesort"), std::string::npos) << path << ": " << sql << "\n  " << extra;
      }
    }
    EXPECT_GE(checked, path == kGrowingPaths.front().first ? 8 : 1) << path;
    if (path == kGrowingPaths.front().first) {
      EXPECT_GT(compound_reads_of_the_bank, 0) << "no look-up was checked";
    }
  }
}

}  // namespace
}  // namespace glants::services::jobs
