/*
 * Holds a configuration dictionary that is replaced whole on each change and read as a shared
 * snapshot under _mutex. setup() first loads the cached file or, failing that, the bundled copy,
 * then starts a fetch, then schedules a repeating check on the main queue. A completed fetch
 * parses the reply, swaps in the new dictionary, writes it to the cache when its version differs,
 * and on the first completion marks the object ready and tells the delegate once. Accessors filter
 * what they read, so a value of the wrong kind or shape reads as absent.
 */
#include "qn-utilities/QNAppConfig.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <system_error>

#include "platform/cf/plist.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace fs = std::filesystem;
using platform::cf::Dictionary;
using platform::cf::Value;
namespace dispatch = platform::dispatch;

namespace {

// Reading the cached file and parsing a server reply share these bounds on size and nesting depth.
constexpr platform::cf::PlistLimits kLimits{QNAppConfig::kMaxConfigurationBytes, QNAppConfig::kMaxConfigurationDepth};

void NSLog(const std::string& line) { platform::log::write(line); }

// A bare address: it goes into a mailto link, so nothing that could add
// recipients, headers or a body to it.
bool isPlainAddress(const std::string& text) {
  // Exactly one '@', with text on both sides: "a@b" passes, while "@b", "a@" and "a@b@c" are
  // refused.
  if (text.empty() || text.size() > 254) return false;
  const size_t at = text.find('@');
  if (at == 0 || at == std::string::npos || at + 1 == text.size() || text.find('@', at + 1) != std::string::npos)
    return false;
  // Control bytes, space, DEL and the listed punctuation refuse the address; bytes from 0x80 up
  // pass, since each byte is read as unsigned char.
  return std::none_of(text.begin(), text.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7F ||
           std::string_view("?&#/:;,<>()[]\\\"'%=").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The same time on the next calendar day (23 or 25 hours across a change of
// daylight saving time).
std::optional<double> oneDayLater(platform::cf::Date date) {
  const double unix = date.unixSeconds();
  // A NaN fails this comparison too, so it also gives no date.
  if (!(std::fabs(unix) < 1e15)) return std::nullopt;  // no time_t holds it (or not a number)
  std::time_t whole = static_cast<std::time_t>(std::floor(unix));
  std::tm local{};
  if (!localtime_r(&whole, &local)) return std::nullopt;
  // mktime normalises an overflowing day, so the 31st becomes the 1st of the next month, and
  // tm_isdst = -1 lets it choose daylight saving time for the new day.
  local.tm_mday += 1;
  local.tm_isdst = -1;
  std::time_t next = std::mktime(&local);
  if (next == static_cast<std::time_t>(-1)) return std::nullopt;
  // The fraction dropped by floor is added back, so 100.25 Unix seconds maps to next + 0.25; the
  // result is in reference-date seconds.
  return platform::cf::Date::fromUnix(static_cast<double>(next) + (unix - std::floor(unix))).secondsSinceReferenceDate;
}

}  // namespace

std::shared_ptr<QNAppConfig> QNAppConfig::sharedAppConfiguration() {
  // A function-local static is built once, even when the first calls race; make_shared is needed
  // because setup() calls shared_from_this().
  static const std::shared_ptr<QNAppConfig> shared = [] {
    auto config = std::make_shared<QNAppConfig>(Environment{
        platform::bundle::mainBundle(), platform::defaults::UserDefaults::standard(), applicationSupportFolder()});
    return config->setup();
  }();
  return shared;
}

// _configFilePath is initialised after _environment because it is declared after it, so
// configFileName() can already read the bundle here.
QNAppConfig::QNAppConfig(Environment environment)
    : _environment(std::move(environment)), _configFilePath(_environment.cacheFolder / configFileName()) {}

QNAppConfig::~QNAppConfig() {
  // Stops the timer under the same lock its setter uses; the timer's callback holds only a weak
  // pointer.
  std::lock_guard lock(_mutex);
  if (_updateTimer) _updateTimer->invalidate();
  _updateTimer.reset();
  _configDict.reset();
}

std::shared_ptr<QNAppConfig> QNAppConfig::setup() {
  {
    std::lock_guard lock(_delegateMutex);
    // Readiness is cleared under the delegate lock, which also guards the delegate, so a delegate
    // set now waits for the fetch below.
    _ready = false;
  }
  _loadLocalConfiguration();
  load();
  // The timer is started later on the main queue; if the configuration is gone by then, nothing is
  // scheduled.
  dispatch::mainQueue()->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->_checkForUpdatesContinously(30);
  });
  return shared_from_this();
}

// --- names and places --------------------------------------------------------

fs::path QNAppConfig::applicationSupportFolder() {
  const fs::path folder = platform::paths::applicationSupportDir();
  std::error_code error;
  // A failure is only logged, and the path is returned anyway.
  fs::create_directories(folder, error);
  if (error) NSLog("Failed to create folder " + folder.string());
  return folder;
}

std::string QNAppConfig::configFileName() const {
  std::string version;
  // With no bundle or no version, the name becomes "app-config-.plist"; "2.1 beta" gives
  // "app-config-2.1-beta.plist".
  if (_environment.bundle) version = _environment.bundle->stringForInfoKey("CFBundleShortVersionString").value_or("");
  std::replace(version.begin(), version.end(), ' ', '-');
  return "app-config-" + version + ".plist";
}

std::optional<std::string> QNAppConfig::configURL() const {
  if (!_environment.bundle) return std::nullopt;
  auto server = _environment.bundle->stringForInfoKey(kServerInfoKey);
  if (!server || server->empty()) return std::nullopt;
  while (!server->empty() && server->back() == '/') server->pop_back();
  return *server + std::string(kConfigurationsPath) + "/" + configFileName();
}

dispatch::Timer* QNAppConfig::updateTimer() const {
  std::lock_guard lock(_mutex);
  return _updateTimer.get();
}

// --- values ----------------------------------------------------------------------

std::shared_ptr<const Dictionary> QNAppConfig::configDict() const {
  std::lock_guard lock(_mutex);
  // Callers keep their copy of the pointer, so a fetch that replaces the dictionary never changes
  // one they are still reading.
  return _configDict;
}

std::optional<std::string> QNAppConfig::stringFor(std::string_view key) const {
  auto config = configDict();
  return config ? config->getString(key) : std::nullopt;
}

std::optional<std::string> QNAppConfig::httpsUrlFor(std::string_view key) const {
  auto text = stringFor(key);
  if (text && !platform::url::isHttps(*text)) return std::nullopt;
  return text;
}

bool QNAppConfig::switchFor(std::string_view key) const {
  // Before the first fetch completes, every switch reads true.
  if (!_ready) return true;
  auto config = configDict();
  const Value* value = config ? config->find(key) : nullptr;
  // A missing key reads false, a Boolean as itself, a number as true unless it is zero (2 is true,
  // 0.0 is false), and any other kind reads false.
  if (!value) return false;
  if (auto b = value->asBool()) return *b;
  if (auto n = value->asNumber()) return *n != 0;
  return false;
}

std::optional<std::string> QNAppConfig::email() const {
  auto text = stringFor("0");
  // An address that isPlainAddress refuses reads as absent rather than being passed on.
  if (text && !isPlainAddress(*text)) return std::nullopt;
  return text;
}
std::optional<std::string> QNAppConfig::appUrl() const { return httpsUrlFor("1"); }
std::optional<std::string> QNAppConfig::helpUrl() const { return httpsUrlFor("2"); }
std::optional<std::string> QNAppConfig::version() const { return stringFor("3"); }
bool QNAppConfig::killSwitch() const { return switchFor("4"); }
bool QNAppConfig::optOut() const { return switchFor("5"); }
bool QNAppConfig::appOptOut() const { return switchFor("6"); }
bool QNAppConfig::userOptOut() const { return switchFor("7"); }
bool QNAppConfig::logOptOut() const { return switchFor("8"); }
// What URL loading accepts (https, or http to loopback), so a news page on a
// local server can be shown and tested.
std::optional<std::string> QNAppConfig::newsUrl() const {
  auto text = stringFor("9");
  if (text && !platform::url::isAllowed(*text)) return std::nullopt;
  return text;
}

std::optional<std::vector<std::string>> QNAppConfig::modelIdentifiers() const {
  auto config = configDict();
  const auto* array = config ? config->getArray("11") : nullptr;
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : *array) {
    const std::string* text = item.asString();
    // One non-string element makes the whole list absent; an empty array gives an empty list.
    if (!text) return std::nullopt;
    out.push_back(*text);
  }
  return out;
}

