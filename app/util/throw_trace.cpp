// Records where each exception is thrown, so the job runner can report the
// stack of the throw site instead of what is left of it in a catch handler.
//
// Every C++ throw goes through the ABI function __cxa_throw. This program
// defines it (the executable's definition comes first for itself and for the
// shared libraries it loads), takes the calling thread's stack and hands over
// to the C++ runtime's own __cxa_throw. The record is kept per thread, keyed
// by the thrown object, in a small ring of fixed-size slots: no allocation,
// nothing that can throw.
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstddef>
#include <typeinfo>

#include "app/util/stack_trace.h"

// Under AddressSanitizer this definition replaces the sanitizer's own hook on
// throws, so it does the hook's work: the stack being left is unpoisoned.
#if defined(__SANITIZE_ADDRESS__)
#define GLANTS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLANTS_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef GLANTS_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

namespace glants::util::throw_records {
namespace {

constexpr int kSlots = 8;

struct Slot {
  const void* object;
  int count;
  void* frames[kMaxThrowFrames];
};

thread_local Slot slots[kSlots];
thread_local unsigned next_slot;

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFunction runtime_throw() {
  static ThrowFunction real = reinterpret_cast<ThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

// The frames left out are this one, __cxa_throw's and any a sanitizer's
// backtrace wrapper adds: everything up to the frame inside __cxa_throw.
[[gnu::noinline]] void record(const void* object) noexcept {
  constexpr int kExtra = 4;
  Slot& slot = slots[next_slot++ % kSlots];
  slot.object = nullptr;
  void* frames[kMaxThrowFrames + kExtra];
  int count = ::backtrace(frames, kMaxThrowFrames + kExtra);
  int skipped = 2;
  for (int i = 0; i < count && i < kExtra; ++i) {
    Dl_info info;
    if (::dladdr(frames[i], &info) && info.dli_saddr == reinterpret_cast<void*>(&__cxa_throw)) {
      skipped = i + 1;
      break;
    }
  }
  slot.count = count > skipped ? std::min(count - skipped, kMaxThrowFrames) : 0;
  for (int i = 0; i < slot.count; ++i) slot.frames[i] = frames[i + skipped];
  slot.object = object;
}

int find(const void* object, void** frames) noexcept {
  if (!object) return 0;
  // Newest first: an address can be reused only once its exception is gone.
  for (int back = 1; back <= kSlots; ++back) {
    const Slot& slot = slots[(next_slot - static_cast<unsigned>(back)) % kSlots];
    if (slot.object != object) continue;
    for (int i = 0; i < slot.count; ++i) frames[i] = slot.frames[i];
    return slot.count;
  }
  return 0;
}

}  // namespace glants::util::throw_records

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  glants::util::throw_records::record(object);
#ifdef GLANTS_ADDRESS_SANITIZER
  __asan_handle_no_return();
#endif
  glants::util::throw_records::runtime_throw()(object, type, destroy);
  __builtin_unreachable();
}
