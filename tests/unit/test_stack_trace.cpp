// Stack traces taken where an exception is thrown, read in its catch handler.

#include "app/util/stack_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace glants::util {

// Named throwers with external linkage, so the traces can name them.
[[gnu::noinline]] void throw_from_the_depths() { throw std::runtime_error("abajo"); }

// Throws and catches an error of its own while it is destroyed, as cleanup
// code may do while the first exception unwinds past it.
struct NoisyCleanup {
  [[gnu::noinline]] ~NoisyCleanup() {
    for (int i = 0; i < 3; ++i) {
      try {
        throw std::logic_error("limpieza");
      } catch (const std::logic_error&) {
      }
    }
  }
};

[[gnu::noinline]] void throw_past_noisy_cleanup() {
  NoisyCleanup cleanup;
  throw_from_the_depths();
}

namespace {

TEST(StackTraceOfCurrentException, StartsAtTheThrower) {
  try {
    throw_from_the_depths();
  } catch (const std::exception&) {
    std::string trace = stack_trace_of_current_exception(10);
    EXPECT_EQ(trace.rfind("  #0 ", 0), 0u) << trace;
    EXPECT_NE(trace.substr(0, trace.find('\n')).find("throw_from_the_depths"), std::string::npos) << trace;
    EXPECT_LE(std::count(trace.begin(), trace.end(), '\n'), 10);
  }
}

TEST(StackTraceOfCurrentException, OtherThrowsDuringUnwindingDoNotReplaceIt) {
  try {
    throw_past_noisy_cleanup();
  } catch (const std::runtime_error&) {
    std::string trace = stack_trace_of_current_exception(20);
    EXPECT_NE(trace.substr(0, trace.find('\n')).find("throw_from_the_depths"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("NoisyCleanup"), std::string::npos) << trace;
  }
}

// Rethrown on another thread, the throw site is unknown there: the trace is
// the handler's own stack.
TEST(StackTraceOfCurrentException, FallsBackToTheHandlersStack) {
  std::exception_ptr error;
  std::thread([&] {
    try {
      throw_from_the_depths();
    } catch (...) {
      error = std::current_exception();
    }
  }).join();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception&) {
    std::string trace = stack_trace_of_current_exception(30);
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ(trace.find("throw_from_the_depths"), std::string::npos) << trace;
  }
  EXPECT_EQ(stack_trace_of_current_exception(0), "");
}

}  // namespace
}  // namespace glants::util