// --- loading -------------------------------------------------------------------

std::optional<Dictionary> QNAppConfig::_savedConfigDict() const {
  std::error_code error;
  // Only a path that does not exist is skipped quietly; anything else that cannot be read as a
  // dictionary is logged.
  if (fs::symlink_status(_configFilePath, error).type() == fs::file_type::not_found) return std::nullopt;
  std::string why;
  try {
    Value saved = platform::cf::readPlistFile(_configFilePath, kLimits, false);
    if (auto* dictionary = saved.asDictionary()) return std::move(*dictionary);
    why = "it holds no dictionary";
  } catch (const std::exception& e) {
    why = e.what();
  }
  NSLog("Cached configuration " + _configFilePath.string() + " cannot be read (" + why + "); not using it");
  return std::nullopt;
}

void QNAppConfig::_loadLocalConfiguration() {
  platform::fileio::removeAbandonedTemporaryFiles(_configFilePath);
  std::optional<Dictionary> config = _savedConfigDict();
  // The bundled copy is read only when there is no usable cache.
  if (!config && _environment.bundle) {
    if (auto resource = _environment.bundle->pathForResource("app-config", "plist")) {
      try {
        Value bundled = platform::cf::readPlistFile(*resource, kLimits);
        if (auto* dictionary = bundled.asDictionary()) config = std::move(*dictionary);
      } catch (const std::exception& e) {
        NSLog("Bundled configuration " + resource->string() + " cannot be read: " + e.what());
      }
    }
  }
  std::lock_guard lock(_mutex);
  // With neither source, the dictionary is null and every value reads as absent.
  _configDict = config ? std::make_shared<const Dictionary>(std::move(*config)) : nullptr;
}

