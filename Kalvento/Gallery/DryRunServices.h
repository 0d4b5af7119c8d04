// Stand-ins the gallery's pieces work with: a helper service that installs
// nothing, and a URL opener that opens nothing; both say what they were
// asked on standard output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento/Gallery/Gallery.h"
#include "platform/workspace/url_opener.h"
#include "tests/support/fake_helper.h"

namespace gallery {

// Installs nothing; says what it was asked ("helper: installHelperTool()"),
// and fails as told (installing: "runtimeSupportMissing", "wrongMacModel",
// "other"; removing: "remove"; empty: both succeed).
inline std::shared_ptr<testsupport::FakeHelperService> dryRunHelperService(const std::string& fail) {
  static constexpr std::string_view kModule = "Gallery";
  auto service = std::make_shared<testsupport::FakeHelperService>();
  service->onCall = [](const std::string& call) { say("helper: " + call + "()"); };
  if (fail == "runtimeSupportMissing") service->installError = KalventoError::runtimeSupportMissing({kModule});
  if (fail == "wrongMacModel") service->installError = KalventoError::wrongMacModel({kModule});
  if (fail == "other")
    service->installError = KalventoError::helperInstallation("The gallery installs nothing.", {kModule});
  if (fail == "remove")
    service->uninstallError = KalventoError::helperInstallation("The gallery removes nothing.", {kModule});
  return service;
}

class PrintingOpener final : public platform::workspace::URLOpener {
 public:
  void open(const std::string& url) override { say("open: " + url); }
};

// URLs opened, by the context or the process, are printed, not opened.
inline void printOpenedURLs() {
  platform::workspace::setURLOpener(std::make_shared<PrintingOpener>());
  context().urlOpener = platform::workspace::urlOpener();
}

}  // namespace gallery
