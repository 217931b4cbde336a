#include "app/services/email_status.h"

#include <algorithm>
#include <array>

#include "app/util/ascii.h"

namespace glants::services {
namespace {

struct StatusWord {
  EmailStatus status;
  const char* text;
};

constexpr std::array<StatusWord, 4> kStatusWords = {{
    {EmailStatus::valido, "valido"},
    {EmailStatus::sin_mx, "sin_mx"},
    {EmailStatus::dominio_inexistente, "dominio_inexistente"},
    {EmailStatus::sin_verificar, "sin_verificar"},
}};

// Providers whose mail service is certain; regional ISPs are looked up like any domain.
constexpr std::array<const char*, 23> kFreeMailDomains = {
    "gmail.com",      "googlemail.com", "hotmail.com", "hotmail.com.ar", "outlook.com", "outlook.com.ar",
    "live.com",       "live.com.ar",    "msn.com",     "yahoo.com",      "yahoo.com.ar", "ymail.com",
    "icloud.com",     "me.com",         "mac.com",     "aol.com",        "protonmail.com", "proton.me",
    "gmx.com",        "zoho.com",       "yandex.com",  "mail.com",       "outlook.es",
};

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

const char* email_status_text(EmailStatus status) {
  for (const StatusWord& word : kStatusWords) {
    if (word.status == status) return word.text;
  }
  return "sin_verificar";
}

EmailStatus parse_email_status(const std::optional<std::string>& text) {
  if (!text) return EmailStatus::sin_verificar;
  for (const StatusWord& word : kStatusWords) {
    if (*text == word.text) return word.status;
  }
  return EmailStatus::sin_verificar;
}

std::optional<std::string> mail_domain_of(std::string_view email) {
  size_t at = email.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string domain = util::ascii_lower(util::ascii_trim(email.substr(at + 1)));
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  if (domain.empty()) return std::nullopt;
  return domain;
}

bool is_ascii_domain(const std::string& domain) {
  return std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_well_formed_domain(const std::string& domain) {
  if (domain.empty() || domain.size() > 253) return false;
  size_t labels = 0;
  size_t start = 0;
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    size_t end = dot == std::string::npos ? domain.size() : dot;
    std::string_view label(domain.data() + start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool is_free_mail_domain(const std::string& domain) {
  return std::any_of(kFreeMailDomains.begin(), kFreeMailDomains.end(),
                     [&](const char* free) { return domain == free; });
}

}  // namespace glants::services
