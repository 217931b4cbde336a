// Sealing secrets (AES-256-GCM under a derived key) and random UUIDs.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/util/crypto.h"

namespace glants::util::crypto {
namespace {

TEST(Sealing, RoundTripHidesThePlaintextAndUsesAFreshNonce) {
  const std::string secret = "tok-9f3a-bridge";
  std::string first = seal(secret, "clave de sesion", "purpose a");
  std::string second = seal(secret, "clave de sesion", "purpose a");
  EXPECT_TRUE(looks_sealed(first));
  EXPECT_EQ(first.find(secret), std::string::npos);
  EXPECT_NE(first, second);
  EXPECT_EQ(unseal(first, "clave de sesion", "purpose a"), secret);
  EXPECT_EQ(unseal(second, "clave de sesion", "purpose a"), secret);
  EXPECT_EQ(unseal(seal("", "k", "p"), "k", "p"), "");
  std::string long_text(5000, 'x');
  EXPECT_EQ(unseal(seal(long_text, "k", "p"), "k", "p"), long_text);
  for (char c : first) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.');
}

TEST(Sealing, WrongKeyWrongPurposeAndAlteredTextsDoNotOpen) {
  std::string sealed = seal("tok-secreto", "clave", "bridge");
  EXPECT_FALSE(unseal(sealed, "otra clave", "bridge"));
  EXPECT_FALSE(unseal(sealed, "clave", "cookie"));
  std::string altered = sealed;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(unseal(altered, "clave", "bridge"));
  for (std::string bad : {std::string(""), std::string("tok-secreto"), std::string("gcm1."), std::string("gcm1.@@@"),
                          sealed.substr(0, 20), std::string("gcm1.") + std::string(3, 'A')}) {
    EXPECT_FALSE(unseal(bad, "clave", "bridge")) << bad;
  }
}

TEST(RandomUuid, IsCanonicalVersionFourAndNeverRepeats) {
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string uuid = random_uuid_v4();
    EXPECT_TRUE(std::regex_match(uuid, canonical)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace glants::util::crypto
