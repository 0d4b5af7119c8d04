// The remote configuration: a server reply taken and every value read.
// Beside a cached configuration, as the application takes it.
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/defaults/defaults.h"
#include "platform/log/log.h"
#include "qn-utilities/QNAppConfig.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCached =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>0</key><string>support@quorvantis.de</string><key>1</key><string>https://kalvento.quorvantis.de/</string>"
    "<key>3</key><string>1</string><key>5</key><false/><key>11</key><array><string>Mac14,2</string></array>"
    "</dict></plist>\n";

fs::path folder;
std::shared_ptr<platform::defaults::UserDefaults> prefs;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::log::setSink([](platform::log::Level, std::string_view) {});
  // Each run writes the cache and the settings with fsync: memory is faster.
  // A folder per process, named by its pid; a crash leaves its folder behind,
  // so the folders of processes that have gone are removed first.
  std::error_code error;
  const fs::path parent = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  const std::string prefix = "kalvento-fuzz-appconfig-";
  for (const auto& entry : fs::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + prefix.size(), nullptr, 10));
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), error);
  }
  folder = parent / (prefix + std::to_string(getpid()));
  fs::remove_all(folder, error);
  fs::create_directories(folder, error);
  if (error) fuzz::violated("cannot make the folder");
  prefs = std::make_shared<platform::defaults::UserDefaults>(folder / "prefs.plist", std::nullopt);
  std::atexit([] {
    prefs.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = std::make_shared<QNAppConfig>(QNAppConfig::Environment{nullptr, prefs, folder});
  std::ofstream(config->configFilePath(), std::ios::binary | std::ios::trunc) << kCached;

  platform::url::Response reply{.statusCode = 200, .body = std::vector<uint8_t>(data, data + size)};
  config->completeFetch("https://kalvento.quorvantis.de/kalvento/configurations//app-config-.plist", reply);
  if (!config->isReady()) fuzz::violated("a finished fetch makes the configuration ready");

  if (auto email = config->email(); email && email->find_first_of("?&,;<> \r\n") != std::string::npos) {
    fuzz::violated("the support address is a bare address");
  }
  (void)config->appUrl();
  (void)config->helpUrl();
  (void)config->version();
  (void)config->newsUrl();
  (void)config->modelIdentifiers();
  (void)config->killSwitch();
  (void)config->optOut();
  (void)config->appOptOut();
  (void)config->userOptOut();
  (void)config->logOptOut();
  return 0;
}
