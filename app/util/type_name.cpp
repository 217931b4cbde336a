/*
 * Names the dynamic type of an exception by demangling its type_info name and keeping what follows
 * the last "::".
 */
#include "app/util/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace glants::util {

std::string exception_type_name(const std::exception& error) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string type = status == 0 && demangled ? demangled.get() : typeid(error).name();
  // In "glants::util::ProcessError" the last "::" is at 12, so substr(14) leaves "ProcessError".
  if (auto colon = type.rfind("::"); colon != std::string::npos) type = type.substr(colon + 2);
  return type;
}

}  // namespace glants::util
