/*
 * Encrypts short texts into a printable, authenticated form and opens them again, with a Base64url
 * codec and a UUID generator beside them. Sealing derives a key, fills one buffer with nonce,
 * ciphertext and tag, then encodes it and adds a prefix. Opening runs the same steps backwards and
 * gives nullopt at the first one that fails. Both directions must agree on the prefix, the sizes,
 * the buffer order and the purpose, so a change to any of these makes stored texts unreadable.
 */
#include "app/util/crypto.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace glants::util::crypto {
namespace {

constexpr std::string_view kPrefix = "gcm1.";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

using Key = std::array<unsigned char, kKeyBytes>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// HKDF-SHA256 without salt: the key material is a secret of the installation,
// the purpose separates the keys of its uses.
Key derive_key(std::string_view key_material, std::string_view purpose) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                      &EVP_PKEY_CTX_free);
  Key key{};
  size_t length = key.size();
  // The chain stops at the first call that fails, and a null context is caught before it is used.
  // The length goes in as the room available and comes back as the bytes written, hence the last
  // test.
  bool derived = context && EVP_PKEY_derive_init(context.get()) == 1 &&
                 EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) == 1 &&
                 EVP_PKEY_CTX_set1_hkdf_key(context.get(), bytes(key_material),
                                            static_cast<int>(key_material.size())) == 1 &&
                 EVP_PKEY_CTX_add1_hkdf_info(context.get(), bytes(purpose), static_cast<int>(purpose.size())) == 1 &&
                 EVP_PKEY_derive(context.get(), key.data(), &length) == 1 && length == key.size();
  if (!derived) throw CryptoError("no se pudo derivar la clave de cifrado");
  return key;
}

}  // namespace

std::string seal(std::string_view plaintext, std::string_view key_material, std::string_view purpose) {
  Key key = derive_key(key_material, purpose);
  // GCM ciphertext is as long as its plaintext, so 5 bytes of text need 12 + 5 + 16 = 33 bytes
  // here.
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* cipher = nonce + kNonceBytes;
  unsigned char* tag = cipher + plaintext.size();
  // The nonce must be new for each sealing, because GCM loses its protection when a nonce repeats
  // under the same key.
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) throw CryptoError("no hay bytes aleatorios disponibles");

  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  int final_length = 0;
  // An update with a null output feeds the purpose in as authenticated data that is not encrypted.
  // The order matters: that data goes before the text, and the tag can be read only after the
  // final call.
  bool sealed = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(purpose), static_cast<int>(purpose.size())) == 1 &&
                EVP_EncryptUpdate(context.get(), cipher, &length, bytes(plaintext), static_cast<int>(plaintext.size())) == 1 &&
                EVP_EncryptFinal_ex(context.get(), cipher + length, &final_length) == 1 &&
                EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (!sealed) throw CryptoError("no se pudo cifrar el dato");
  return std::string(kPrefix) + base64url_encode(out);
}

std::optional<std::string> unseal(std::string_view sealed, std::string_view key_material, std::string_view purpose) {
  if (!looks_sealed(sealed)) return std::nullopt;
  auto data = base64url_decode(sealed.substr(kPrefix.size()));
  // At least 28 bytes are needed, which is a sealed empty text; this also keeps the subtraction
  // for cipher_size from wrapping around.
  if (!data || data->size() < kNonceBytes + kTagBytes) return std::nullopt;
  Key key;
  try {
    key = derive_key(key_material, purpose);
  } catch (const CryptoError&) {
    // A failed derivation is reported like any other text that cannot be opened, whereas seal()
    // lets the exception through.
    return std::nullopt;
  }
  const size_t cipher_size = data->size() - kNonceBytes - kTagBytes;
  auto* nonce = reinterpret_cast<unsigned char*>(data->data());
  unsigned char* cipher = nonce + kNonceBytes;
  unsigned char* tag = cipher + cipher_size;
  std::string plain(cipher_size, '\0');
  auto* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());

  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  int final_length = 0;
  // The tag has to be set before the final call, since that call compares it and fails if the
  // data, key, nonce or purpose differ.
  bool opened = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
                EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(purpose), static_cast<int>(purpose.size())) == 1 &&
                EVP_DecryptUpdate(context.get(), plain_bytes, &length, cipher, static_cast<int>(cipher_size)) == 1 &&
                EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
                EVP_DecryptFinal_ex(context.get(), plain_bytes + length, &final_length) == 1;
  // By now the buffer may hold decrypted but unverified bytes, so it is returned only when the
  // whole chain succeeded.
  if (!opened) return std::nullopt;
  return plain;
}

std::string base64url_encode(std::string_view data) {
  // Every 3 bytes or part of them become 4 characters, and EVP_EncodeBlock adds a terminating NUL
  // that its result does not count: 33 bytes need 44 + 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) standard.push_back(c);
    else if (c == '-') standard.push_back('+');
    else if (c == '_') standard.push_back('/');
    else return std::nullopt;
  }
  // One character left over carries only 6 bits, too few for a byte.
  if (standard.size() % 4 == 1) return std::nullopt;
  // The outer remainder turns 4 into 0 when the length is already a multiple of 4; 6 characters
  // get 2 of padding and decode to 6 - 2 = 4 bytes.
  size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string out(standard.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(standard),
                                static_cast<int>(standard.size()));
  if (written < 0 || static_cast<size_t>(written) < padding) return std::nullopt;
  out.resize(static_cast<size_t>(written) - padding);  // EVP_DecodeBlock counts the padding as zero bytes
  return out;
}

// substr shortens its count to the text's length, so a text shorter than the prefix simply
// compares unequal.
bool looks_sealed(std::string_view text) { return text.substr(0, kPrefix.size()) == kPrefix; }

std::string random_uuid_v4() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw CryptoError("no hay bytes aleatorios disponibles");
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low 6 bits and sets the top two to 10, so 0xff becomes 0xbf and this group starts
  // with 8, 9, a or b.
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < raw.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving 32 digits + 4 dashes = 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[raw[i] >> 4]);
    out.push_back(hex[raw[i] & 15]);
  }
  return out;
}

}  // namespace glants::util::crypto
