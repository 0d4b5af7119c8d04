// The simulated Mac's privileged services: the authorization server, the
// helper installation (bless) and scripts run with administrator rights.
// The daemon serves them on the bus, acting as root; the in-process
// services (local.h) use them for "profile:" machines.
//
// Absolute Mac paths resolve under platform::paths::systemRoot().
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cf/value.h"
#include "platform/machine/machine.h"
#include "platform/servicemanagement/privileged_services.h"

namespace simmac::privileged {

namespace cf = platform::cf;
namespace sm = platform::servicemanagement;
using platform::machine::Caller;

inline constexpr std::string_view kHelperToolsFolder = "/Library/PrivilegedHelperTools";
inline constexpr std::string_view kLaunchDaemonsFolder = "/Library/LaunchDaemons";
inline constexpr std::string_view kBusServicesFolder = "/usr/share/dbus-1/system-services";
inline constexpr std::string_view kBusPolicyFolder = "/etc/dbus-1/system.d";

// A process may hold this many authorizations at once.
inline constexpr size_t kMaxAuthorizationsPerProcess = 32;

struct Settings {
  // The launchd stand-in that activation files run (kalvento-launchd-exec).
  std::filesystem::path launcher;
  // Makes the bus read its configuration and service files again; throws
  // when it cannot.
  std::function<void()> reloadBus;
};

class Services {
 public:
  explicit Services(Settings settings);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The administrator's answer at the password prompt: allow (the default),
  // deny, or ask: then whoever serves the prompt (the daemon's
  // authentication agent) answers each request.
  enum class Answer { allow, deny, ask };
  void setAnswer(Answer answer);
  Answer answer() const;
  void setAuthorizationAllowed(bool allowed) { setAnswer(allowed ? Answer::allow : Answer::deny); }

  // Whether these arguments would take the administrator's answer: they ask
  // to obtain rights, interactively, and are otherwise well-formed.
  static bool asksAdministrator(const std::vector<std::string>& rights, sm::AuthorizationFlags flags);
  // `answered` is the administrator's answer for this one request, when it
  // was asked; without it the set answer applies, and "ask" refuses (there
  // was nobody to ask).
  sm::AuthorizationStatus createAuthorization(const Caller& caller, const std::vector<std::string>& rights,
                                              sm::AuthorizationFlags flags, sm::AuthorizationReference* reference,
                                              std::optional<bool> answered = std::nullopt);
  sm::AuthorizationStatus freeAuthorization(const Caller& caller, sm::AuthorizationReference reference,
                                            sm::AuthorizationFlags flags);

  // Installs the helper `label` of the caller's application bundle. Writes
  // nothing unless every check passes.
  std::optional<sm::BlessError> bless(const Caller& caller, sm::Domain domain, const std::string& label,
                                      sm::AuthorizationReference authorization);

  // Asks the administrator (`answered` as for createAuthorization); the
  // error information of a refusal, nothing when the script may run.
  std::optional<cf::Dictionary> admitScript(std::optional<bool> answered = std::nullopt) const;

  // The process's authorizations end with it.
  void processEnded(pid_t pid);

 private:
  struct Grant {
    pid_t owner = 0;
    std::set<std::string> rights;
  };
  bool holdsRight(const Caller& caller, sm::AuthorizationReference reference, std::string_view right) const;

  const Settings _settings;
  mutable std::mutex _mutex;
  Answer _answer = Answer::allow;
  std::map<sm::AuthorizationReference, Grant> _grants;
  sm::AuthorizationReference _nextReference = 1;
};

// --- administrator scripts ----------------------------------------------------------

struct ScriptEnvironment {
  std::filesystem::path systemRoot;
  std::string busAddress;  // DBUS_SYSTEM_BUS_ADDRESS; empty leaves it unset
};

// The most output of a script that is kept.
inline constexpr size_t kMaxScriptOutput = 64u << 10;

// Runs `script` as this process's user: argv is the path alone, so its #!
// line chooses the interpreter (/bin/sh for a file without one); a clean
// environment with KALVENTO_SYSTEM_ROOT; output and errors collected.
// Blocks until the script ends; `started` learns its process id (it leads a
// process group of its own). Nothing on success, else the error information.
std::optional<cf::Dictionary> runScript(const std::filesystem::path& script, const ScriptEnvironment& environment,
                                        const std::function<void(pid_t)>& started = {});

cf::Dictionary scriptError(const std::string& message, int64_t number);

}  // namespace simmac::privileged
