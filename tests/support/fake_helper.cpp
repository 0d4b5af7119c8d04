/*
 * Defines the helper service fake: installing and uninstalling log the call before throwing any
 * error set for it, so failed attempts still show in `calls`. Each proxy request counts toward the
 * fail point, even one that then fails.
 */
#include "tests/support/fake_helper.h"

namespace testsupport {

namespace {
constexpr std::string_view kModule = "Tests";
}  // namespace

void FakeHelperService::record(const std::string& call) {
  calls.push_back(call);
  if (onCall) onCall(call);
}

void FakeHelperService::installHelperTool() {
  record("installHelperTool");
  if (installError) throw *installError;
}

void FakeHelperService::uninstallHelperTool() {
  record("uninstallHelperTool");
  if (uninstallError) throw *uninstallError;
}

std::shared_ptr<RemoteHelper> FakeHelperService::remoteHelperProxy() {
  if (_requests++ >= _failFrom || !_helper) throw KalventoError::helperConnection("No connection.", {kModule});
  return _helper;
}

}  // namespace testsupport
