// The taxonomy service on real databases: a SQLite file in a temporary folder
// and, when configured, the MariaDB test server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/database.h"
#include "app/models/models.h"
#include "app/services/taxonomy.h"
#include "app/util/clock.h"
#include "tests/support/sqlite_statements.h"
#include "tests/support/test_db.h"

namespace glants::services::taxonomy {
namespace {

using models::CategoryAlias;
using testing::DbKind;
using testing::SqliteStatements;
using testing::TestDatabase;

class TaxonomyTest : public ::testing::TestWithParam<DbKind> {
 protected:
  void SetUp() override {
    SqliteStatements::install();
    database_ = std::make_unique<TestDatabase>(GetParam());
    GLANTS_REQUIRE_DATABASE(*database_);
    database_->create_schema();
  }
  bool sqlite() const { return GetParam() == DbKind::sqlite; }

  // Start-up: the defaults are ensured with a unit of work of their own.
  void start_up() {
    storage::UnitOfWork uow(database_->engine());
    TaxonomyService(uow, cache_).ensure_defaults();
  }
  std::map<std::string, std::string> stored_aliases() {
    storage::UnitOfWork uow(database_->engine());
    std::map<std::string, std::string> aliases;
    for (const auto& row : uow.select<CategoryAlias>()) aliases[row->alias] = row->category_group;
    return aliases;
  }
  long long alias_id(const std::string& alias) {
    storage::UnitOfWork uow(database_->engine());
    auto rows = uow.select<CategoryAlias>("WHERE alias = ?", {alias});
    return rows.empty() ? 0 : rows.front()->id;
  }