void QNAppConfig::load() {
  _updated = false;
  const std::string url = configURL().value_or("");
  // The exchange makes this message appear once per object, whatever the number of fetches.
  if (url.empty() && !_saidNoServer.exchange(true))
    NSLog("No configuration server is set (Info.plist key " + std::string(kServerInfoKey) + ")");
  platform::url::Request request{.url = url, .timeout = dispatch::seconds(10), .maxBodyBytes = kMaxConfigurationBytes};
  // A reply that arrives after the configuration is destroyed finds no object and is dropped.
  platform::url::loadAsync(std::move(request), [weak = weak_from_this(), url](platform::url::Response response) {
    if (auto self = weak.lock()) self->_completion(url, response);
  });
}

void QNAppConfig::_completion(const std::string& url, const platform::url::Response& response) {
  // Every answer that brings no configuration says so, in the same words.
  const auto keeping = [&url](const std::string& why) {
    NSLog("Configuration from " + url + " " + why + "; keeping the current values");
  };
  if (!response.completed()) {
    // A build without a server has said so once already.
    if (!url.empty()) keeping("could not be loaded (" + response.error + ")");
  } else if (response.statusCode != 200) {
    keeping("was answered with HTTP status " + std::to_string(response.statusCode));
  } else if (response.body.empty()) {
    keeping("was answered without data");
  } else {
    // Every reply with data counts as a fetch, so a server that sends
    // something unreadable is asked again tomorrow, not every half hour.
    _environment.defaults->setObject(kDateLastConfigUpdateKey, platform::cf::Date::now());
    _environment.defaults->synchronize();
    std::optional<Dictionary> config;
    try {
      Value parsed = platform::cf::parsePlist(std::span<const uint8_t>(response.body), kLimits);
      if (auto* dictionary = parsed.asDictionary())
        config = std::move(*dictionary);
      else
        keeping("is no dictionary");
    } catch (const std::exception& e) {
      keeping("cannot be read (" + std::string(e.what()) + ")");
    }
    if (config) {
      {
        std::lock_guard lock(_mutex);
        // The dictionary is copied, not moved, because it is saved below.
        _configDict = std::make_shared<const Dictionary>(*config);
      }
      _saveConfiguration(*config);
      // Set even when the cache already held this version and nothing was written.
      _updated = true;
    }
  }
  // Every outcome counts as a completed fetch and makes the object ready, including failures.
  ++_completedFetches;
  std::lock_guard lock(_delegateMutex);
  if (!_ready.exchange(true)) _tellReady(_delegate);
}

