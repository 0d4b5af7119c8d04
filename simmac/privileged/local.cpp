/*
 * Adapts the shared Services to the sm::PrivilegedServices interface for this process: each
 * authorization and bless call is forwarded with Caller::self() as the caller, so every grant made
 * here is owned by this process's id. The default constructor supplies the build's launcher and a
 * bus reload on the system bus. Scripts must first pass admitScript, which applies the set
 * administrator answer, and only then run through runScript.
 */
#include "simmac/privileged/local.h"

#include <sdbus-c++/sdbus-c++.h>

#include "platform/paths/paths.h"
#include "simmac/bus/protocol.h"

namespace simmac::privileged {

std::filesystem::path defaultLauncher() { return SIMMAC_LAUNCHER; }

namespace {

// Opens a fresh connection on each call and asks the bus driver to ReloadConfig; an sdbus failure
// leaves as an exception.
void reloadSystemBus() {
  auto connection = bus::connect(bus::systemBusAddress());
  auto driver = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  driver->callMethod("ReloadConfig").onInterface("org.freedesktop.DBus");
}

}  // namespace

LocalServices::LocalServices() : LocalServices(Settings{defaultLauncher(), reloadSystemBus}) {}

LocalServices::LocalServices(Settings settings) : _services(std::move(settings)) {}

sm::AuthorizationStatus LocalServices::createAuthorization(const std::vector<std::string>& rights,
                                                           sm::AuthorizationFlags flags,
                                                           sm::AuthorizationReference* reference) {
  return _services.createAuthorization(Caller::self(), rights, flags, reference);
}

sm::AuthorizationStatus LocalServices::freeAuthorization(sm::AuthorizationReference reference,
                                                         sm::AuthorizationFlags flags) {
  return _services.freeAuthorization(Caller::self(), reference, flags);
}

std::optional<sm::BlessError> LocalServices::jobBless(sm::Domain domain, const std::string& label,
                                                      sm::AuthorizationReference authorization) {
  return _services.bless(Caller::self(), domain, label, authorization);
}

std::optional<cf::Dictionary> LocalServices::runScriptWithAdministratorPrivileges(const std::filesystem::path& script) {
  // A refusal comes back as the script error dictionary, and the script is never started.
  if (auto refusal = _services.admitScript()) return refusal;
  return runScript(script, {platform::paths::systemRoot(), bus::systemBusAddress()});
}

}  // namespace simmac::privileged
