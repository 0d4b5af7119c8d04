// Stand-ins the gallery's pieces work with: a helper service that installs
// nothing, and a URL opener that opens nothing; both say what they were
// asked on standard output.
#pragma once

#include <string>
#include <string_view>

#include "Kalvento-Common/KalventoError.h"
#include "Kalvento-Common/RemoteHelperService.h"
#include "Kalvento/Gallery/Gallery.h"
#include "platform/workspace/url_opener.h"

namespace gallery {

// Installs nothing; says what it was asked, and fails as told
// (installing: "runtimeSupportMissing", "wrongMacModel", "other";
// removing: "remove"; empty: both succeed).
class DryRunHelperService final : public RemoteHelperService {
 public:
  static constexpr std::string_view kModule = "Gallery";
  explicit DryRunHelperService(std::string fail) : _fail(std::move(fail)) {}
  void installHelperTool() override {
    say("helper: installHelperTool()");
    if (_fail == "runtimeSupportMissing") throw KalventoError::runtimeSupportMissing({kModule});
    if (_fail == "wrongMacModel") throw KalventoError::wrongMacModel({kModule});
    if (_fail == "other") throw KalventoError::helperInstallation("The gallery installs nothing.", {kModule});
  }
  void uninstallHelperTool() override {
    say("helper: uninstallHelperTool()");
    if (_fail == "remove") throw KalventoError::helperInstallation("The gallery removes nothing.", {kModule});
  }

 private:
  std::string _fail;
};

class PrintingOpener final : public platform::workspace::URLOpener {
 public:
  void open(const std::string& url) override { say("open: " + url); }
};

}  // namespace gallery
