#pragma once
// The pickers of the website enrichment, for enrichment.cpp and the suites
// that test them on their own.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/enrichment.h"

namespace glants::services::enrichment {

// True when both are non-empty and the domain of `url` (extract_domain) is
// `base_domain`.
bool _is_same_site(std::string_view url, std::string_view base_domain);

// The first candidate that is a whole e-mail address once trimmed,
// lower-cased and stripped of the punctuation .,;:()[]{}<>"' at both ends,
// and that is no file name or placeholder/telemetry address (is_junk_email).
std::optional<std::string> _pick_first_email(const std::vector<std::string>& candidates);

// The (stored, normalized) phone of the first candidate with both parts
// (crm_normalize_phone_parts); both absent when none has.
std::pair<std::optional<std::string>, std::optional<std::string>> _pick_first_phone(
    const std::vector<std::string>& candidates);

// The first of `links` whose lower-cased text contains `domain_hint`, else the
// first http(s) URL in `html` (up to white space, a quote, "<" or ">") that
// contains the hint (case-insensitively), else absent.
std::optional<std::string> _pick_link(std::string_view html, const std::vector<std::string>& links,
                                      std::string_view domain_hint);

}  // namespace glants::services::enrichment
