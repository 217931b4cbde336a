#include "app/services/taxonomy.h"

#include <exception>
#include <set>
#include <utility>

#include "app/services/normalization.h"
#include "app/storage/retry.h"
#include "app/storage/transaction.h"
#include "app/util/text.h"

namespace glants::services::taxonomy {

namespace {

constexpr std::string_view kOdontologia[] = {"odontologo", "odontologia", "dentista", "clinica dental",
                                             "centro odontologico", "ortodoncia"};
constexpr std::string_view kGastronomia[] = {"restaurante", "bar", "cafeteria", "pizzeria", "comida"};
constexpr std::string_view kSalud[] = {"medico", "clinica", "sanatorio", "kinesiologia", "laboratorio"};
constexpr std::string_view kFitness[] = {"gimnasio", "fitness", "entrenamiento", "pilates", "crossfit"};
constexpr std::string_view kBelleza[] = {"peluqueria", "barberia", "estetica", "spa", "cosmetologia"};
constexpr std::string_view kAutomotor[] = {"taller", "mecanico", "gomeria", "concesionaria", "repuestos"};
constexpr std::string_view kInmobiliario[] = {"inmobiliaria", "bienes raices", "real estate", "propiedades"};

}  // namespace

const std::array<DefaultAliasGroup, 7> DEFAULT_CATEGORY_ALIASES = {{
    {"odontologia", kOdontologia},
    {"gastronomia", kGastronomia},
    {"salud", kSalud},
    {"fitness", kFitness},
    {"belleza", kBelleza},
    {"automotor", kAutomotor},
    {"inmobiliario", kInmobiliario},
}};

ClassificationList fallback_classification_list() {
  ClassificationList list;
  for (const DefaultAliasGroup& group : DEFAULT_CATEGORY_ALIASES) {
    for (std::string_view alias : group.aliases) {
      list.push_back({services::normalization::normalize_text(alias), std::string(group.category_group)});
    }
  }
  return list;
}

std::optional<std::string> classify_with(const ClassificationList& list,
                                         std::span<const std::optional<std::string_view>> values) {
  std::vector<std::string> kept;
  for (const auto& value : values) {
    std::string normalized = services::normalization::normalize_text(value);
    if (!normalized.empty()) kept.push_back(std::move(normalized));
  }
  // Earlier values win over later ones, and within one value the earlier pair
  // of the list; matching is by plain substring ("bar" matches "barrio").
  for (const std::string& value : kept) {
    for (const AliasPair& pair : list) {
      if (!pair.alias.empty() && value.find(pair.alias) != std::string::npos) return pair.category_group;
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept.front();
}

ClassificationCache::ClassificationCache(util::Clock& clock)
    : clock_(clock), state_(std::make_shared<const Snapshot>()) {}

ClassificationCache& ClassificationCache::process_cache() {
  static ClassificationCache cache(util::system_clock());
  return cache;
}

std::shared_ptr<const ClassificationCache::Snapshot> ClassificationCache::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<const ClassificationList> ClassificationCache::get(const Loader& load) {
  const std::shared_ptr<const Snapshot> current = snapshot();
  if (current->list && current->loaded_at && clock_.now() - *current->loaded_at < kLifetime) return current->list;
  // Read without holding the lock: two callers that find the cache expired
  // together may both query, and the later list wins.
  std::shared_ptr<const ClassificationList> fresh;
  try {
    fresh = std::make_shared<const ClassificationList>(load());
  } catch (const std::exception&) {
    // A stale list beats the defaults: it holds the operator's own aliases.
    // Its load time stays, so the next call asks the database again.
    const std::shared_ptr<const Snapshot> latest = snapshot();
    if (latest->list) return latest->list;
    fresh = std::make_shared<const ClassificationList>(fallback_classification_list());
  }
  publish(fresh, current->generation);
  return fresh;
}

void ClassificationCache::invalidate() {
  std::lock_guard lock(mutex_);
  state_ = std::make_shared<const Snapshot>(Snapshot{nullptr, std::nullopt, state_->generation + 1});
}

void ClassificationCache::publish(std::shared_ptr<const ClassificationList> list, unsigned long generation) {
  auto next = std::make_shared<const Snapshot>(Snapshot{std::move(list), clock_.now(), generation});
  std::lock_guard lock(mutex_);
  // A load that began before the latest invalidation would bring back what
  // that invalidation removed (an alias just deleted, or one missing that was
  // just added), so it is not cached.
  if (state_->generation == generation) state_ = std::move(next);
}

TaxonomyService::TaxonomyService(storage::UnitOfWork& db, ClassificationCache& cache) : db_(db), cache_(cache) {}

namespace {

// Adds the default aliases the table lacks to the unit of work; true when it added any.
bool add_missing_defaults(storage::UnitOfWork& db) {
  // Compared exactly as stored: a stored alias is never rewritten.
  std::set<std::string> existing;
  for (const storage::ResultRow& row : db.query("SELECT alias FROM category_aliases")) {
    if (auto alias = storage::as_text(row[0])) existing.insert(*alias);
  }
  bool added = false;
  for (const DefaultAliasGroup& group : DEFAULT_CATEGORY_ALIASES) {
    for (std::string_view alias : group.aliases) {
      std::string normalized = services::normalization::normalize_text(alias);
      if (!existing.insert(normalized).second) continue;
      models::CategoryAlias row;
      row.alias = std::move(normalized);
      row.category_group = std::string(group.category_group);
      db.add(std::move(row));
      added = true;
    }
  }
  return added;
}

}  // namespace

void TaxonomyService::ensure_defaults() {
  // Two processes starting together on one fresh shared database both find the
  // table empty; the one that commits second meets the other's rows as
  // duplicate aliases (MariaDB may also pick one of them as a deadlock
  // victim). It then reads the table again and adds only what is still
  // missing, instead of failing its start-up.
  const storage::RetryPolicy raced = {
      {storage::ErrorKind::integrity, storage::ErrorKind::lock_busy, storage::ErrorKind::deadlock}, 5, 0};
  bool added = storage::with_retry(
      raced, util::system_clock(),
      [this] {
        if (!add_missing_defaults(db_)) return false;
        db_.commit();
        return true;
      },
      [this](const storage::DatabaseError&) { db_.rollback(); });
  if (added) _invalidate_cache();
}

std::vector<std::shared_ptr<models::CategoryAlias>> TaxonomyService::list_aliases() {
  return db_.select<models::CategoryAlias>("ORDER BY category_group ASC, alias ASC");
}

std::vector<std::string> TaxonomyService::distinct_groups() {
  std::vector<std::string> groups;
  for (const storage::ResultRow& row :
       db_.query("SELECT DISTINCT category_group FROM category_aliases ORDER BY category_group ASC")) {
    auto group = storage::as_text(row[0]);
    if (group && !group->empty()) groups.push_back(std::move(*group));
  }
  return groups;
}

namespace {

// The problems of one normalized value of the form; `empty_counts` when an empty one is refused.
void value_problems(std::vector<AliasProblem>& out, const char* field, const char* label, const std::string& value,
                    bool empty_counts) {
  const int length = models::CategoryAlias::table().varchar_length(field);
  if (empty_counts && value.empty()) {
    out.push_back({field, std::string(label) + " queda vacío al guardarlo: escribí letras o números"});
  } else if (util::text::code_points(value).size() > static_cast<size_t>(length)) {
    out.push_back({field, std::string(label) + " admite hasta " + std::to_string(length) + " caracteres"});
  }
}

}  // namespace

std::vector<AliasProblem> TaxonomyService::alias_problems(std::string_view alias, std::string_view category_group) {
  std::vector<AliasProblem> problems;
  value_problems(problems, "alias", "Alias", services::normalization::normalize_text(alias), true);
  value_problems(problems, "category_group", "Grupo", services::normalization::normalize_text(category_group), true);
  return problems;
}

std::shared_ptr<models::CategoryAlias> TaxonomyService::add_alias(std::string_view alias,
                                                                  std::string_view category_group) {
  models::CategoryAlias row;
  row.alias = services::normalization::normalize_text(alias);
  row.category_group = services::normalization::normalize_text(category_group);
  // Only the lengths refuse here: callers other than the form may store an empty value.
  std::vector<AliasProblem> problems;
  value_problems(problems, "alias", "Alias", row.alias, false);
  value_problems(problems, "category_group", "Grupo", row.category_group, false);
  if (!problems.empty()) throw AliasRefused(problems.front().message);
  auto held = db_.add(std::move(row));
  {
    // Rolled back when refused: the unit of work would otherwise try the
    // refused insert again at its next commit.
    storage::Transaction transaction(db_);
    transaction.commit();
  }
  db_.refresh(held);
  _invalidate_cache();
  return held;
}

void TaxonomyService::delete_alias(long long alias_id) {
  if (!db_.get<models::CategoryAlias>(alias_id)) return;
  db_.execute_at_commit("DELETE FROM category_aliases WHERE id = ?", [alias_id] { return storage::Params{alias_id}; });
  db_.commit();
  _invalidate_cache();
}

std::optional<std::string> TaxonomyService::classify(std::initializer_list<std::optional<std::string_view>> values) {
  return classify(std::span<const std::optional<std::string_view>>(values.begin(), values.size()));
}

std::optional<std::string> TaxonomyService::classify(std::span<const std::optional<std::string_view>> values) {
  const std::shared_ptr<const ClassificationList> list = _classification_aliases();
  return classify_with(*list, values);
}

std::shared_ptr<const ClassificationList> TaxonomyService::_classification_aliases() {
  return cache_.get([this] { return _load_classification_list(); });
}

void TaxonomyService::_invalidate_cache() { cache_.invalidate(); }

ClassificationList TaxonomyService::_load_classification_list() {
  ClassificationList list;
  for (const storage::ResultRow& row :
       db_.query("SELECT alias, category_group FROM category_aliases ORDER BY category_group ASC, alias ASC")) {
    auto alias = storage::as_text(row[0]);
    auto group = storage::as_text(row[1]);
    // Kept as stored, not normalized again; pairs with an empty side never classify.
    if (alias && group && !alias->empty() && !group->empty()) list.push_back({std::move(*alias), std::move(*group)});
  }
  return list;
}

}  // namespace glants::services::taxonomy
