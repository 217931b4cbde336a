/*
 * Translates the stored verdicts on a lead's e-mail and phone into short badges and longer Spanish
 * sentences. Both forms read the same inputs: the e-mail verdict goes through parse_email_status,
 * and the phone verdict is an optional number where absent means unchecked and 0 means invalid.
 * The badges are built first as data and then written out as HTML by append_contact_badges.
 */
#include "app/web/contact_badges.h"

#include "app/services/email_status.h"

namespace glants::web {
namespace {

using services::EmailStatus;

// An empty string counts as no contact at all, the same as an absent one.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

struct PhoneTypeLabel {
  const char* type;
  const char* valid_text;
};
// Matched exactly, including case, by phone_check_text; a type not listed here gets the general
// sentence.
constexpr PhoneTypeLabel kPhoneTypes[] = {
    {"movil", "Celular válido de Argentina"},
    {"fijo", "Teléfono fijo válido de Argentina"},
    {"otro", "Número válido de Argentina (ni fijo ni celular)"},
};

}  // namespace

std::vector<ContactBadge> contact_badges(const std::optional<std::string>& email,
                                         const std::optional<std::string>& email_status,
                                         const std::optional<std::string>& phone, const std::optional<int>& phone_valid) {
  std::vector<ContactBadge> badges;
  if (present(email)) {
    // Two different failures share one badge, which email_check_text tells apart. An unchecked
    // address gets no badge.
    switch (services::parse_email_status(email_status)) {
      case EmailStatus::valido: badges.push_back({"E-mail verificado", "badge-verified"}); break;
      case EmailStatus::sin_mx:
      case EmailStatus::dominio_inexistente: badges.push_back({"Dominio sin correo", "badge-warning"}); break;
      case EmailStatus::sin_verificar: break;
    }
  }
  // Only an explicit 0 earns the badge; a phone that was never checked shows nothing.
  if (present(phone) && phone_valid && *phone_valid == 0) badges.push_back({"Teléfono inválido", "badge-warning"});
  return badges;
}

// Label and class are written without escaping, which suits the literals contact_badges stores;
// text from elsewhere would have to be escaped first.
void append_contact_badges(std::string& out, const std::vector<ContactBadge>& badges) {
  for (const ContactBadge& badge : badges) {
    out += " <span class=\"badge ";
    out += badge.css_class;
    out += "\">";
    out += badge.label;
    out += "</span>";
  }
}

std::string email_check_text(const std::optional<std::string>& email, const std::optional<std::string>& email_status) {
  if (!present(email)) return "";
  switch (services::parse_email_status(email_status)) {
    case EmailStatus::valido: return "El dominio recibe correo";
    case EmailStatus::sin_mx: return "El dominio existe pero no recibe correo";
    case EmailStatus::dominio_inexistente: return "El dominio no existe";
    case EmailStatus::sin_verificar: break;
  }
  return "Sin verificar";
}

std::string phone_check_text(const std::optional<std::string>& phone, const std::optional<std::string>& phone_type,
                             const std::optional<int>& phone_valid) {
  if (!present(phone)) return "";
  if (!phone_valid) return "Sin verificar";
  if (*phone_valid == 0) return "No es un número válido de Argentina";
  // Any verdict other than 0 reaches this point as valid. The type only refines the sentence, so a
  // valid phone with no type still gets the general text below.
  for (const PhoneTypeLabel& known : kPhoneTypes) {
    if (phone_type && *phone_type == known.type) return known.valid_text;
  }
  return "Número válido de Argentina";
}

}  // namespace glants::web
