/*
 * Client side of the authorization, helper-installation and administrator-script calls: each call
 * looks up the process's privileged services, turns its arguments into the services' plain form
 * and forwards them. An Authorization pairs a reference the services issued with the services that
 * issued it. Because of that pairing, jobBless and freeing go back to the same provider even after
 * setPrivilegedServices or a new chooser changes the current one. The reference is handed back at
 * most once, either by authorizationFree or by the destructor when the last AuthorizationRef goes.
 */
#include "platform/servicemanagement/servicemanagement.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/log/log.h"
#include "platform/servicemanagement/privileged_services.h"

namespace platform::servicemanagement {

// A reference the services issued, returned to them exactly once.
class Authorization {
 public:
  Authorization(std::shared_ptr<PrivilegedServices> services, AuthorizationReference reference)
      : _services(std::move(services)), _reference(reference) {}
  // Destruction frees with default flags; after an explicit release the stored 0 makes this a
  // no-op.
  ~Authorization() { release(kAuthorizationFlagDefaults); }
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;

  AuthorizationReference reference() const {
    std::lock_guard lock(_mutex);
    return _reference;
  }
  const std::shared_ptr<PrivilegedServices>& services() const { return _services; }

  AuthorizationStatus release(AuthorizationFlags flags) {
    AuthorizationReference reference;
    {
      std::lock_guard lock(_mutex);
      // Swapping in 0 under the lock lets exactly one caller see the live reference, so concurrent
      // frees, or a free followed by destruction, return it only once. The service call itself
      // runs outside the lock.
      reference = std::exchange(_reference, 0);
    }
    if (reference == 0) return kAuthorizationSuccess;
    return _services->freeAuthorization(reference, flags);
  }

 private:
  const std::shared_ptr<PrivilegedServices> _services;
  mutable std::mutex _mutex;
  AuthorizationReference _reference;
};

namespace {

// Turns a missing chooser or a refused KALVENTO_MACHINE value into a logged error and null, so the
// public calls return a status or error instead of throwing.
std::shared_ptr<PrivilegedServices> services() {
  try {
    return privilegedServices();
  } catch (const std::exception& e) {
    log::write(std::string("No privileged services: ") + e.what(), log::Level::error);
    return nullptr;
  }
}

}  // namespace

AuthorizationStatus authorizationCreate(const AuthorizationRights* rights, AuthorizationFlags flags,
                                        AuthorizationRef* authorization) {
  // The reference it held goes first, so that overwriting one never leaks it.
  if (authorization) authorization->reset();
  // Any bit outside the known flags, for example 1u << 2, fails the call before the services are
  // asked; the earlier reference is already freed by then.
  if ((flags & ~kAuthorizationKnownFlags) != 0) return kAuthorizationInvalidFlags;
  std::vector<std::string> names;
  if (rights) {
    for (const AuthorizationItem& item : *rights) names.push_back(item.name);
  }
  auto provider = services();
  if (!provider) return kAuthorizationInternal;
  AuthorizationReference reference = 0;
  // The names are passed on as given; the item flags are not forwarded.
  const AuthorizationStatus status = provider->createAuthorization(names, flags, &reference);
  if (status != kAuthorizationSuccess) return status;
  // The new Authorization keeps this provider, so later calls with it reach the services that
  // issued the reference.
  auto made = std::make_shared<Authorization>(provider, reference);
  if (authorization) *authorization = std::move(made);
  return kAuthorizationSuccess;
}

AuthorizationStatus authorizationFree(AuthorizationRef& authorization, AuthorizationFlags flags) {
  if (!authorization) return kAuthorizationInvalidReference;
  if ((flags & ~kAuthorizationKnownFlags) != 0) return kAuthorizationInvalidFlags;
  const AuthorizationStatus status = authorization->release(flags);
  authorization.reset();
  return status;
}

std::optional<BlessError> jobBless(Domain domain, std::string_view label, const AuthorizationRef& authorization) {
  // A null ref and one already released both read as reference 0 and fail here without contacting
  // any services.
  const AuthorizationReference reference = authorization ? authorization->reference() : 0;
  if (reference == 0) {
    return BlessError{BlessErrorCode::authorizationFailure, "No valid authorization was given to install the helper."};
  }
  return authorization->services()->jobBless(domain, std::string(label), reference);
}

std::optional<cf::Dictionary> runScriptWithAdministratorPrivileges(const std::filesystem::path& script) {
  auto provider = services();
  if (!provider) {
    // With no services, the answer takes the shape of a script error with number -1, so callers
    // handle it like any failed run.
    return cf::Dictionary{{std::string(kScriptErrorMessage), "The privileged services are not available."},
                          {std::string(kScriptErrorNumber), -1}};
  }
  return provider->runScriptWithAdministratorPrivileges(script);
}

}  // namespace platform::servicemanagement
