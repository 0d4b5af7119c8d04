// Ed25519 signatures of update archives (OpenSSL). A public key travels as
// the base64 text of its 32 bytes (the application's Info.plist holds one),
// a signature as the base64 text of its 64 bytes, a private key as a PKCS #8
// PEM file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::update {

std::string base64Encode(const std::vector<uint8_t>& bytes);
// Nothing for text that is not base64 (blanks and line breaks are skipped).
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

struct KeyPair {
  std::string privateKeyPem;
  std::string publicKey;  // base64
};
// Throws std::runtime_error when OpenSSL fails.
KeyPair generateKeyPair();
// The base64 public key of a PEM private key; throws std::runtime_error for
// anything but an Ed25519 private key.
std::string publicKeyOf(std::string_view privateKeyPem);
// The base64 signature of `data`; throws std::runtime_error as above.
std::string sign(std::string_view privateKeyPem, const std::vector<uint8_t>& data);

// Whether `signature` is a valid signature of `data` by `publicKey`. A
// malformed key or signature is an error, named in `why`.
bool verify(std::string_view publicKey, const std::vector<uint8_t>& data, std::string_view signature,
            std::string* why = nullptr);

}  // namespace platform::update
