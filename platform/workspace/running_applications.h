// The workspace's running applications: every process whose executable lies
// inside an application bundle (".../Name.app/Contents/MacOS/..."), with the
// bundle identifier from that bundle's "Contents/Info.plist".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::workspace {

struct RunningApplication {
  pid_t processIdentifier = 0;
  // "CFBundleIdentifier"; absent when the bundle has no readable one.
  std::optional<std::string> bundleIdentifier;
  std::filesystem::path bundlePath;  // ".../Name.app"
  std::filesystem::path executablePath;
};

class RunningApplications {
 public:
  virtual ~RunningApplications() = default;
  virtual std::vector<RunningApplication> runningApplications() = 0;
};

// Names a scope of the processes that count: when this process's
// environment sets it, only processes whose environment sets it to the same
// value are running applications. Runs of the system side by side on one
// machine (tests) so do not see each other's applications; a real machine
// never sets it.
inline constexpr const char* kScopeVariable = "KALVENTO_RUNNING_APPLICATIONS_SCOPE";

// What identifies the bus an address names: the transport and its keys,
// without the server's "guid", a unix path lexically normal with "/var/run"
// read as "/run"; only the first of a list of addresses counts. Two
// spellings of one bus's address answer the same text.
std::string busIdentity(const std::string& address);
// The system bus a process reaches: its DBUS_SYSTEM_BUS_ADDRESS, else the
// standard socket.
inline constexpr const char* kStandardSystemBus = "unix:path=/run/dbus/system_bus_socket";

// Reads the process table under `procRoot`. A pass costs one readlink per
// process; Info.plist files are read only for processes inside a bundle, and
// read again only when the file changes.
class ProcessTable final : public RunningApplications {
 public:
  // `scope`: see kScopeVariable; by default this process's. `systemBus`:
  // when given, only processes whose system bus is that one (busIdentity)
  // count: a simulated machine's helper sees the applications of its own
  // machine, not those of another run on the same computer.
  explicit ProcessTable(std::filesystem::path procRoot = "/proc",
                        std::optional<std::string> scope = scopeOfThisProcess(),
                        std::optional<std::string> systemBus = std::nullopt);
  ~ProcessTable() override;
  std::vector<RunningApplication> runningApplications() override;

  static std::optional<std::string> scopeOfThisProcess();

 private:
  struct Cache;
  bool counts(pid_t pid) const;

  std::filesystem::path _procRoot;
  std::optional<std::string> _scope;
  std::optional<std::string> _systemBus;  // its busIdentity
  std::unique_ptr<Cache> _cache;
};

struct ProcessExecutable {
  pid_t processIdentifier = 0;
  std::string executable;  // the target of /proc/<pid>/exe as it reads
};

// Every process under `procRoot` with its executable; kernel threads and
// processes that end meanwhile are left out.
std::vector<ProcessExecutable> processExecutables(const std::filesystem::path& procRoot = "/proc");

// The bundle folder an executable path lies in; absent when it lies in none.
// The innermost bundle wins, so a helper application nested inside another
// bundle counts as itself.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

// What the product asks; a ProcessTable unless replaced (tests replace it).
std::shared_ptr<RunningApplications> shared();
// nullptr restores the process table.
void setShared(std::shared_ptr<RunningApplications> source);

}  // namespace platform::workspace
