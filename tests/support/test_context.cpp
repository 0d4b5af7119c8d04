/*
 * Fills a TestContext's AppContext with real services over a settings file of its own, with the
 * manual clock, the recording URL opener and a quit counter standing in for the desktop.
 */
#include "tests/support/test_context.h"

#include <cstdlib>

#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/PowerSourceInfoService.h"
#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "platform/bundle/bundle.h"
#include "qn-utilities/QNLoginItem.h"

namespace testsupport {

TestContext::TestContext() {
  static int count = 0;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Names each file by pid and a per-process count, e.g. the second context of pid 4242 gets
  // context-4242-2.plist; an unset or empty XDG_CONFIG_HOME falls back to the temp folder.
  _settingsFile = std::filesystem::path(config && *config ? config : std::filesystem::temp_directory_path().c_str()) /
                  ("context-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ".plist");
  // Drops a file left by an earlier process with the same pid, so its settings do not carry over.
  std::filesystem::remove(_settingsFile);
  context.defaults =
      std::make_shared<QNUserDefaults>(std::make_shared<platform::defaults::UserDefaults>(_settingsFile, std::nullopt));
  context.helperService = std::make_shared<RemoteHelperService>();
  context.powerSourceInfoService = std::make_shared<PowerSourceInfoService>();
  context.urlOpener = urls;
  context.loginItem = &QNLoginItem::sharedLoginItem();
  context.mainBundle = platform::bundle::mainBundle();
  context.scheduler = clock;
  // Quits are only counted; the lambda holds this, so it must not be called after the context is
  // gone.
  context.terminate = [this] { ++terminations; };
}

TestContext::~TestContext() {
  if (context.updateHelper) context.updateHelper->setDelegate(nullptr);
}

}  // namespace testsupport
