#include "Kalvento-Common/RemoteHelperService.h"

#include <source_location>

#include "Kalvento-Common/KalventoError.h"

namespace {

constexpr std::string_view kModule = "Kalvento";

[[noreturn]] void notAvailable(std::source_location where = std::source_location::current()) {
  throw KalventoError::helperConnection("Not available.", {kModule, where});
}

}  // namespace

const std::string& RemoteHelperService::helperToolPath() {
  static const std::string path = "/Library/PrivilegedHelperTools/" + std::string(helperLabel);
  return path;
}

std::shared_ptr<RemoteHelperService> RemoteHelperService::shared() {
  static const auto service = std::make_shared<RemoteHelperService>();
  return service;
}

void RemoteHelperService::installHelperTool() { notAvailable(); }

void RemoteHelperService::uninstallHelperTool() { notAvailable(); }

std::shared_ptr<platform::xpc::Connection> RemoteHelperService::openConnection() { notAvailable(); }

void RemoteHelperService::closeConnection() {
  std::lock_guard lock(_mutex);
  _xcpConnection.reset();
  _remoteHelper.reset();
}

std::shared_ptr<RemoteHelper> RemoteHelperService::remoteHelperProxy() {
  {
    std::lock_guard lock(_mutex);
    if (_remoteHelper) return _remoteHelper;
  }
  notAvailable();
}

bool RemoteHelperService::isDisablingChargingSupported() { notAvailable(); }
