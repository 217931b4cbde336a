#pragma once
// Cleanup by scope: a ScopeGuard runs its function when the scope it lives in
// ends, whichever way (return or exception), unless it was dismissed. The
// "undo unless done" form is a guard dismissed after the last step that may
// fail:
//
//   util::ScopeGuard undo([&] { remove_what_was_made(); });
//   finish_the_work();
//   undo.dismiss();

#include <utility>

namespace glants::util {

template <class Cleanup>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
  // Runs the cleanup unless dismissed. The cleanup must not throw: it may run
  // while an exception is on its way out.
  ~ScopeGuard() {
    if (active_) cleanup_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The work is done: the cleanup will not run.
  void dismiss() { active_ = false; }

 private:
  Cleanup cleanup_;
  bool active_ = true;
};

}  // namespace glants::util
