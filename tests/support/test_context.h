// A context for the application's parts under test: the real services over
// settings of the test's own (a fresh file per context), the helper service
// of the machine that KALVENTO_MACHINE names (a simulated Mac in the
// process with "profile:…", or simmac on a private bus), a clock that moves
// only when told, and the URLs the workspace would open and the quits
// asked for recorded instead of reaching the desktop.
//
// Threads: main thread only; work falls due on the thread that advances.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Kalvento/AppContext.h"
#include "platform/workspace/url_opener.h"

namespace testsupport {

// Delayed work on a manual clock: prompts come kPromptDelay later.
class ManualAppScheduler final : public AppScheduler {
 public:
  std::chrono::system_clock::time_point now() const override { return _clock.now(); }
  Cancel after(platform::dispatch::Duration delay, platform::dispatch::Work work) override {
    return _clock.after(delay, std::move(work));
  }
  void schedulePrompt(platform::dispatch::Work work) override {
    _clock.after(platform::appkit::kPromptDelay, std::move(work));
  }
  void afterInAnyMode(platform::dispatch::Duration delay, platform::dispatch::Work work) override {
    _clock.after(delay, std::move(work));
  }
  // Moves the clock on, running what falls due on the way.
  void advance(platform::dispatch::Duration by) { _clock.advance(by); }
  std::vector<platform::dispatch::Duration> pendingDelays() const { return _clock.pendingDelays(); }

 private:
  platform::update::ManualScheduler _clock;
};

class RecordingURLOpener final : public platform::workspace::URLOpener {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  // With `failWith` set, the desktop answers that it could not, as a
  // missing browser or mail program makes it answer.
  void open(const std::string& url, platform::workspace::OpenFailure failed) override {
    opened.push_back(url);
    if (failWith && failed) platform::dispatch::mainQueue()->async([failed, why = *failWith] { failed(why); });
  }
  std::vector<std::string> opened;
  std::optional<std::string> failWith;
};

class TestContext {
 public:
  // Settings in a new file under XDG_CONFIG_HOME (the suite's own folder).
  TestContext();
  // Lets go of the update wrapper's delegate: a presenter made over the
  // context becomes it and holds the wrapper in turn, which in the
  // application lives as long as the run, but here ends with the context.
  ~TestContext();
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  AppContext& operator*() { return context; }
  AppContext* operator->() { return &context; }

  // The settings file.
  const std::filesystem::path& settingsFile() const { return _settingsFile; }

  AppContext context;
  std::shared_ptr<ManualAppScheduler> clock = std::make_shared<ManualAppScheduler>();
  std::shared_ptr<RecordingURLOpener> urls = std::make_shared<RecordingURLOpener>();
  int terminations = 0;

 private:
  std::filesystem::path _settingsFile;
};

}  // namespace testsupport
