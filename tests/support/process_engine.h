#pragma once
// Tests and benchmarks that run code on the process engine (routes, the worker
// entry, the scheduler) install their own for a scope and put the previous one
// back afterwards, so no suite leaves its engine behind for the next.

#include <memory>
#include <utility>

#include "app/storage/engine.h"

namespace glants::testing {

class ScopedProcessEngine {
 public:
  explicit ScopedProcessEngine(std::shared_ptr<storage::Engine> engine)
      : previous_(storage::set_engine(std::move(engine))) {}
  ~ScopedProcessEngine() { storage::set_engine(std::move(previous_)); }
  ScopedProcessEngine(const ScopedProcessEngine&) = delete;
  ScopedProcessEngine& operator=(const ScopedProcessEngine&) = delete;

 private:
  std::shared_ptr<storage::Engine> previous_;
};

}  // namespace glants::testing