  util::FakeClock clock_;
  // Built from clock_ and therefore declared after it. Cached lists age only when a test advances
  // that clock.
  ClassificationCache cache_{clock_};
  std::unique_ptr<TestDatabase> database_;
};

TEST_P(TaxonomyTest, StartUpSeedsTheDefaultsInOneCommitAndOnlyOnce) {
  SqliteStatements::clear();
  start_up();
  std::map<std::string, std::string> expected;
  for (const AliasPair& pair : fallback_classification_list()) expected[pair.alias] = pair.category_group;
  EXPECT_EQ(stored_aliases(), expected);
  EXPECT_EQ(expected.size(), 35u);
  if (sqlite()) {
    EXPECT_EQ(SqliteStatements::count("COMMIT"), 1);
  }

  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  const auto cached = service._classification_aliases();
  SqliteStatements::clear();
  start_up();
  EXPECT_EQ(stored_aliases(), expected);
  if (sqlite()) {
    EXPECT_EQ(SqliteStatements::count("INSERT"), 0);
    EXPECT_EQ(SqliteStatements::count("COMMIT"), 0);
  }
  EXPECT_EQ(service._classification_aliases(), cached);  // nothing inserted, so the cache stays
}

TEST_P(TaxonomyTest, StartUpRestoresDeletedDefaultsAndKeepsChangedOnes) {
  {
    storage::UnitOfWork uow(database_->engine());
    CategoryAlias bar;
    bar.alias = "bar";
    bar.category_group = "bebidas";
    uow.add(bar);
    uow.commit();
  }
  start_up();
  {
    storage::UnitOfWork uow(database_->engine());
    TaxonomyService(uow, cache_).delete_alias(alias_id("spa"));
  }
  EXPECT_EQ(stored_aliases().count("spa"), 0u);
  start_up();
  const auto aliases = stored_aliases();
  EXPECT_EQ(aliases.size(), 35u);
  EXPECT_EQ(aliases.at("spa"), "belleza");
  EXPECT_EQ(aliases.at("bar"), "bebidas");
}

// Several processes starting together on one fresh shared database: each
// reads an empty table, and all but the first commit meet duplicate aliases.
TEST_P(TaxonomyTest, StartUpsRacingOnAnEmptyTableAllSucceedWithOneSetOfDefaults) {
  constexpr int kStartUps = 4;
  for (int round = 0; round < 4; ++round) {
    {
      storage::UnitOfWork uow(database_->engine());
      uow.execute("DELETE FROM category_aliases");
      uow.commit();
    }
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> start_ups;
    for (int t = 0; t < kStartUps; ++t) {
      start_ups.emplace_back([&] {
        ClassificationCache cache(clock_);
        storage::UnitOfWork uow(database_->engine());
        ++ready;
        while (ready.load() < kStartUps) std::this_thread::yield();
        try {
          TaxonomyService(uow, cache).ensure_defaults();
        } catch (const std::exception& error) {
          ADD_FAILURE() << error.what();
          ++failed;
        }
      });
    }
    for (auto& start_up : start_ups) start_up.join();
    EXPECT_EQ(failed.load(), 0) << "round " << round;
    EXPECT_EQ(stored_aliases().size(), 35u) << "round " << round;
  }
}

TEST_P(TaxonomyTest, ClassifiesWithTheDatabaseOrder) {
  start_up();
  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  // "belleza" sorts before "gastronomia", whose "bar" also occurs in "barberia".
  EXPECT_EQ(service.classify({"Barbería"}), "belleza");
  EXPECT_EQ(service.classify({"clinica dental"}), "odontologia");
  EXPECT_EQ(service.classify({"veterinaria", "Veterinarias y pet shops", "Dr. Pérez"}), "veterinaria");
  EXPECT_EQ(service.classify({std::nullopt, "", "Pizzería Napoli"}), "gastronomia");
  EXPECT_EQ(service.classify({}), std::nullopt);
  EXPECT_EQ(service.classify({std::nullopt, "   "}), std::nullopt);
}

TEST_P(TaxonomyTest, UnreadableDatabaseWithNothingCachedUsesTheDefaultTableOrder) {
  TestDatabase empty(GetParam());  // no tables: every read fails
  storage::UnitOfWork uow(empty.engine());
  TaxonomyService service(uow, cache_);
  EXPECT_EQ(service.classify({"Barbería"}), "gastronomia");
  EXPECT_EQ(*service._classification_aliases(), fallback_classification_list());
}

TEST_P(TaxonomyTest, UnreadableDatabaseKeepsTheStaleListAndRetriesNextTime) {
  start_up();
  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  service.add_alias("parrilla", "gastronomia");
  EXPECT_EQ(service.classify({"parrilla los amigos"}), "gastronomia");
  uow.execute("ALTER TABLE category_aliases RENAME TO category_aliases_away");
  clock_.advance(3600);
  EXPECT_EQ(service.classify({"parrilla los amigos"}), "gastronomia");  // stale, not the defaults
  uow.execute("ALTER TABLE category_aliases_away RENAME TO category_aliases");
  uow.execute("DELETE FROM category_aliases WHERE alias = 'parrilla'");
  EXPECT_EQ(service.classify({"parrilla los amigos"}), "parrilla los amigos");
}

TEST_P(TaxonomyTest, AddedAliasIsNormalizedAndClassifiesAtOnce) {
  start_up();
  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  EXPECT_EQ(service.classify({"parrilla los amigos"}), "parrilla los amigos");
  const auto row = service.add_alias("  Parrilla ", "Gastronomía");
  EXPECT_GT(row->id, 0);
  EXPECT_EQ(row->alias, "parrilla");
  EXPECT_EQ(row->category_group, "gastronomia");
  EXPECT_TRUE(row->created_at.has_value());
  EXPECT_TRUE(row->updated_at.has_value());
  EXPECT_EQ(service.classify({"parrilla los amigos"}), "gastronomia");
}

TEST_P(TaxonomyTest, DuplicateAliasIsRefusedAndChangesNothing) {
  start_up();
  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  const auto cached = service._classification_aliases();
  try {
    service.add_alias("Dentista", "salud");
    FAIL() << "a second \"dentista\" was stored";
  } catch (const storage::DatabaseError& error) {
    EXPECT_EQ(error.kind(), storage::ErrorKind::integrity) << error.what();
  }
  EXPECT_EQ(stored_aliases().at("dentista"), "odontologia");
  EXPECT_EQ(service._classification_aliases(), cached);
  // The refused insert is not carried into the next commit of the unit of work.
  service.add_alias("Heladería", "gastronomia");
  EXPECT_EQ(stored_aliases().size(), 36u);
}

TEST_P(TaxonomyTest, PunctuationAliasIsStoredEmptyAndNeverClassifies) {
  start_up();
  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  service.add_alias("¡¡!!", "varios");
  EXPECT_EQ(stored_aliases().at(""), "varios");
  EXPECT_EQ(service.classify({"Heladería"}), "heladeria");
}

TEST_P(TaxonomyTest, DeletedAliasStopsClassifyingAtOnce) {
  start_up();
  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  EXPECT_EQ(service.classify({"spa urbano"}), "belleza");
  service.delete_alias(alias_id("spa"));
  EXPECT_EQ(service.classify({"spa urbano"}), "spa urbano");

  const auto cached = service._classification_aliases();
  SqliteStatements::clear();
  service.delete_alias(999999);
  EXPECT_EQ(service._classification_aliases(), cached);
  if (sqlite()) {
    EXPECT_EQ(SqliteStatements::count("COMMIT"), 0);
  }
  EXPECT_EQ(stored_aliases().size(), 34u);
}

TEST_P(TaxonomyTest, ListsAliasesAndGroupsInOrder) {
  start_up();
  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  service.add_alias("Parrilla", "Gastronomía");
  service.add_alias("kiosco", "!!");  // a group that normalizes to empty
  const auto rows = service.list_aliases();
  ASSERT_EQ(rows.size(), 37u);
  EXPECT_EQ(rows.front()->alias, "kiosco");
  EXPECT_EQ(rows.front()->category_group, "");
  EXPECT_EQ(rows[1]->alias, "concesionaria");
  EXPECT_EQ(rows.back()->alias, "sanatorio");
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LT(std::tie(rows[i - 1]->category_group, rows[i - 1]->alias),
              std::tie(rows[i]->category_group, rows[i]->alias));
  }
  EXPECT_EQ(service.distinct_groups(), (std::vector<std::string>{"automotor", "belleza", "fitness", "gastronomia",
                                                                 "inmobiliario", "odontologia", "salud"}));
}

TEST_P(TaxonomyTest, ClassifyReadsTheDatabaseOncePerLifetime) {
  if (!sqlite()) GTEST_SKIP() << "statements are counted through SQLite";
  start_up();
  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  SqliteStatements::clear();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(service.classify({"Peluquería Norte"}), "belleza");
    clock_.advance(0.5);  // 500 s in all, inside the 10-minute lifetime
  }
  EXPECT_EQ(SqliteStatements::count("FROM category_aliases"), 1);
  clock_.advance(100);
  service.classify({"Peluquería Norte"});
  EXPECT_EQ(SqliteStatements::count("FROM category_aliases"), 2);
}

