#include "app/services/taxonomy.h"

#include <exception>
#include <utility>

#include "app/services/normalization.h"

namespace glants::taxonomy {

const std::vector<DefaultAliasGroup> DEFAULT_CATEGORY_ALIASES = {
    {"odontologia", {"odontologo", "odontologia", "dentista", "clinica dental", "centro odontologico", "ortodoncia"}},
    {"gastronomia", {"restaurante", "bar", "cafeteria", "pizzeria", "comida"}},
    {"salud", {"medico", "clinica", "sanatorio", "kinesiologia", "laboratorio"}},
    {"fitness", {"gimnasio", "fitness", "entrenamiento", "pilates", "crossfit"}},
    {"belleza", {"peluqueria", "barberia", "estetica", "spa", "cosmetologia"}},
    {"automotor", {"taller", "mecanico", "gomeria", "concesionaria", "repuestos"}},
    {"inmobiliario", {"inmobiliaria", "bienes raices", "real estate", "propiedades"}},
};

ClassificationList fallback_classification_list() {
  ClassificationList list;
  for (const DefaultAliasGroup& group : DEFAULT_CATEGORY_ALIASES) {
    for (std::string_view alias : group.aliases) {
      list.push_back({normalization::normalize_text(alias), std::string(group.category_group)});
    }
  }
  return list;
}

std::optional<std::string> classify_with(const ClassificationList& list,
                                         std::span<const std::optional<std::string_view>> values) {
  std::vector<std::string> kept;
  for (const auto& value : values) {
    std::string normalized = normalization::normalize_text(value);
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

std::shared_ptr<const ClassificationList> ClassificationCache::get(const Loader& load) {
  const std::shared_ptr<const Snapshot> current = state_.load();
  if (current->list && current->loaded_at && clock_.now() - *current->loaded_at < kLifetime) return current->list;
  std::shared_ptr<const ClassificationList> fresh;
  try {
    fresh = std::make_shared<const ClassificationList>(load());
  } catch (const std::exception&) {
    // A stale list beats the defaults: it holds the operator's own aliases.
    // Its load time stays, so the next call asks the database again.
    const std::shared_ptr<const Snapshot> latest = state_.load();
    if (latest->list) return latest->list;
    fresh = std::make_shared<const ClassificationList>(fallback_classification_list());
  }
  publish(fresh, current->generation);
  return fresh;
}

void ClassificationCache::invalidate() {
  std::shared_ptr<const Snapshot> current = state_.load();
  while (true) {
    auto cleared = std::make_shared<const Snapshot>(Snapshot{nullptr, std::nullopt, current->generation + 1});
    if (state_.compare_exchange_weak(current, std::move(cleared))) return;
  }
}

void ClassificationCache::publish(std::shared_ptr<const ClassificationList> list, unsigned long generation) {
  const auto loaded_at = clock_.now();
  std::shared_ptr<const Snapshot> current = state_.load();
  // Two loads of one generation: the later one wins. A load older than the
  // latest invalidation would bring back what the invalidation removed.
  while (current->generation == generation) {
    auto next = std::make_shared<const Snapshot>(Snapshot{list, loaded_at, generation});
    if (state_.compare_exchange_weak(current, std::move(next))) return;
  }
}

}  // namespace glants::taxonomy
