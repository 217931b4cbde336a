#pragma once
// The verdicts on a lead's e-mail address, stored as text in `glants.email_status`,
// and the pure helpers that reach one without the network: the mail domain of an
// address and the free-mail providers that need no look-up.

#include <optional>
#include <string>
#include <string_view>

namespace glants::services {

enum class EmailStatus {
  valido,               // the domain takes mail
  sin_mx,               // the name exists but takes no mail
  dominio_inexistente,  // the domain does not exist (or cannot: a malformed name)
  sin_verificar,        // no answer in time, checking off, or never checked
};

// The stored word of a status ("valido", "sin_mx", "dominio_inexistente", "sin_verificar").
const char* email_status_text(EmailStatus status);

// The status of a stored word; sin_verificar for anything else (a null column included).
EmailStatus parse_email_status(const std::optional<std::string>& text);

// The domain of an address: the part after the last "@", trimmed, lower-cased,
// without a trailing dot. Absent when there is no "@" or nothing after it.
std::optional<std::string> mail_domain_of(std::string_view email);

// True for a name that can exist in the DNS: ASCII letters, digits and hyphens
// in labels of 1 to 63 characters that neither begin nor end with a hyphen, at
// least two labels, at most 253 characters. Non-ASCII names are false here.
bool is_well_formed_domain(const std::string& domain);

// True when the domain is not ASCII (an internationalized name the look-ups do not handle).
bool is_ascii_domain(const std::string& domain);

// The large free-mail providers, which always take mail (no look-up).
bool is_free_mail_domain(const std::string& domain);

}  // namespace glants::services