TEST_P(TaxonomyTest, ConcurrentClassifyNeverSeesATornList) {
  start_up();
  const ClassificationList defaults = [&] {
    storage::UnitOfWork uow(database_->engine());
    TaxonomyService service(uow, cache_);
    return *service._classification_aliases();
  }();
  ClassificationList with_extra = defaults;
  with_extra.push_back({"zzextra", "zzgrupo"});  // sorts last in the database order

  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<int> classified{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      storage::UnitOfWork uow(database_->engine());
      TaxonomyService service(uow, cache_);
      while (writing.load()) {
        const auto list = service._classification_aliases();
        if (*list != defaults && *list != with_extra && *list != fallback_classification_list()) ++torn;
        const auto group = service.classify({"zzextra bar"});
        if (group != "zzgrupo" && group != "gastronomia") ++torn;
        ++classified;
      }
    });
  }
  {
    storage::UnitOfWork uow(database_->engine());
    TaxonomyService service(uow, cache_);
    // At least 40 rounds, and on until the readers have run among them (on a
    // loaded machine the threads may start late).
    for (int round = 0; round < 40 || classified.load() < 64; ++round) {
      const auto row = service.add_alias("zzextra", "zzgrupo");
      service.delete_alias(row->id);
    }
  }
  writing = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(classified.load(), 0);
  storage::UnitOfWork uow(database_->engine());
  TaxonomyService service(uow, cache_);
  EXPECT_EQ(*service._classification_aliases(), defaults);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TaxonomyTest, ::testing::Values(DbKind::sqlite, DbKind::mysql),
                         [](const auto& info) { return testing::db_kind_name(info.param); });

}  // namespace
}  // namespace glants::services::taxonomy
