// The mail domain of an address, which names can exist in the DNS, the
// free-mail providers and the stored words of the statuses.
#include <gtest/gtest.h>

#include "app/services/email_status.h"

namespace glants {
namespace {

using services::EmailStatus;

TEST(EmailStatus, MailDomainIsThePartAfterTheLastAtSign) {
  struct Case {
    const char* email;
    std::optional<std::string> domain;
  };
  const Case cases[] = {
      {"Ventas@Pizzeria-Nona.COM.AR", "pizzeria-nona.com.ar"},
      {"\"a@b\"@dominio.com.ar", "dominio.com.ar"},
      {"info@dominio.com.ar.", "dominio.com.ar"},
      {"info@ dominio.com.ar ", "dominio.com.ar"},
      {"sin-arroba.com.ar", std::nullopt},
      {"info@", std::nullopt},
      {"info@...", std::nullopt},
  };
  for (const Case& item : cases) EXPECT_EQ(services::mail_domain_of(item.email), item.domain) << item.email;
}

TEST(EmailStatus, OnlyNamesThatCanExistAreWellFormed) {
  struct Case {
    std::string domain;
    bool well_formed;
  };
  const Case cases[] = {
      {"dominio.com.ar", true},
      {"mi-negocio.com", true},
      {"xn--pizzeranona-tcb.com.ar", true},
      {"localhost", false},
      {"-dominio.com", false},
      {"dominio-.com", false},
      {"dominio..com", false},
      {"dom_inio.com", false},
      {std::string(64, 'a') + ".com", false},
      {std::string(63, 'a') + ".com", true},
      {std::string(250, 'a').insert(60, ".").insert(120, ".").insert(180, ".") + ".com", false},
  };
  for (const Case& item : cases) EXPECT_EQ(services::is_well_formed_domain(item.domain), item.well_formed) << item.domain;
  EXPECT_FALSE(services::is_ascii_domain("pizzería.com.ar"));
  EXPECT_TRUE(services::is_ascii_domain("pizzeria.com.ar"));
}

TEST(EmailStatus, FreeMailProvidersAreKnownAndOthersAreNot) {
  for (const char* domain : {"gmail.com", "hotmail.com.ar", "yahoo.com.ar", "outlook.com"}) {
    EXPECT_TRUE(services::is_free_mail_domain(domain)) << domain;
  }
  for (const char* domain : {"gmail.com.ar.example", "mail.gmail.com", "pizzeria.com.ar"}) {
    EXPECT_FALSE(services::is_free_mail_domain(domain)) << domain;
  }
}

TEST(EmailStatus, StoredWordsReadBackAndAnythingElseIsUnchecked) {
  for (EmailStatus status : {EmailStatus::valido, EmailStatus::sin_mx, EmailStatus::dominio_inexistente,
                             EmailStatus::sin_verificar}) {
    EXPECT_EQ(services::parse_email_status(std::string(services::email_status_text(status))), status);
  }
  EXPECT_EQ(services::parse_email_status(std::nullopt), EmailStatus::sin_verificar);
  EXPECT_EQ(services::parse_email_status(std::string("VALIDO")), EmailStatus::sin_verificar);
}

}  // namespace
}  // namespace glants
