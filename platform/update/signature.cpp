/*
 * Wraps OpenSSL's Ed25519 support: it makes key pairs, signs and verifies byte data, and converts
 * between raw bytes and base64. Private keys are read from PEM text and refused unless they are
 * Ed25519. Public keys and signatures cross the interface as base64 of their raw 32 and 64 bytes.
 * verify() decodes both and checks their lengths before OpenSSL sees them. OpenSSL objects are
 * held in unique_ptr with their free functions, so each throw or early return releases them.
 */
#include "platform/update/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace platform::update {
namespace {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Key readPrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) throw std::runtime_error("out of memory");
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  // Clears OpenSSL's error queue so this failed read is not left for a later call to find.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    throw std::runtime_error("not an Ed25519 private key");
  }
  return key;
}

std::string rawPublicKey(EVP_PKEY* key) {
  std::vector<uint8_t> raw(kPublicKeyBytes);
  size_t length = raw.size();
  // `length` is in/out: OpenSSL writes back how many bytes it filled, and anything but 32 is
  // refused.
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != kPublicKeyBytes)
    throw std::runtime_error("could not read the public key");
  return base64Encode(raw);
}

}  // namespace

std::string base64Encode(const std::vector<uint8_t>& bytes) {
  // Every 3 input bytes become 4 characters, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes: 32 bytes need 4*11+1 = 45, and n = 44 trims the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  // Refuses text whose length after blank removal is not a multiple of 4, or is over 1 MiB.
  if (clean.size() % 4 != 0 || clean.size() > (1u << 20)) return std::nullopt;
  std::vector<uint8_t> out(clean.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t length = static_cast<size_t>(n);
  // Drops one byte per trailing '='. A 64-byte signature is 88 characters ending in two '=':
  // EVP_DecodeBlock returns 66, and this loop brings it to 64.
  for (size_t i = clean.size(); i > 0 && clean[i - 1] == '=' && length > 0; --i) --length;
  out.resize(length);
  return out;
}

KeyPair generateKeyPair() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("could not make an Ed25519 key");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("could not write the private key");
  char* data = nullptr;
  // The pointer is into the BIO's own buffer, so the string is built from it before the BIO is
  // freed at return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {std::string(data, static_cast<size_t>(length)), rawPublicKey(key.get())};
}

std::string publicKeyOf(std::string_view privateKeyPem) { return rawPublicKey(readPrivateKey(privateKeyPem).get()); }

std::string sign(std::string_view privateKeyPem, const std::vector<uint8_t>& data) {
  Key key = readPrivateKey(privateKeyPem);
  Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<uint8_t> signature(kSignatureBytes);
  size_t length = signature.size();
  // Ed25519 takes no separate digest, so the digest argument is null and the whole data is signed
  // in one call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) != 1 ||
      length != kSignatureBytes)
    throw std::runtime_error("could not sign");
  return base64Encode(signature);
}

bool verify(std::string_view publicKey, const std::vector<uint8_t>& data, std::string_view signature,
            std::string* why) {
  // Every failure path clears OpenSSL's error queue and, when `why` is given, stores the reason
  // there.
  auto fail = [&](const char* reason) {
    ERR_clear_error();
    if (why) *why = reason;
    return false;
  };
  const auto rawKey = base64Decode(publicKey);
  if (!rawKey || rawKey->size() != kPublicKeyBytes) return fail("the public key is not a base64 Ed25519 key");
  const auto rawSignature = base64Decode(signature);
  if (!rawSignature || rawSignature->size() != kSignatureBytes)
    return fail("the signature is not a base64 Ed25519 signature");
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, rawKey->data(), rawKey->size()), &EVP_PKEY_free);
  if (!key) return fail("the public key is not a valid Ed25519 key");
  Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("could not set up the verification");
  // A mismatch and any other OpenSSL verify error both end here with the same reason.
  if (EVP_DigestVerify(context.get(), rawSignature->data(), rawSignature->size(), data.data(), data.size()) != 1)
    return fail("the signature does not match the download");
  return true;
}

}  // namespace platform::update
