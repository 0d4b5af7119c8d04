// The software updater's standard user interface on the application
// platform: the "update available" window (the release notes, Install,
// Remind Me Later, Skip This Version), the progress window (checking,
// downloading, extracting, installing, with Cancel while downloading) and
// the alerts for "up to date" and for errors.
//
// The release notes come from outside: they are shown as formatted text
// only. Nothing in them runs, no picture, style sheet or other resource
// they name is fetched or read, and a link does nothing when clicked.
//
// Threads: main thread only, as the updater calls it. Every call returns at
// once; the alerts come up as prompts (platform::appkit::schedulePrompt).
#pragma once

#include <QPointer>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/update/updater.h"

class QWidget;
class UpdateAvailableWindow;
class UpdateProgressWindow;

class UpdateUserDriver final : public platform::update::UserDriver {
 public:
  // What the texts say about the installed application.
  struct Host {
    std::string name;     // "Kalvento"
    std::string version;  // the version the user knows, e.g. "1.0"
  };

  static constexpr std::string_view kInstallTitle = "Install";
  static constexpr std::string_view kRemindLaterTitle = "Remind Me Later";
  static constexpr std::string_view kSkipTitle = "Skip This Version";
  static constexpr std::string_view kCancelTitle = "Cancel";
  static constexpr std::string_view kErrorTitle = "Update Error!";
  static constexpr std::string_view kUpToDateTitle = "You're up to date!";

  // The main bundle's name and short version.
  UpdateUserDriver();
  explicit UpdateUserDriver(Host host);
  ~UpdateUserDriver() override;
  UpdateUserDriver(const UpdateUserDriver&) = delete;
  UpdateUserDriver& operator=(const UpdateUserDriver&) = delete;

  void showUserInitiatedUpdateCheck() override;
  void showUpdateFound(const platform::update::FeedItem& item, const platform::update::UpdateState& state,
                       std::function<void()> attention,
                       std::function<void(platform::update::UpdateChoice)> reply) override;
  void showUpdateReleaseNotes(const std::string& html) override;
  void showUpdateReleaseNotesFailedToDownload(const std::string& why) override;
  void showUpdateNotFound() override;
  void showUpdaterError(const std::string& message) override;
  void showDownloadInitiated(std::function<void()> cancel) override;
  void showDownloadProgress(uint64_t received, uint64_t expected) override;
  void showInstallingUpdate() override;
  void showUpdateInFocus() override;
  void dismissUpdateInstallation() override;

  // The windows on screen, or null (tests and the gallery).
  QWidget* updateWindow() const;
  QWidget* progressWindow() const;

 private:
  // The windows unless closed.
  UpdateAvailableWindow* update() const;
  UpdateProgressWindow* progressIfShown() const;
  UpdateProgressWindow& progress();
  void closeProgress();

  Host _host;
  QPointer<UpdateAvailableWindow> _update;
  QPointer<UpdateProgressWindow> _progress;
};

// "1.2 MB", "980 KB", "512 bytes": sizes as the progress window shows them
// (1000 bytes to the KB, "." as decimal point whatever the locale).
std::string formatByteCount(uint64_t bytes);
