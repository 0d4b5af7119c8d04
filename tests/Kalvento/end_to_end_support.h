// A run as scripts/run makes it, for tests and benchmarks that cross into
// the helper: a private bus standing for the system bus, simmac serving a
// profile as root, a system root of the run's own, and the application
// bundle the build lays out. The program using it is signed as the
// application, so the installed helper serves it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace endtoend {

namespace fs = std::filesystem;

// What installing writes, relative to the system root.
std::vector<std::string> installedFiles();
// Those of installedFiles() that are under `systemRoot` now.
std::vector<std::string> presentInstalledFiles(const fs::path& systemRoot);

class Run {
 public:
  // simmac's clock stands almost still, so the battery moves only when told.
  explicit Run(const std::string& profile = "macbook-air-m2",
               testsupport::PrivateBus::Limits limits = testsupport::PrivateBus::Limits::tests);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const fs::path& systemRoot() const { return _root; }
  const fs::path& folder() const { return _dir.path(); }
  std::string busAddress() const { return _bus.address(); }

  // The bundle's program, run to its end with `args`: its exit status, its
  // output in `output`.
  int app(const std::vector<std::string>& args, std::string* output = nullptr);
  // kalventoctl (its own bundle, signed as the application), run to its end
  // with `args`: its exit status, its output in `output`.
  // `env` adds to (or replaces) the run's variables.
  int ctl(const std::vector<std::string>& args, std::string* output = nullptr,
          const std::map<std::string, std::string>& env = {});
  // Any program (the first of `command`, e.g. one of a test bundle), run to
  // its end with the run's environment, as app() runs the bundle's.
  int program(const std::vector<std::string>& command, std::string* output = nullptr);
  // The bundle's program, left running without a screen (or with the one
  // `env` names: DISPLAY, QT_QPA_PLATFORM); its output goes to `output`.
  // With `uid` (we must be root), as that user: the folders it writes are
  // then that user's.
  std::unique_ptr<testsupport::Process> startApp(const std::vector<std::string>& args, const fs::path& output,
                                                 const std::map<std::string, std::string>& env = {},
                                                 std::optional<uid_t> uid = std::nullopt);
  // Installs the helper through kalventoctl; false with its output
  // in `output` when that failed.
  bool installHelper(std::string* output = nullptr);
  // The application's settings file of a user who switched charge control
  // on and was asked everything already, so a start goes straight to work.
  void writeSettingsWithChargeControlOn();

  // A simmac command ("level", "79"); its exit status.
  int simmac(const std::vector<std::string>& args, std::string* output = nullptr);
  std::string status();
  // Whether `status()` shows `part` (e.g. "CH0C=01").
  bool shows(const std::string& part);

  // The installed helper's process, while one runs.
  std::optional<pid_t> helperPid() const;
  std::string helperLog() const;
  // Every file under the system root, relative to it.
  std::vector<std::string> files() const;

 private:
  testsupport::RunningApplicationsScope _scope;
  testsupport::TempDir _dir{"kalvento-run"};
  fs::path _root;
  testsupport::ScopedEnv _env;
  testsupport::PrivateBus _bus;
  std::unique_ptr<testsupport::Process> _simmac;
  std::map<std::string, std::string> _appEnv;
};

}  // namespace endtoend
