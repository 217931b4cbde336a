#pragma once
// Stack traces of the calling thread, for the failure records of search jobs.

#include <string>

namespace glants::util {

// The calling thread's stack as text, innermost frame first, at most
// `max_frames` frames (this function's own frame left out), one frame a line
// as "  #N module(symbol+offset) [address]" with C++ names demangled. Never throws;
// empty text when the platform gives no frames.
std::string stack_trace(int max_frames);

}  // namespace glants::util
