#pragma once
// A helper for the SOCI sessions behind both connection kinds. Internal to the
// storage layer (it brings in the driver headers).

#include <soci/soci.h>

namespace glants::storage {

// Runs a statement without results; false when it fails (the connection is then not usable).
inline bool run_quietly(soci::session& session, const char* sql) {
  try {
    session << sql;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace glants::storage
