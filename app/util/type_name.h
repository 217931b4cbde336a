#pragma once
// The names of exception types as the failure records of jobs show them.

#include <exception>
#include <string>

namespace glants::util {

// The demangled name of the dynamic type of `error` without its namespaces
// ("runtime_error", "DatabaseError"); the raw name when it does not demangle.
std::string exception_type_name(const std::exception& error);

}  // namespace glants::util
