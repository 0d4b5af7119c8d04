// The helper and the application do not link libcrypto: a helper started
// again finds its clients in the kept examinations and never needs it, the
// application needs it for an update's signature, and loading it costs a
// start some thousands of relocations and a megabyte and a half of pages.
// The stubs (lazy_crypto_x86_64.S) jump through these slots; the first call
// of any of them loads the library, as the loader would have, and fills
// them all.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
#define KV_CRYPTO_FUNCTION(name) __attribute__((visibility("hidden"))) void* kv_lazy_##name = nullptr;
#include "platform/security/lazy_crypto_functions.h"
#undef KV_CRYPTO_FUNCTION
}

namespace {

[[noreturn]] void cannotLoad(const char* what) {
  std::fprintf(stderr, "Error: cannot load %s: %s\n", KV_CRYPTO_LIBRARY, what);
  std::abort();
}

void* symbol(void* library, const char* name) {
  void* function = dlsym(library, name);
  if (!function) cannotLoad(name);
  return function;
}

}  // namespace

// Called by a stub whose slot is still empty, on whatever thread.
extern "C" __attribute__((visibility("hidden"))) void kv_crypto_load() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Found as the loader finds the libraries the helper links.
    void* library = dlopen(KV_CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) cannotLoad(dlerror());
    // Without the system's configuration file (or one an OPENSSL_CONF names):
    // the checks take the library's defaults wherever the helper runs, and
    // parsing it would map half a megabyte more of the library's code.
    using Init = int (*)(uint64_t, const void*);
    if (reinterpret_cast<Init>(symbol(library, "OPENSSL_init_crypto"))(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
      cannotLoad("OPENSSL_init_crypto");
    }
#define KV_CRYPTO_FUNCTION(name) __atomic_store_n(&kv_lazy_##name, symbol(library, #name), __ATOMIC_RELEASE);
#include "platform/security/lazy_crypto_functions.h"
#undef KV_CRYPTO_FUNCTION
  });
}
