#pragma once
// Small cryptographic helpers over OpenSSL: sealing a secret so that what is
// stored (a database row, a cookie) does not reveal it, and random UUIDs.
// Every function is thread-safe and keeps no state.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace glants::util::crypto {

// OpenSSL refused an operation that cannot fail on valid input (no random
// bytes, no cipher); the message is Spanish.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seals `plaintext` with AES-256-GCM under a key derived with HKDF-SHA256 from
// `key_material` for `purpose` (a fixed label that keeps keys of different
// uses apart; it is also authenticated). A fresh random nonce is used every
// time, so sealing the same text twice gives different results. The result is
// printable ASCII: "gcm1." followed by Base64url of nonce, ciphertext and tag.
// Throws CryptoError when OpenSSL fails.
std::string seal(std::string_view plaintext, std::string_view key_material, std::string_view purpose);

// The plaintext of a text made by seal() with the same key material and
// purpose; absent when the text is not in that form, was changed, or was
// sealed under another key or purpose.
std::optional<std::string> unseal(std::string_view sealed, std::string_view key_material, std::string_view purpose);

// True when `text` has the form that seal() writes (nothing is verified).
bool looks_sealed(std::string_view text);

// Base64url (the URL-safe alphabet of RFC 4648) without "=" padding.
std::string base64url_encode(std::string_view bytes);
// The bytes of an unpadded Base64url text; absent for a character outside the
// alphabet (padding included) or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);

// A random version-4 UUID in its canonical 36-character lower-case form.
// Throws CryptoError when no random bytes are available.
std::string random_uuid_v4();

}  // namespace glants::util::crypto
