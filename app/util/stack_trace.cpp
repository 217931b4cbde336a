/*
 * Turns stack addresses into readable text. Both public functions end in format_frames, which has
 * each address named and passes the name through demangle_frame. They differ in the source of the
 * addresses: a fresh backtrace of the caller, or the record kept at the throw and found by the
 * exception object's address. The second falls back on the first when no record turns up or the
 * lookup throws.
 */
#include "app/util/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

namespace glants::util {
namespace {

// backtrace_symbols gives "module(mangled+0x1f) [0x...]": the name between
// "(" and "+" is demangled when it is a C++ name.
std::string demangle_frame(std::string_view frame) {
  size_t open = frame.find('(');
  size_t plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  // At least one character must stand between the signs: in "app(+0x1f)" they are at 3 and 4, so 4
  // <= 4 and the frame is returned as it is.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus <= open + 1) {
    return std::string(frame);
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  // A plain C symbol such as "main" does not demangle and leaves a non-zero status.
  if (status != 0 || !demangled) return std::string(frame);
  return std::string(frame.substr(0, open + 1)) + demangled.get() + std::string(frame.substr(plus));
}

// One frame a line, "  #N module(symbol+offset) [address]", numbered from 0.
std::string format_frames(void* const* frames, int count) {
  // One malloc'ed block holds the pointers and the strings, so a single free releases both.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "  #" + std::to_string(i) + " ";
    text += symbols ? demangle_frame(symbols.get()[i]) : std::string("?");
    text += "\n";
  }
  return text;
}

}  // namespace

std::string stack_trace(int max_frames) {
  if (max_frames <= 0) return {};
  try {
    // One slot more than asked for, because frame 0 is this function's own and is skipped below.
    std::vector<void*> frames(static_cast<size_t>(max_frames) + 1);
    int count = backtrace(frames.data(), static_cast<int>(frames.size()));
    if (count <= 1) return {};
    return format_frames(frames.data() + 1, count - 1);
  } catch (...) {
    return {};
  }
}

std::string stack_trace_of_current_exception(int max_frames) {
  if (max_frames <= 0) return {};
  try {
    std::exception_ptr current = std::current_exception();
    // libstdc++'s exception_ptr is the address of the thrown object, the one
    // the throw was recorded under.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* object = nullptr;
    // Outside a handler this copies a null pointer; find then returns 0 and the fallback runs.
    std::memcpy(&object, static_cast<const void*>(&current), sizeof object);
    void* frames[kMaxThrowFrames];
    int count = throw_records::find(object, frames);
    if (count > 0) return format_frames(frames, std::min(count, max_frames));
  } catch (...) {
  }
  return stack_trace(max_frames);
}

}  // namespace glants::util
