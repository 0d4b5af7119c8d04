// Shared pieces of this folder: owning libcrypto handles, byte order, hex.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform::security::detail {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

struct CertStackFreer {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

using Bio = std::unique_ptr<BIO, Freer<BIO_free_all>>;
using Cert = std::unique_ptr<X509, Freer<X509_free>>;
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFreer>;
using Cms = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;

// The oldest queued libcrypto error as text (and the queue emptied).
std::string takeOpenSSLError();

inline void putLittleEndian(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint64_t getLittleEndian(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

std::string toHex(std::span<const uint8_t> bytes);

// Whether a file's change time lies far enough back that what was found in
// it may be kept: a coarse time stamp must not hide a write after the hashing.
bool isSettled(const struct stat& info);
// How long that is, 5 seconds; tests make fresh files settled with zero.
void setSettledFor(std::chrono::nanoseconds interval);

}  // namespace platform::security::detail
