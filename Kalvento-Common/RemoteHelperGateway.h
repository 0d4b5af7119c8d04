// The two helper calls the controller waits for: the helper's version and
// stopping charging. Each asynchronous form waits at most `replyWait` for
// the helper; a reply that comes later still reaches its completion, so a
// completion may run twice (time-out first, then the reply).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "platform/dispatch/dispatch.h"

class RemoteHelperGateway {
 public:
  using VersionCompletion = std::function<void(std::optional<std::string> version, std::optional<KalventoError> error)>;
  using Completion = std::function<void(std::optional<KalventoError> error)>;

  explicit RemoteHelperGateway(std::shared_ptr<RemoteHelperService> remoteHelperService,
                               platform::dispatch::Duration replyWait = std::chrono::seconds(2));
  RemoteHelperGateway(const RemoteHelperGateway&) = delete;
  RemoteHelperGateway& operator=(const RemoteHelperGateway&) = delete;

  // Return at once; the completions run on a background thread or the
  // helper's reply thread.
  void getHelperVersion(VersionCompletion completion);
  void stopCharging(Completion completion);

  // Wait for the first outcome of their asynchronous twin; throw its error.
  // The twin's work runs on the waiting thread itself: handed to another
  // thread it would only cost a wake-up of that one and one more of this.
  std::string blockingHelperVersion();
  void blockingStopCharging();

 private:
  // What the twins run on the background queue.
  static void askHelperVersion(RemoteHelperService& service, platform::dispatch::Duration wait,
                               const VersionCompletion& completion);
  static void askToStopCharging(RemoteHelperService& service, platform::dispatch::Duration wait,
                                const Completion& completion);

  std::shared_ptr<RemoteHelperService> _remoteHelperService;
  platform::dispatch::Duration _replyWait;
};
