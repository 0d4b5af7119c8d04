// Opening URLs through the desktop. Only three kinds are ever handed over:
// https URLs with a host, the battery settings pane, and a support mail
// (isSafeMailtoURL); anything else
// (file:, custom schemes, plain http, text that is no URL) is refused and
// logged, whoever asks.
//
// The desktop's way is the portal org.freedesktop.portal.OpenURI on the
// session bus when it is there, else `xdg-open` run with an argument
// vector, never a shell. Tests replace it with a recorder (setURLOpener).
//
// Threads: any. Opening never blocks the caller: the desktop is asked on a
// queue of its own, and its failures are logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/dispatch.h"

namespace platform::workspace {

// The battery settings pane as the Mac names it, and its file URL under the
// system root.
inline constexpr std::string_view kBatterySettingsPath = "/System/Library/PreferencePanes/Battery.prefPane";
std::string batterySettingsURL();

// One plain address: letters, digits and ".", "_", "+", "-" before the "@",
// a domain of at least two labels after it; nothing a mail program would
// read as more headers or recipients.
bool isPlainMailAddress(std::string_view address);
// "mailto:" with one plain address and a query whose components are
// percent-encoded with only unreserved characters left as they are: the
// support mail. The user's mail program opens it as a draft.
bool isSafeMailtoURL(std::string_view url);

// Whether `url` may be opened; `why` receives the reason for a refusal.
bool mayOpenURL(std::string_view url, std::string* why = nullptr);

// Told, on the main queue, that the desktop could not open a URL, with why
// in a sentence.
using OpenFailure = std::function<void(const std::string& why)>;

// What hands a URL to the desktop; called only with URLs that may be opened.
class URLOpener {
 public:
  virtual ~URLOpener() = default;
  virtual void open(const std::string& url) = 0;
  // The same, telling `failed` when the desktop says it could not. An
  // opener that cannot tell never calls it.
  virtual void open(const std::string& url, OpenFailure failed) {
    (void)failed;
    open(url);
  }
};

// The portal on the session bus, else xdg-open.
class DesktopURLOpener final : public URLOpener {
 public:
  struct Options {
    // Looked up on PATH.
    std::string xdgOpen = "xdg-open";
    // How long the portal may take to answer.
    dispatch::Duration portalTimeout = std::chrono::seconds(5);
  };
  DesktopURLOpener();
  explicit DesktopURLOpener(Options options);
  void open(const std::string& url) override;
  // The opener's own output goes nowhere (xdg-open says one line for each
  // program it tries); what failed is logged once and handed to `failed`.
  void open(const std::string& url, OpenFailure failed) override;

 private:
  Options _options;
  dispatch::QueuePtr _queue;
};

// Opens `url` when it may be opened; answers false (and logs why) when it
// is refused. Answers before the desktop has done it.
bool openURL(std::string_view url);
// The same through `opener` instead of the process's; `failed` hears, on the
// main queue, when the desktop could not open it.
bool openURL(URLOpener& opener, std::string_view url, OpenFailure failed = nullptr);

// What openURL() hands URLs to: a DesktopURLOpener unless replaced; nullptr
// restores it.
std::shared_ptr<URLOpener> urlOpener();
void setURLOpener(std::shared_ptr<URLOpener> opener);

}  // namespace platform::workspace
