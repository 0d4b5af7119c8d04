// The helper tool's one service object: it serves every RemoteHelper
// operation to the clients its listener admits. Creating it probes which
// generation of charge-control keys this Mac's SMC has; the answer holds for
// the life of the process. The program's helper probes on a thread of its
// own while the program starts; every operation that depends on the answer
// waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Kalvento-Common/RemoteHelper.h"
#include "de_quorvantis_kalvento_helper/HelperExecutionService.h"
#include "platform/xpc/xpc.h"

class Helper : public RemoteHelper {
 public:
  // The helper of the process: starts the probe by the architecture the
  // machine reports on a thread of its own, and creates the listener on
  // "de.quorvantis.kalvento.helper" with itself as delegate and exported
  // object. The program entry resumes it.
  Helper();
  // Probes by `architecture` and creates no listener; absent stands for a
  // machine whose uname failed.
  explicit Helper(const std::optional<std::string>& architecture);
  ~Helper() override;

  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  void executeScriptAt(const std::string& path, OutputReply reply) override;
  void isChargingDisabled(StateReply reply) override;
  void disableCharging(ErrorReply reply) override;
  void enableCharging(ErrorReply reply) override;
  void isPowerAdapterDisconnected(StateReply reply) override;
  void disconnectPowerAdapter(ErrorReply reply) override;
  void reconnectPowerAdapter(ErrorReply reply) override;
  void isSystemSleepPrevented(BoolReply reply) override;
  void isDisplaySleepPrevented(BoolReply reply) override;
  void allowSystemSleep(ErrorReply reply) override;
  void preventSystemSleep(ErrorReply reply) override;
  void allowDisplaySleep(ErrorReply reply) override;
  void preventDisplaySleep(ErrorReply reply) override;
  void helperVersion(VersionReply reply) override;
  void canDisconnectPowerAdapter(BoolReply reply) override;
  void canDisableCharging(BoolReply reply) override;
  void resetAll(ErrorReply reply) override;
  void magSafeLEDMode(LEDModeReply reply) override;
  void setMagSafeLEDMode(uint8_t mode, ErrorReply reply) override;
  void supportsMagSafeLED(BoolReply reply) override;

  // Admission waits for `gate` (the program reads what earlier helpers
  // found about their clients' code meanwhile). Set before the listener is
  // resumed.
  void setAdmissionGate(std::shared_future<void> gate) { _admissionGate = std::move(gate); }

  // Told the process of each client admitted, on the admission thread. Set
  // before the listener is resumed.
  void setAdmissionObserver(std::function<void(pid_t)> observer) { _admissionObserver = std::move(observer); }

  // Returns once the capability probe is done (the program ends only then).
  void awaitCapabilityProbe() const { _awaitProbe(); }

  // Null for a helper made without one.
  platform::xpc::Listener* listener() const { return _listener.get(); }
  // The RemoteHelper interface over this helper, as its listener exports it:
  // brief operations may run on the bus thread, the reset and the script
  // runner never do.
  platform::xpc::Interface exportedInterface();
  // The listener's delegate: a new client is served when its code passes
  // the client validation and its connection is its own; each later call
  // that changes the machine checks the client again.
  platform::xpc::Verdict shouldAcceptNewConnection(const platform::xpc::Peer& newConnection);

  // Hands the Mac back: adapter connected, charging enabled, MagSafe LED in
  // mode 4, system sleep allowed, in this order. A step this Mac has no
  // keys for has nothing to reset. Each step gets `resetStepLimit` to finish;
  // the first failure or time-out ends the sequence and is its answer.
  Error resetSequence();
  // Three seconds unless a test shortens it.
  void setResetStepLimit(std::chrono::milliseconds limit) { _resetStepLimit = limit; }

  // From now on every call that would change the machine is answered with
  // an error instead; returns once the ones already running have finished,
  // so that nothing a client asked for lands after the reset that follows.
  void stopChangingTheMachine();

  // The identifiers of every assertion named "de.quorvantis.kalvento", of
  // any process; absent when the system cannot list them.
  static std::optional<std::vector<uint32_t>> displaySleepAssertionIDs();

 private:
  struct SwitchKey;

  void _probeCapabilities(const std::optional<std::string>& architecture);
  // Returns once the probe has set the flags below.
  void _awaitProbe() const;
  // The charge-control key the flags allow, first generation first; null
  // when there is none.
  const SwitchKey* _chargeKey() const;
  const SwitchKey* _adapterKey() const;
  void _readState(const SwitchKey* key, const char* unsupported, std::string_view failurePrefix,
                  const StateReply& reply);
  void _write(const SwitchKey* key, uint32_t SwitchKey::*value, const char* unsupported, std::string_view failurePrefix,
              const std::string& successLine, const ErrorReply& reply);
  // One step of the reset: runs `step` on a background queue and waits for it.
  Error _resetStep(std::function<void(ErrorReply)> step);

  // Ready once the probe is done; not valid when it ran in the constructor.
  std::shared_future<void> _probed;
  std::shared_future<void> _admissionGate;
  std::function<void(pid_t)> _admissionObserver;
  // Set by the probe, only read after _awaitProbe().
  bool _canDisableCharging = false;
  bool _canDisableChargingTahoe = false;
  bool _canDisableChargingLegacy = false;
  bool _canDisconnectPowerAdapter = false;
  bool _canDisconnectPowerAdapterTahoe = false;
  bool _supportsMagSafeLED = false;

  std::chrono::milliseconds _resetStepLimit{3000};
  // Calls that change the machine run under it shared; ending takes it whole.
  std::shared_mutex _changing;
  bool _stoppedChanging = false;
  HelperExecutionService _executionService;
  // Last, so that it goes first: its handlers reach everything above.
  std::unique_ptr<platform::xpc::Listener> _listener;
};
