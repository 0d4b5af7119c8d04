/*
 * Gives the two helper calls the controller needs, the version and stopping charging, a bounded
 * wait. Each `ask*` function gets a proxy and sends the call. It then waits up to the reply wait
 * on a semaphore that it shares with the reply callback. On time-out the completion gets a
 * time-out error, while the reply callback, which holds its own copies, may still run it later.
 * The asynchronous forms run `ask*` on a background queue. The blocking forms run it on the
 * calling thread and keep only the first outcome through `FirstOutcome`.
 */
#include "Kalvento-Common/RemoteHelperGateway.h"

#include <exception>
#include <mutex>
#include <utility>

#include "Kalvento/Logger.h"

namespace dispatch = platform::dispatch;

namespace {

constexpr std::string_view kModule = "Kalvento";

// The first outcome of an asynchronous call, for its blocking form. The
// call's completion may run again (a late reply) after the caller has gone
// on, so this lives as long as the last completion that refers to it.
template <class Value>
struct FirstOutcome {
  std::mutex mutex;
  // Set by the first `store`. Every later `store` sees it and returns without touching the value
  // or signalling.
  bool done = false;
  Value value{};
  std::optional<KalventoError> error;
  // Starts at zero, so `take` blocks until exactly one `store` has signalled.
  dispatch::Semaphore semaphore{0};

  void store(Value v, std::optional<KalventoError> e) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      value = std::move(v);
      error = std::move(e);
    }
    // Signalled after the lock is released, so the woken `take` does not wait again on the mutex
    // being held.
    semaphore.signal();
  }

  Value take() {
    semaphore.wait();
    std::lock_guard lock(mutex);
    // Throws a copy of the stored error. The value is only returned when no error came.
    if (error) throw *error;
    return std::move(value);
  }
};

// A proxy, or the completion told why there is none.
template <class Fail>
std::shared_ptr<RemoteHelper> proxyFrom(RemoteHelperService& service, const Fail& fail) {
  try {
    // Any `std::exception` from the service becomes a `helperConnection` error given to `fail`.
    // The caller gets `nullptr` and must stop there.
    return service.remoteHelperProxy();
  } catch (const std::exception& error) {
    fail(KalventoError::helperConnection(std::string("Error communicating with helper. ") + error.what(), {kModule}));
    return nullptr;
  }
}

// The default argument is evaluated at each caller, so the origin line is the one in
// `askHelperVersion` or `askToStopCharging`, not this one.
KalventoError timedOut(std::source_location where = std::source_location::current()) {
  return KalventoError::helperConnection("Error communicating with helper. Connection timed out.", {kModule, where});
}

}  // namespace

RemoteHelperGateway::RemoteHelperGateway(std::shared_ptr<RemoteHelperService> remoteHelperService,
                                         dispatch::Duration replyWait)
    : _remoteHelperService(std::move(remoteHelperService)), _replyWait(replyWait) {}

void RemoteHelperGateway::askHelperVersion(RemoteHelperService& service, dispatch::Duration wait,
                                           const VersionCompletion& completion) {
  // Capturing by reference works because `proxyFrom` calls this lambda only before it returns.
  auto proxy = proxyFrom(service, [&](KalventoError error) { completion(std::nullopt, std::move(error)); });
  if (!proxy) return;
  // Shared, not local: after a time-out the reply callback can still run and signal it.
  auto semaphore = std::make_shared<dispatch::Semaphore>(0);
  // The reply always carries a text (an empty one is a version too),
  // so "Failed getting helper version." has no path here.
  proxy->helperVersion([completion, semaphore](std::string version) {
    completion(std::move(version), std::nullopt);
    semaphore->signal();
  });
  // A false result from the wait is the time-out. The completion then gets the time-out error, and
  // a reply that arrives later still calls it a second time.
  if (!semaphore->wait(dispatch::after(wait))) completion(std::nullopt, timedOut());
}

void RemoteHelperGateway::askToStopCharging(RemoteHelperService& service, dispatch::Duration wait,
                                            const Completion& completion) {
  auto proxy = proxyFrom(service, completion);
  if (!proxy) return;
  auto semaphore = std::make_shared<dispatch::Semaphore>(0);
  proxy->disableCharging([completion, semaphore](RemoteHelper::Error error) {
    // The helper's error text is kept, behind a fixed prefix.
    if (error)
      completion(KalventoError::helperConnection("Error stop charging using helper: " + *error, {kModule}));
    else
      completion(std::nullopt);
    semaphore->signal();
  });
  if (!semaphore->wait(dispatch::after(wait))) {
    // Logged here as well as passed on, so a time-out is recorded even if the completion ignores
    // it.
    Logger::log("Error stop charging using helper: Connection timed out.", "ERROR", {"stopCharging(completion:)"});
    completion(timedOut());
  }
}

void RemoteHelperGateway::getHelperVersion(VersionCompletion completion) {
  dispatch::globalQueue(dispatch::QoS::background)
      ->async([service = _remoteHelperService, wait = _replyWait, completion = std::move(completion)] {
        askHelperVersion(*service, wait, completion);
      });
}

void RemoteHelperGateway::stopCharging(Completion completion) {
  dispatch::globalQueue(dispatch::QoS::background)
      ->async([service = _remoteHelperService, wait = _replyWait, completion = std::move(completion)] {
        askToStopCharging(*service, wait, completion);
      });
}

std::string RemoteHelperGateway::blockingHelperVersion() {
  // Shared with the completion, which may run after `take` has returned and this function has
  // ended.
  auto outcome = std::make_shared<FirstOutcome<std::string>>();
  askHelperVersion(*_remoteHelperService, _replyWait,
                   [outcome](std::optional<std::string> version, std::optional<KalventoError> error) {
                     // An absent version becomes "". When that happens an error is present, so
                     // `take` throws instead of returning it.
                     outcome->store(version.value_or(""), std::move(error));
                   });
  return outcome->take();
}

void RemoteHelperGateway::blockingStopCharging() {
  auto outcome = std::make_shared<FirstOutcome<bool>>();
  askToStopCharging(*_remoteHelperService, _replyWait,
                    [outcome](std::optional<KalventoError> error) { outcome->store(true, std::move(error)); });
  outcome->take();
}
