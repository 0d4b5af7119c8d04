// Test support shared by every test folder: temporary folders, child
// processes and a private bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kalvento-test");
  // A fresh folder (mode 0755) that only root may write, inside folders that
  // only root may write all the way up to "/", on a file system that allows
  // programs to run: the system temp folder is not one, since everyone may
  // write it. For programs the helper agrees to run.
  static TempDir rootOnly(const std::string& prefix = "kalvento-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return _path; }
  std::filesystem::path operator/(const std::string& name) const { return _path / name; }

 private:
  TempDir(const std::filesystem::path& base, const std::string& prefix, std::filesystem::perms perms);

  std::filesystem::path _path;
};

// A child process with its standard output and error sent to a file.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;                // args[0] is the program
    std::map<std::string, std::string> env;       // added to (or replacing) ours
    std::optional<uid_t> uid;                     // run as this user (we must be root)
    std::optional<std::filesystem::path> output;  // stdout and stderr; default /dev/null
  };
  explicit Process(Options options);
  ~Process();  // kills (SIGKILL) and reaps a child that still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return _pid; }
  bool running();
  // Waits for the exit; the exit status, 128 + signal for a killed child, or
  // nothing when the time ran out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill(int signal);

 private:
  pid_t _pid = -1;
  std::optional<int> _status;
};

// Runs a command to its end; answers its exit status and fills `output`.
int run(const std::vector<std::string>& args, std::string* output = nullptr,
        const std::map<std::string, std::string>& env = {});

// A private dbus-daemon that stands for the system bus (and the session
// bus). Its address goes to DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS of this process while it lives. Services found in
// `serviceDir()` are activated on demand.
class PrivateBus {
 public:
  // What the bus allows each user: the tests' floods open more connections
  // than a system bus allows one user (256); benchmarks of floods take the
  // system bus's own limits, dbus-daemon's defaults.
  enum class Limits { tests, systemBus };

  PrivateBus();
  // A bus of the system root `systemRoot`, as installing a helper expects:
  // activation files in its usr/share/dbus-1/system-services and policies in
  // its etc/dbus-1/system.d (both made when missing).
  explicit PrivateBus(const std::filesystem::path& systemRoot, Limits limits = Limits::tests);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return _address; }
  const std::filesystem::path& serviceDir() const { return _serviceDir; }
  // Writes an activation file for `name` that runs `command`.
  void addService(const std::string& name, const std::string& command);
  // Makes the daemon read its service folder again.
  void reload();

 private:
  void start(const std::string& policies, Limits limits = Limits::tests);

  TempDir _dir;
  std::filesystem::path _serviceDir;
  std::string _address;
  pid_t _pid = -1;
};

// A bus address whose socket takes connections but never answers, as a
// stopped dbus-daemon would. Closing it resets the connections it holds.
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  const std::string& address() const { return _address; }
  // Whether a client has connected and waits to be heard.
  bool hasCaller() const;
  void close();

 private:
  TempDir _dir{"silent-bus"};
  std::string _address;
  int _fd = -1;
};

// Held by tests that run programs from an application bundle, or count on
// none running: the helper's watchdog looks at the machine's processes. While
// it lives, this process and every process it starts (the bus, the helper,
// the applications) carry a scope of their own, and only applications of the
// same scope count as running (platform/workspace), so runs side by side on
// one machine do not see each other's applications.
class RunningApplicationsScope {
 public:
  RunningApplicationsScope();
  ~RunningApplicationsScope();
  RunningApplicationsScope(const RunningApplicationsScope&) = delete;
  RunningApplicationsScope& operator=(const RunningApplicationsScope&) = delete;

  const std::string& value() const { return _value; }

 private:
  std::string _value;
  std::optional<std::string> _previous;
};

// A user id that is not root, for tests of privilege checks.
uid_t unprivilegedUid();

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace testsupport
