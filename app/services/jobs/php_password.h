#pragma once
// The check of a CRM password against its PHP hash.

#include <string>

namespace glants::services::jobs {

// bcrypt check of a PHP hash ("$2y$" or "$2b$"); false for anything unusable. Never throws.
bool verify_php_password(const std::string& password, const std::string& stored_hash);

}  // namespace glants::services::jobs
