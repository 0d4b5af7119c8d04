/*
 * Builds an isolated run for the end-to-end tests. The constructor prepares a system root with the
 * build's anchors, points this process and the child programs at it through environment variables,
 * starts a private bus and a simmac server, and throws unless simmac answers a status command. The
 * member functions then launch the bundle's program, kalventoctl or any other program with the
 * run's environment, drive simmac through its command line, and inspect what installing left under
 * the root or which process runs the installed helper. The destructor resets the process-wide
 * system root to "/" and clears the current machine.
 */
#include "tests/Kalvento/end_to_end_support.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "platform/cf/plist.h"
#include "platform/cf/value.h"
#include "platform/machine/machine.h"
#include "platform/paths/paths.h"

namespace endtoend {

namespace {

// Every installed file name and the helper's log name are built from kLabel, so installedFiles(),
// helperPid() and helperLog() agree only while all of them derive from it.
constexpr const char* kLabel = "de.quorvantis.kalvento.helper";

// A system root holding the build's anchor, so signatures check as on the
// machine the build is for, and the runtime support installing looks for.
fs::path prepareRoot(const fs::path& root) {
  const fs::path anchors = "System/Library/Security/anchors.pem";
  fs::create_directories((root / anchors).parent_path());
  // copy_file with default options fails if the target already exists, so each Run needs a root of
  // its own; _dir is a new temporary directory for every run.
  fs::copy_file(fs::path(KV_SYSTEM_ROOT) / anchors, root / anchors);
  fs::create_directories(root / "usr/lib/swift");
  return root;
}

// This process's settings and analytics live as long as it does and may
// write after a run has ended, so they get folders of the process's own.
void useProcessUserFolders() {
  // The static folder is made once and lives until the process ends, so every Run in this process
  // shares it, while child programs get the run's own config and data folders through _appEnv.
  static const testsupport::TempDir folders{"kalvento-e2e-user"};
  setenv("XDG_CONFIG_HOME", (folders.path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (folders.path() / "data").c_str(), 1);
}

}  // namespace

std::vector<std::string> installedFiles() {
  // helperPid() takes the first entry as the helper's executable, so the executable has to stay
  // first.
  return {std::string("Library/PrivilegedHelperTools/") + kLabel,
          std::string("Library/LaunchDaemons/") + kLabel + ".plist",
          std::string("usr/share/dbus-1/system-services/") + kLabel + ".service",
          std::string("etc/dbus-1/system.d/") + kLabel + ".conf"};
}

std::vector<std::string> presentInstalledFiles(const fs::path& systemRoot) {
  std::vector<std::string> found;
  for (const auto& file : installedFiles()) {
    if (fs::exists(systemRoot / file)) found.push_back(file);
  }
  return found;
}

// _dir is declared before _root and _root before _bus, so the root exists before the bus is built
// on it; reordering those members would break the constructor.
Run::Run(const std::string& profile, testsupport::PrivateBus::Limits limits)
    : _root(prepareRoot(_dir.path() / "root")), _bus(_root, limits) {
  _env.set("KALVENTO_SYSTEM_ROOT", _root.string());
  _env.set("KALVENTO_MACHINE", "simmac");
  useProcessUserFolders();
  _appEnv = {{"KALVENTO_SYSTEM_ROOT", _root.string()},
             {"KALVENTO_MACHINE", "simmac"},
             {"XDG_CONFIG_HOME", (_dir.path() / "config").string()},
             {"XDG_DATA_HOME", (_dir.path() / "data").string()}};
  platform::paths::setSystemRoot(_root);
  platform::machine::setCurrent(nullptr);

  // simmac logs to a file in the run's folder, which the error below reads back if it never
  // starts.
  _simmac = std::make_unique<testsupport::Process>(testsupport::Process::Options{
      .args = {SIMMAC_EXECUTABLE, "serve", "--profile", profile, "--speed", "0.001", "--system-root", _root.string()},
      .output = _dir.path() / "simmac.log"});
  // eventually polls simmac's status command until it exits with 0; if it never does, the
  // constructor throws, so a Run never exists without a serving simmac.
  if (!testsupport::eventually([&] { return simmac({"status"}) == 0; })) {
    throw std::runtime_error("simmac did not start: " + testsupport::readFile(_dir.path() / "simmac.log"));
  }
}

Run::~Run() {
  platform::machine::setCurrent(nullptr);
  platform::paths::setSystemRoot("/");
}

int Run::app(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> command{std::string(KALVENTO_BUNDLE) + "/Contents/MacOS/Kalvento"};
  command.insert(command.end(), args.begin(), args.end());
  return program(command, output);
}

int Run::ctl(const std::vector<std::string>& args, std::string* output, const std::map<std::string, std::string>& env) {
  std::vector<std::string> command{KALVENTOCTL};
  command.insert(command.end(), args.begin(), args.end());
  // The caller's variables override same-named ones from _appEnv, e.g. a DBUS_SYSTEM_BUS_ADDRESS
  // that points at no bus.
  auto all = _appEnv;
  for (const auto& [name, value] : env) all[name] = value;
  return testsupport::run(command, output, all);
}

int Run::program(const std::vector<std::string>& command, std::string* output) {
  return testsupport::run(command, output, _appEnv);
}

void Run::writeSettingsWithChargeControlOn() {
  platform::cf::Dictionary settings;
  settings.set("EnableChargeControlKey", platform::cf::Value(true));
  settings.set("DefaultsIsFirstStartKey", platform::cf::Value(false));
  settings.set("DefaultsAskToLaunchAtLoginV2Key", platform::cf::Value(false));
  fs::create_directories(folder() / "config");
  // The file goes into the config folder that _appEnv's XDG_CONFIG_HOME names, so the bundle's
  // program started by this run reads it.
  platform::cf::writePlistFileAtomically(folder() / "config/de.quorvantis.kalvento.plist", settings);
}

std::unique_ptr<testsupport::Process> Run::startApp(const std::vector<std::string>& args, const fs::path& output,
                                                    const std::map<std::string, std::string>& extra,
                                                    std::optional<uid_t> uid) {
  std::vector<std::string> command{std::string(KALVENTO_BUNDLE) + "/Contents/MacOS/Kalvento"};
  command.insert(command.end(), args.begin(), args.end());
  // The menu-bar application, without a screen; its own runtime folder.
  auto env = _appEnv;
  env["QT_QPA_PLATFORM"] = "offscreen";
  const fs::path runtime = _dir.path() / "runtime";
  fs::create_directories(runtime);
  // The XDG base-directory rules ask for a runtime folder that only its owner may use.
  fs::permissions(runtime, fs::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = runtime.string();
  env["XDG_CACHE_HOME"] = (_dir.path() / "cache").string();
  // Applied last, so `extra` can also replace QT_QPA_PLATFORM or the folders set above.
  for (const auto& [name, value] : extra) env[name] = value;
  return std::make_unique<testsupport::Process>(
      testsupport::Process::Options{.args = command, .env = env, .uid = uid, .output = output});
}

bool Run::installHelper(std::string* output) {
  std::string said;
  const int status = ctl({"install"}, &said);
  // The output is handed back on success too, so callers can check its text.
  if (output) *output = said;
  return status == 0;
}

int Run::simmac(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> command{SIMMAC_EXECUTABLE};
  command.insert(command.end(), args.begin(), args.end());
  return testsupport::run(command, output);
}

std::string Run::status() {
  std::string output;
  simmac({"status"}, &output);
  return output;
}

// A plain substring search over the whole status text, so several keys that must appear together
// are passed as one string, e.g. "CH0C=00 CH0J=00 ACLC=4".
bool Run::shows(const std::string& part) { return status().find(part) != std::string::npos; }

std::optional<pid_t> Run::helperPid() const {
  // weakly_canonical resolves links in the root, matching the resolved path that /proc's exe link
  // holds; a running binary whose file was deleted reads with " (deleted)" appended, so a helper
  // still running after uninstalling is found.
  const std::string installed = fs::weakly_canonical(_root / installedFiles()[0]).string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    // Entries whose exe link cannot be read set `error` and are skipped, so stoi only ever sees
    // the name of a process folder.
    const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
    if (!error && (exe == installed || exe == installed + " (deleted)")) {
      return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
  }
  return std::nullopt;
}

std::string Run::helperLog() const { return testsupport::readFile(_root / "var/log" / (std::string(kLabel) + ".log")); }

std::vector<std::string> Run::files() const {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(_root)) {
    if (!entry.is_directory()) found.push_back(fs::relative(entry.path(), _root).string());
  }
  // Sorted so that two listings compare equal however the directory iterator orders them.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace endtoend
