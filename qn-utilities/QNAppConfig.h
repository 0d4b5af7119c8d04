// Values the maker can change without a release (support address, web pages,
// analytics switches, extra supported models), from a property list on the
// configuration server, cached in Application Support, with a copy in the
// application bundle as fallback.
//
// What comes from the server is outside input: a value of the wrong kind
// reads as absent, a URL that is not https reads as absent, and a reply that
// is too large, too deep or not a dictionary changes nothing.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/cf/value.h"
#include "platform/defaults/defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/url/url.h"

class QNAppConfig;

class QNAppConfigDelegate {
 public:
  virtual ~QNAppConfigDelegate() = default;
  // Called once for each delegate set, on a background thread, when the
  // first fetch has completed, or soon after it is set when that fetch
  // completed before.
  virtual void appConfigDelegateIsReady(QNAppConfig& /*config*/) {}
};

class QNAppConfig : public std::enable_shared_from_this<QNAppConfig> {
 public:
  // Info.plist key naming the configuration server, e.g.
  // "https://kalvento.quorvantis.de".
  static constexpr std::string_view kServerInfoKey = "KalventoConfigurationServer";
  static constexpr std::string_view kConfigurationsPath = "/kalvento/configurations/";
  static constexpr std::string_view kDateLastConfigUpdateKey = "QNDefaultsDateLastConfigUpdateKey";
  static constexpr size_t kMaxConfigurationBytes = 256u << 10;
  static constexpr int kMaxConfigurationDepth = 8;

  struct Environment {
    std::shared_ptr<const platform::bundle::Bundle> bundle;  // may be absent
    std::shared_ptr<platform::defaults::UserDefaults> defaults;
    std::filesystem::path cacheFolder;
  };

  // The one configuration of the run; the first call creates it and runs setup().
  static std::shared_ptr<QNAppConfig> sharedAppConfiguration();

  explicit QNAppConfig(Environment environment);
  ~QNAppConfig();
  QNAppConfig(const QNAppConfig&) = delete;
  QNAppConfig& operator=(const QNAppConfig&) = delete;

  std::shared_ptr<QNAppConfig> setup();
  // Starts one fetch.
  void load();
  // Takes the reply of a fetch of `url` as a finished load hands it over, so
  // that a reply can be given without a server (the fuzz target).
  void completeFetch(const std::string& url, const platform::url::Response& response) { _completion(url, response); }
  // Starts a fetch when a day has passed since the last good one; answers
  // whether the last fetch delivered a configuration (false while one runs).
  bool update();

  std::optional<std::string> email() const;
  std::optional<std::string> appUrl() const;
  std::optional<std::string> helpUrl() const;
  std::optional<std::string> version() const;
  std::optional<std::string> newsUrl() const;
  std::optional<std::vector<std::string>> modelIdentifiers() const;
  // Each switch answers true (off) until the first fetch has completed.
  bool killSwitch() const;
  bool optOut() const;
  bool appOptOut() const;
  bool userOptOut() const;
  bool logOptOut() const;

  QNAppConfigDelegate* delegate() const;
  // Not retained: the delegate must outlive the configuration or be reset.
  // Once reset, it is not called any more: a call that runs holds up the
  // reset until it returns.
  void setDelegate(QNAppConfigDelegate* delegate);

  bool isReady() const { return _ready.load(); }
  size_t completedFetches() const { return _completedFetches.load(); }

  // Application Support, created when missing.
  static std::filesystem::path applicationSupportFolder();
  // "app-config-<short version, blanks as '-'>.plist"
  std::string configFileName() const;
  std::filesystem::path configFilePath() const { return _configFilePath; }
  // Absent when the bundle names no server.
  std::optional<std::string> configURL() const;
  // The 30-minute check timer; absent until setup() has run on the main queue.
  platform::dispatch::Timer* updateTimer() const;

 private:
  std::shared_ptr<const platform::cf::Dictionary> configDict() const;
  std::optional<std::string> stringFor(std::string_view key) const;
  std::optional<std::string> httpsUrlFor(std::string_view key) const;
  bool switchFor(std::string_view key) const;

  void _loadLocalConfiguration();
  std::optional<platform::cf::Dictionary> _savedConfigDict() const;
  void _saveConfiguration(const platform::cf::Dictionary& config);
  void _checkForUpdatesContinously(int minutes);
  void _completion(const std::string& url, const platform::url::Response& response);
  void _tellReady(QNAppConfigDelegate* delegate);

  const Environment _environment;
  const std::filesystem::path _configFilePath;

  std::atomic<bool> _updated{false};
  std::atomic<bool> _ready{false};
  std::atomic<bool> _saidNoServer{false};  // said once a run, not at every fetch
  std::atomic<size_t> _completedFetches{0};

  // Readiness and the delegate change together under it, so a delegate set
  // as the first fetch completes hears of it exactly once. Recursive: the
  // delegate may read or reset itself from its call.
  mutable std::recursive_mutex _delegateMutex;
  QNAppConfigDelegate* _delegate = nullptr;
  QNAppConfigDelegate* _toldDelegate = nullptr;

  mutable std::mutex _mutex;
  std::shared_ptr<const platform::cf::Dictionary> _configDict;
  std::unique_ptr<platform::dispatch::Timer> _updateTimer;
  std::mutex _saveMutex;
};
