#pragma once
// The comparison forms of names, phones and web sites. These forms are written
// into lead rows and identity keys and compared later with freshly computed
// ones, so every function here must give the same characters for the same
// input, release after release. All functions are pure, keep no state and may
// be called from any thread at once. Input is UTF-8; ill-formed bytes count as
// U+FFFD. None of them throws for any input.

#include <optional>
#include <string>
#include <string_view>

namespace glants::services::normalization {

// The two phone forms: `stored` is written into a lead's `phone` column (and
// sent on to the CRM), `normalized` into `normalized_phone` and identity keys.
// Both are absent or both present.
struct PhoneParts {
  std::optional<std::string> stored;
  std::optional<std::string> normalized;
  bool operator==(const PhoneParts&) const = default;
};

// The compatibility decomposition (NFKD) of `value` with every character of
// non-zero canonical combining class removed: "ñ" -> "n", "º" -> "o",
// "ﬁ" -> "fi"; characters without a decomposition ("ß", "æ") stay.
std::string strip_accents(std::string_view value);

// The comparison form of a name, city, keyword or alias: only "a"-"z",
// "0"-"9" and single blanks between words, no blank at either end. Empty text
// for absent, empty or all-blank input.
std::string normalize_text(std::optional<std::string_view> value);

// Reduces a phone text to its ASCII digits and returns (stored, normalized):
// the normalized phone is the last ten digits (after turning a leading "549"
// into "54"), the stored phone is "54" followed by it. Both absent when the
// input holds fewer than eight ASCII digits.
PhoneParts crm_normalize_phone_parts(std::optional<std::string_view> value);

// The normalized element of `crm_normalize_phone_parts`.
std::optional<std::string> normalize_phone(std::optional<std::string_view> value);

// The lower-cased authority of a web address ("https://" assumed when the
// text has no "://"), trimmed, with one leading "www." removed; port and user
// information are kept. Absent for absent or empty input, when there is no
// authority, and when the authority is malformed (an unbalanced "[" or "]",
// or a bracketed host that is not an IPv6 address), so one bad website never
// fails the caller.
std::optional<std::string> extract_domain(std::optional<std::string_view> url);

}  // namespace glants::services::normalization
