#pragma once
// How alike two business names are, as the historical duplicates compare them.

#include <string>

namespace glants::services::jobs {

// Token sort ratio on 0..100: tokens sorted and joined, normalized Indel similarity.
double token_sort_ratio(const std::string& left, const std::string& right);

}  // namespace glants::services::jobs
