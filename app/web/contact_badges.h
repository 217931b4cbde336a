#pragma once
// What the lead pages and lists show of the verdicts on a lead's contacts:
// the badges "E-mail verificado", "Dominio sin correo" and "Teléfono inválido",
// and the longer texts of the lead page.

#include <optional>
#include <string>
#include <vector>

namespace glants::web {

struct ContactBadge {
  const char* label;
  const char* css_class;  // "badge-verified" or "badge-warning"
};

// The badges of a lead: its e-mail's (when it has one) and its phone's (when it has one).
std::vector<ContactBadge> contact_badges(const std::optional<std::string>& email,
                                         const std::optional<std::string>& email_status,
                                         const std::optional<std::string>& phone, const std::optional<int>& phone_valid);

// Appends the badges as <span class="badge ..."> elements, each after a blank.
void append_contact_badges(std::string& out, const std::vector<ContactBadge>& badges);

// The lead page's sentence on the e-mail ("El dominio recibe correo", ...); empty without an e-mail.
std::string email_check_text(const std::optional<std::string>& email, const std::optional<std::string>& email_status);

// The lead page's sentence on the phone ("Celular válido de Argentina", ...); empty
// without a phone, "Sin verificar" for a phone stored before the checks.
std::string phone_check_text(const std::optional<std::string>& phone, const std::optional<std::string>& phone_type,
                             const std::optional<int>& phone_valid);

}  // namespace glants::web