QNAppConfigDelegate* QNAppConfig::delegate() const {
  std::lock_guard lock(_delegateMutex);
  return _delegate;
}

void QNAppConfig::setDelegate(QNAppConfigDelegate* delegate) {
  std::lock_guard lock(_delegateMutex);
  _delegate = delegate;
  // When not yet ready, the first completion tells this delegate instead.
  if (!delegate || !_ready) return;
  // Told as a completing fetch tells it: on a background thread.
  dispatch::globalQueue()->async([weak = weak_from_this(), delegate] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->_delegateMutex);
    self->_tellReady(delegate);
  });
}

// Called with _delegateMutex held; only the delegate still set, and only once.
void QNAppConfig::_tellReady(QNAppConfigDelegate* delegate) {
  // A delegate reset or replaced before the queued call runs is skipped, and a delegate already
  // told is not told again.
  if (!delegate || delegate != _delegate || delegate == _toldDelegate) return;
  _toldDelegate = delegate;
  delegate->appConfigDelegateIsReady(*this);
}

void QNAppConfig::_saveConfiguration(const Dictionary& config) {
  std::lock_guard saving(_saveMutex);
  if (auto saved = _savedConfigDict()) {
    auto newVersion = config.getString("3");
    auto savedVersion = saved->getString("3");
    // An equal version string means nothing is written; if either side lacks a version, the file
    // is rewritten.
    if (newVersion && savedVersion && *newVersion == *savedVersion) return;
    std::error_code error;
    // The old file must go first; if it cannot be removed, the new configuration is not written.
    fs::remove(_configFilePath, error);
    if (error) {
      NSLog("Failed to delete configuration file '" + _configFilePath.string() + "'. Error:" + error.message());
      return;
    }
  }
  NSLog("Found new mirco update.");
  try {
    platform::cf::writePlistFileAtomically(_configFilePath, config);
  } catch (const std::exception& e) {
    NSLog("Failed to write configuration file '" + _configFilePath.string() + "'. Error:" + e.what());
    return;
  }
  _updated = true;
}

bool QNAppConfig::update() {
  _updated = false;
  // Without a stored date, or with one oneDayLater cannot shift, a fetch starts; a fetch at 09:00
  // on the 10th allows the next from 09:00 on the 11th.
  if (auto last = _environment.defaults->dateForKey(kDateLastConfigUpdateKey)) {
    if (auto next = oneDayLater(*last); next && platform::cf::Date::now().secondsSinceReferenceDate < *next)
      return _updated;
  }
  load();
  // The fetch completes asynchronously, so this is normally still the false set above.
  return _updated;
}

void QNAppConfig::_checkForUpdatesContinously(int minutes) {
  {
    std::lock_guard lock(_mutex);
    // Stops the earlier timer before the check below; the new one replaces it only at the end.
    if (_updateTimer) _updateTimer->invalidate();
  }
  update();
  // 30 minutes gives a period of 1800 seconds; each tick only calls update(), which fetches once a
  // day has passed.
  auto timer = std::make_unique<dispatch::Timer>(dispatch::mainQueue(), dispatch::seconds(minutes * 60.0),
                                                 dispatch::seconds(10), [weak = weak_from_this()] {
                                                   if (auto self = weak.lock()) self->update();
                                                 });
  timer->start();
  std::lock_guard lock(_mutex);
  _updateTimer = std::move(timer);
}
