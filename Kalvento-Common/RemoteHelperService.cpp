/*
 * Handles the helper tool from the application's side. Installing first checks that this Mac
 * qualifies and that the runtime support exists, then takes an authorization and blesses the job;
 * removing runs a bundled script with administrator rights. `openConnection` creates a single
 * connection under `_mutex`, and its handlers report only that connection's end.
 * `remoteHelperProxy` wraps the connection in a proxy whose errors are stored as `_lastError`, the
 * text it throws when the connection is already invalidated. `isDisablingChargingSupported` probes
 * SMC keys for each architecture without the helper.
 */
#include "Kalvento-Common/RemoteHelperService.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperXPC.h"
#include "Kalvento/Logger.h"
#include "de_quorvantis_kalvento_helper/SMCAccess/SMCCommands.h"
#include "platform/bundle/bundle.h"
#include "platform/cf/plist.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/servicemanagement/servicemanagement.h"
#include "platform/xpc/xpc.h"
#include "qn-utilities/QNAppConfig.h"
#include "qn-utilities/QNHelper.h"

namespace sm = platform::servicemanagement;
namespace xpc = platform::xpc;

namespace {

constexpr std::string_view kModule = "Kalvento";

// The names these lines carry.
constexpr std::string_view kOpenConnection = "openConnection()";
constexpr std::string_view kIsDisablingChargingSupported = "isDisablingChargingSupported()";

// Only whether the key can be read counts; the SMC answers a missing key
// with an error, which is no failure here.
bool smcKeyIsReadable(std::string_view key) {
  try {
    // The value read is discarded; only whether the read throws decides the answer.
    readUInt32(key);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The bundled configuration's model identifiers; none when it cannot be read.
std::vector<std::string> bundledModelIdentifiers() {
  // A missing bundle and a missing resource both end in the empty list.
  auto bundle = platform::bundle::mainBundle();
  auto resource = bundle ? bundle->pathForResource("app-config", "plist") : std::nullopt;
  if (!resource) return {};
  try {
    // The read is bounded by the configuration's size and depth limits. A root that is not a
    // dictionary, a missing array, or items that are not strings all give fewer identifiers, and
    // any parse exception gives none.
    const platform::cf::Value config = platform::cf::readPlistFile(
        *resource, {QNAppConfig::kMaxConfigurationBytes, QNAppConfig::kMaxConfigurationDepth});
    const auto* dictionary = config.asDictionary();
    const auto* array = dictionary ? dictionary->getArray("11") : nullptr;
    std::vector<std::string> identifiers;
    if (array) {
      for (const auto& item : *array) {
        if (const std::string* text = item.asString()) identifiers.push_back(*text);
      }
    }
    return identifiers;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

const std::string& RemoteHelperService::helperToolPath() {
  // A function-local static, built once on first use; C++ makes that first initialization
  // thread-safe.
  static const std::string path = "/Library/PrivilegedHelperTools/" + std::string(helperLabel);
  return path;
}

bool RemoteHelperService::helperToolExists() {
  std::error_code error;
  // The `error_code` overload makes a filesystem failure read as "not there" instead of throwing.
  return std::filesystem::exists(platform::paths::resolve(helperToolPath()), error);
}

std::shared_ptr<RemoteHelperService> RemoteHelperService::shared() {
  // Made with `make_shared`, so `weak_from_this` in the connection handlers has an owner to refer
  // to.
  static const auto service = std::make_shared<RemoteHelperService>();
  return service;
}

// --- installing and removing ------------------------------------------------------

std::vector<std::string> RemoteHelperService::supportedModelIdentifiers() {
  // The shared configuration's list is used whenever it yields one; the bundled file is read only
  // otherwise.
  if (auto identifiers = QNAppConfig::sharedAppConfiguration()->modelIdentifiers()) return *identifiers;
  return bundledModelIdentifiers();
}

bool RemoteHelperService::_runtimeSupportFound() {
  // Only a positive result is remembered, so a missing runtime is looked for again on every
  // install attempt.
  if (_runtimeSupportWasFound) return true;
  std::error_code error;
  const bool found = std::filesystem::exists(platform::paths::resolve(runtimeSupportPath), error);
  if (found) _runtimeSupportWasFound = true;
  return found;
}

void RemoteHelperService::installHelperTool() {
  // Dropped first so no connection to the tool being replaced outlives the install.
  closeConnection();

  // Rejected only when both checks fail: a matching model identifier or readable charge-control
  // keys is enough.
  if (!QNHelper::isMacBookWithModelIdentifiers(supportedModelIdentifiers()) && !isDisablingChargingSupported()) {
    throw KalventoError::wrongMacModel({kModule});
  }
  if (!_runtimeSupportFound()) throw KalventoError::runtimeSupportMissing({kModule});

  // The first call asks for no rights. The second asks for the right to bless a privileged helper
  // and allows interaction, so the administrator is prompted for a password there.
  sm::AuthorizationRef authorization;
  if (sm::authorizationCreate(nullptr, sm::kAuthorizationFlagPreAuthorize, &authorization) !=
      sm::kAuthorizationSuccess) {
    throw KalventoError::helperInstallation("Unable to get a valid empty authorization reference to load Helper daemon",
                                            {kModule});
  }
  const sm::AuthorizationRights rights{{std::string(sm::kSMRightBlessPrivilegedHelper), 0}};
  if (sm::authorizationCreate(&rights,
                              sm::kAuthorizationFlagInteractionAllowed | sm::kAuthorizationFlagExtendRights |
                                  sm::kAuthorizationFlagPreAuthorize,
                              &authorization) != sm::kAuthorizationSuccess) {
    throw KalventoError::helperInstallation(
        "Unable to get a valid loading authorization reference to load Helper daemon", {kModule});
  }
  // `jobBless` answers with an error only on failure; its localized description goes into the
  // message.
  if (auto error = sm::jobBless(sm::Domain::systemLaunchd, helperLabel, authorization)) {
    throw KalventoError::helperInstallation("Error while installing the Helper: " + error->localizedDescription,
                                            {kModule});
  }
  sm::authorizationFree(authorization, sm::kAuthorizationFlagDefaults);
}

void RemoteHelperService::uninstallHelperTool() {
  closeConnection();

  auto bundle = platform::bundle::mainBundle();
  auto script = bundle ? bundle->pathForResource("uninstall_helper", "sh") : std::nullopt;
  // Without the bundled script nothing is run and no privileges are asked for.
  if (!script) throw KalventoError::helperInstallation("Script to uninstall helper not found.", {kModule});

  // The path goes over as one argument, never inside a shell command line,
  // so no character of it can end the quoting and run something else.
  if (auto errorInfo = sm::runScriptWithAdministratorPrivileges(*script)) {
    // Uses the message that the error info carries, or "Unknown error" when it has none.
    throw KalventoError::helperConnection(errorInfo->getString(sm::kScriptErrorMessage).value_or("Unknown error"),
                                          {kModule});
  }
}

// --- the connection ---------------------------------------------------------------

std::shared_ptr<xpc::Connection> RemoteHelperService::openConnection() {
  // Held across creation, so two threads asking at once cannot each make a connection.
  std::lock_guard lock(_mutex);
  if (_xcpConnection) return _xcpConnection;

  auto connection = remotehelper::makeConnection();
  // Kept only to be compared with the current connection, never dereferenced.
  const xpc::Connection* identity = connection.get();
  // The handlers hold the service weakly, so the connection, which the service owns, does not keep
  // the service alive.
  connection->setInvalidationHandler([weak = weak_from_this(), identity] {
    if (auto self = weak.lock()) self->_connectionEnded(identity, false);
  });
  connection->setInterruptionHandler([weak = weak_from_this(), identity] {
    if (auto self = weak.lock()) self->_connectionEnded(identity, true);
  });
  _xcpConnection = connection;
  return connection;
}

// A connection the service has already let go of (closed on purpose, or
// replaced since) says nothing: only the current one's end is news.
void RemoteHelperService::_connectionEnded(const xpc::Connection* connection, bool interrupted) {
  {
    // The lock is released before logging and `closeConnection`, because `closeConnection` takes
    // the same non-recursive mutex.
    std::lock_guard lock(_mutex);
    if (_xcpConnection.get() != connection) return;
  }
  if (interrupted) {
    Logger::log("Helper has exited or crashed.", "ERROR", {kOpenConnection});
  } else {
    // An invalidation is read as "not installed" when the tool's file is missing, and as a
    // connection failure when the file is there.
    if (helperToolExists()) {
      Logger::log("Unable to connect to Helper although it is installed", "ERROR", {kOpenConnection});
    } else {
      Logger::log("Helper is not installed", "ERROR", {kOpenConnection});
    }
  }
  closeConnection();
}

void RemoteHelperService::closeConnection() {
  std::shared_ptr<xpc::Connection> connection;
  {
    std::lock_guard lock(_mutex);
    // Takes and clears the connection under the lock. `invalidate` runs afterwards, outside it, so
    // any handler it triggers finds no current connection and stays quiet.
    connection = std::exchange(_xcpConnection, nullptr);
    _remoteHelper.reset();
  }
  if (connection) connection->invalidate();
}

void RemoteHelperService::_recordError(const xpc::Error& error) {
  std::lock_guard lock(_mutex);
  // Only the latest error is kept; each new one replaces the text before it.
  _lastError = error.description();
}

std::shared_ptr<RemoteHelper> RemoteHelperService::remoteHelperProxy() {
  {
    std::lock_guard lock(_mutex);
    // Returned as is when set; nothing in this file sets it.
    if (_remoteHelper) return _remoteHelper;
  }
  auto connection = openConnection();
  // Errors on this proxy's calls are stored as `_lastError`, through a weak pointer, so a proxy
  // that outlives the service records nothing.
  auto proxy = std::make_shared<RemoteHelperProxy>(connection, [weak = weak_from_this()](const xpc::Error& error) {
    if (auto self = weak.lock()) self->_recordError(error);
  });
  // An invalidated connection carries no call: say why, if it was told.
  if (connection->isInvalidated()) {
    std::lock_guard lock(_mutex);
    // The stored text may come from an earlier call's failure. With none stored, the message is
    // "Unknown error".
    throw KalventoError::helperConnection(_lastError.value_or("Unknown error"), {kModule});
  }
  return proxy;
}

// --- charge control without the helper ------------------------------------------------

bool RemoteHelperService::isDisablingChargingSupported() {
  // Asked anew each time: the cached form would keep the first machine a
  // process saw.
  const std::string architecture = QNHelper::currentMachineHardwareArchitecture();
  // Goes to the system log directly; the results below go through `Logger`.
  platform::log::write("Info: Hardware architecture: " + architecture);

  if (architecture == "arm64") {
    // Apple silicon is accepted when either of two keys is readable, tried in this order.
    if (smcKeyIsReadable("CH0C")) {
      Logger::log("Info: Apple silicon - Charge control supported (variant 1).", "INFO",
                  {kIsDisablingChargingSupported});
      return true;
    }
    Logger::log("Info: Apple silicon - Charge control NOT supported (variant 1).", "INFO",
                {kIsDisablingChargingSupported});
    if (smcKeyIsReadable("CHTE")) {
      Logger::log("Info: Apple silicon - Charge control supported (variant 2).", "INFO",
                  {kIsDisablingChargingSupported});
      return true;
    }
    Logger::log("Info: Apple silicon - Charge control NOT supported (variant 2).", "INFO",
                {kIsDisablingChargingSupported});
    return false;
  }
  if (architecture == "x86_64") {
    // On Intel a single key decides.
    if (smcKeyIsReadable("BCLM")) {
      Logger::log("Info: Intel architecture - Legacy charge control supported.", "INFO",
                  {kIsDisablingChargingSupported});
      return true;
    }
    Logger::log("Info: Intel architecture - Legacy charge control NOT supported.", "INFO",
                {kIsDisablingChargingSupported});
    return false;
  }
  // Any other architecture string gives false; only "Unknown Architecture" is logged.
  if (architecture == "Unknown Architecture")
    Logger::log("Info: Architecture unknown - not supported.", "INFO", {kIsDisablingChargingSupported});
  return false;
}
