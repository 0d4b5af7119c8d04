// A user driver that shows nothing and records what it was asked to show,
// one line per call, for tests. The test answers an update offer with
// choose() and turns the user's attention to it with giveAttention(), or
// sets `autoChoice` to answer every offer at once.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/update/updater.h"

namespace platform::update {

class RecordingUserDriver : public UserDriver {
 public:
  std::optional<UpdateChoice> autoChoice;
  bool cancelDownloads = false;  // presses Cancel as soon as a download starts

  void showUserInitiatedUpdateCheck() override { record("check"); }
  void showUpdateFound(const FeedItem& item, const UpdateState& state, std::function<void()> attention,
                       std::function<void(UpdateChoice)> reply) override {
    record("found " + item.displayVersion() + (state.userInitiated ? " user" : " scheduled"));
    _attention = std::move(attention);
    _reply = std::move(reply);
    if (autoChoice) choose(*autoChoice);
  }
  void showUpdateReleaseNotes(const std::string& html) override { record("notes " + html); }
  void showUpdateReleaseNotesFailedToDownload(const std::string& why) override { record("notes failed " + why); }
  void showUpdateNotFound() override { record("not found"); }
  void showUpdaterError(const std::string& message) override { record("error " + message); }
  void showDownloadInitiated(std::function<void()> cancel) override {
    record("download");
    if (cancelDownloads) cancel();
  }
  void showDownloadProgress(uint64_t received, uint64_t expected) override {
    std::lock_guard lock(_mutex);
    _lastProgress = {received, expected};
  }
  void showInstallingUpdate() override { record("installing"); }
  void showUpdateInFocus() override { record("focus"); }
  void dismissUpdateInstallation() override { record("dismiss"); }

  void giveAttention() {
    if (_attention) _attention();
  }
  void choose(UpdateChoice choice) {
    auto reply = std::move(_reply);
    _reply = nullptr;
    if (reply) reply(choice);
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(_mutex);
    return _events;
  }
  // The last error shown, or "".
  std::string lastError() const {
    std::lock_guard lock(_mutex);
    for (auto it = _events.rbegin(); it != _events.rend(); ++it)
      if (it->rfind("error ", 0) == 0) return it->substr(6);
    return "";
  }
  std::pair<uint64_t, uint64_t> lastProgress() const {
    std::lock_guard lock(_mutex);
    return _lastProgress;
  }
  bool saw(const std::string& event) const {
    std::lock_guard lock(_mutex);
    return std::find(_events.begin(), _events.end(), event) != _events.end();
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(_mutex);
    _events.push_back(std::move(event));
  }
  mutable std::mutex _mutex;
  std::vector<std::string> _events;
  std::pair<uint64_t, uint64_t> _lastProgress{0, 0};
  std::function<void()> _attention;
  std::function<void(UpdateChoice)> _reply;
};

}  // namespace platform::update
