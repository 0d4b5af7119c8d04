/*
 * One scheduler for the application: system-clock time, delayed work through the update module's
 * main-queue scheduler, prompts through appkit, and any-mode delays placed straight on the main
 * queue.
 */
#include "Kalvento/AppContext.h"

#include "platform/appkit/main_loop.h"

namespace dispatch = platform::dispatch;

namespace {

class MainLoopScheduler final : public AppScheduler {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  Cancel after(dispatch::Duration delay, dispatch::Work work) override {
    return platform::update::mainQueueScheduler()->after(delay, std::move(work));
  }
  void schedulePrompt(dispatch::Work work) override { platform::appkit::schedulePrompt(std::move(work)); }
  void afterInAnyMode(dispatch::Duration delay, dispatch::Work work) override {
    dispatch::mainQueue()->asyncAfter(dispatch::now() + delay, std::move(work));
  }
};

}  // namespace

std::shared_ptr<AppScheduler> mainLoopScheduler() {
  // This function-local static is made once, on the first call, even if callers race. Every later
  // call returns the same instance.
  static const auto scheduler = std::make_shared<MainLoopScheduler>();
  return scheduler;
}
