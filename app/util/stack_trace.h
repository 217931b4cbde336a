#pragma once
// Stack traces for the failure records of search jobs: of the calling thread,
// and of the place where the exception now being handled was thrown.

#include <string>

namespace glants::util {

// The calling thread's stack as text, innermost frame first, at most
// `max_frames` frames (this function's own frame left out), one frame a line
// as "  #N module(symbol+offset) [address]" with C++ names demangled. Never throws;
// empty text when the platform gives no frames.
std::string stack_trace(int max_frames);

// Inside a catch handler: the stack at the throw of the exception being
// handled, in the same form, the throwing function first, at most
// `max_frames` (and at most kMaxThrowFrames) frames. Falls back to
// stack_trace(max_frames) when the throw site is not known: the exception was
// thrown on another thread, or eight later throws on this thread have pushed
// its record out. Never throws.
std::string stack_trace_of_current_exception(int max_frames);

// Frames kept per throw.
inline constexpr int kMaxThrowFrames = 48;

namespace throw_records {
// Used by the program's own __cxa_throw: keeps the calling thread's stack for
// the exception object `object`.
void record(const void* object) noexcept;
// Copies the kept frames of `object` into `frames` (room for kMaxThrowFrames);
// returns their count, 0 when none are kept.
int find(const void* object, void** frames) noexcept;
}  // namespace throw_records

}  // namespace glants::util
