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
  explicit ScopedProcessEngine(std::shared_ptr<db::Engine> engine) : previous_(db::set_engine(std::move(engine))) {}
  ~ScopedProcessEngine() { db::set_engine(std::move(previous_)); }
  ScopedProcessEngine(const ScopedProcessEngine&) = delete;
  ScopedProcessEngine& operator=(const ScopedProcessEngine&) = delete;

 private:
  std::shared_ptr<db::Engine> previous_;
};

}  // namespace glants::testing
