// The controller these tests start from (the fakes of tests/support), and a
// context whose outside ends are watched where they land: the tracker's
// requests on an analytics server on 127.0.0.1, the alerts as they close
// (answered in advance), the URLs and quits of the test context, the
// settings in a file of the test's own, a user-started update check that
// fails for want of a feed address (nothing leaves the machine).
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento/QNUserDefaults.h"
#include "Kalvento/Tracker.h"
#include "Kalvento/utilities/UpdateHelper.h"
#include "platform/appkit/alert.h"
#include "platform/bundle/bundle.h"
#include "qn-utilities/QNAppConfig.h"
#include "tests/support/fake_battery.h"
#include "tests/support/fake_charging_controller.h"
#include "tests/support/gui.h"
#include "tests/support/http_server.h"
#include "tests/support/support.h"
#include "tests/support/test_context.h"

using testsupport::FakeBattery;
using testsupport::FakeChargingController;

// The controller these tests start from: enabled and charging to its limit,
// able to discharge, sleep never prevented while charging nor stopped on sleep.
inline std::shared_ptr<FakeChargingController> popoverController() {
  auto controller = std::make_shared<FakeChargingController>();
  controller->isEnabled = true;
  controller->canDischarge = true;
  controller->currentMode = ChargingControllerModeKey::chargingToLimit;
  controller->stopOnSleep = StopChargingOnSleepMode::never;
  controller->preventSleepCharging = PreventSystemSleepWhileChargingMode::never;
  return controller;
}

// The built application's bundle as the main one, and the context's: the
// pictures, the version and the remote configuration's local copy.
inline void usePopoverBundle(AppContext& context) {
  static const bool bundled = [] {
    platform::bundle::setMainBundlePath(POPOVER_TEST_BUNDLE);
    return true;
  }();
  (void)bundled;
  context.mainBundle = platform::bundle::mainBundle();
}

class PopoverContext {
 public:
  PopoverContext() {
    // The application first: it sets the environment, which a loading
    // thread of the configuration reads (loading libcurl) without a lock.
    testsupport::guiApplication();
    usePopoverBundle(*context);
    auto config = std::make_shared<QNAppConfig>(
        QNAppConfig::Environment{context->mainBundle, context->defaults->sharedStore(), _cache.path()});
    config->setup();
    testsupport::runUntil([&] { return config->isReady(); });
    context->appConfig = config;
    analytics.setDefaultReply({204, ""});
    context->tracker = Tracker::create(config, context->defaults, Tracker::clientForServer(analytics.origin()), "1.0",
                                       "MacBookPro18,3");
    context->updateHelper = std::make_shared<UpdateHelper>(UpdateHelper::Environment{
        .application = std::make_shared<QuietApplication>(),
        .scheduler = context.clock,
        .defaults = context->defaults,
        .updater = {.hostBundle = _cache.path() / "NoFeed.app"},
        .sessionEvents = [](const std::string&) {},
        .startUpdater = false,
    });
    context->updateHelper->setDelegate(updateChecks);
    platform::appkit::Alert::clearNextAnswers();
    platform::appkit::Alert::setObserver([this](const platform::appkit::Alert& alert, platform::appkit::ModalResponse) {
      alerts.push_back(alert.messageText());
      alertTexts.push_back(alert.informativeText());
    });
  }
  ~PopoverContext() {
    // No request still on its way when the server and the program end.
    context->tracker->tracker().waitUntilIdle(std::chrono::seconds(5));
    platform::appkit::Alert::setObserver(nullptr);
    platform::appkit::Alert::clearNextAnswers();
  }

  // The user events and views the analytics server received, in order:
  // "User - Clicked/Stopp Charging", "User - Slided/Lower Limit 0.55",
  // "view Preferences/General".
  std::vector<std::string> tracked() {
    context->tracker->tracker().waitUntilIdle(std::chrono::seconds(5));
    std::vector<std::string> lines;
    for (const auto& request : analytics.requests()) {
      std::string category, action, name, value, path;
      for (const auto& [field, text] : testsupport::HttpServer::formFields(request.body)) {
        if (field == "category") category = text;
        if (field == "action") action = text;
        if (field == "name") name = text;
        if (field == "value") value = text;
        if (field == "path") path += (path.empty() ? "" : "/") + text;
      }
      if (!path.empty()) {
        lines.push_back("view " + path);
      } else if (category == "User") {
        std::string line = action + "/" + name;
        if (!value.empty()) {
          char text[32];
          std::snprintf(text, sizeof text, " %.2f", std::stof(value));
          line += text;
        }
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The update checks the user started, each failing at once: the test's
  // updater has no feed address.
  struct UpdateChecks final : UpdateHelperDelegate {
    void updateHelperDidFailToCheckForUpdates(UpdateHelper&, const std::string& message) override {
      failures.push_back(message);
    }
    std::vector<std::string> failures;
  };

  testsupport::TestContext context;
  testsupport::HttpServer analytics;
  // The titles of the alerts, as each closed, and their texts.
  std::vector<std::string> alerts;
  std::vector<std::string> alertTexts;
  std::shared_ptr<UpdateChecks> updateChecks = std::make_shared<UpdateChecks>();

 private:
  // The Dock is the desktop's: the badge and the policy go nowhere here.
  struct QuietApplication final : UpdateHelperApplication {
    void setActivationPolicy(ApplicationActivationPolicy) override {}
    void setDockTileBadgeLabel(const std::string&) override {}
    void bringAppToFront() override {}
    void terminate() override {}
  };
  testsupport::TempDir _cache{"popover-cache"};
};
