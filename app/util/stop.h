#pragma once
// The stop of a process that is ending. Job threads get a std::stop_token from
// the worker queue; it travels in options to the HTTP client (a transfer in
// progress aborts), the Maps client and every pause (a wait that ends early).
// Code that meets a requested stop throws StopRequested, which nothing but the
// job's worker entry catches: the job's row keeps what was saved last.

#include <stdexcept>
#include <stop_token>

namespace glants::util {

class StopRequested : public std::runtime_error {
 public:
  StopRequested() : std::runtime_error("El programa se esta cerrando: el job se interrumpio") {}
};

// Throws StopRequested when `stop` has been requested.
inline void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw StopRequested();
}

}  // namespace glants::util
