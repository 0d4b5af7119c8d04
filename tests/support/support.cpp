/*
 * Implements the process, folder and bus helpers. TempDir makes a unique folder with mkdtemp and
 * removes it when destroyed; Process forks a child with a merged environment and redirected output
 * and kills it if it still runs at destruction; run forks, captures combined output through a pipe
 * and waits. PrivateBus writes a dbus-daemon configuration into its TempDir, starts the daemon
 * through run and points both bus address variables at it until destroyed. eventually is the
 * polling loop the other waits build on.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/workspace/running_applications.h"

extern char** environ;

namespace testsupport {
namespace {

// The pointers borrow from strings, which must outlive the result unchanged; the trailing null
// ends the list as execve expects.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Entries without '=' are dropped, extra overrides inherited names, and the result is sorted by
// name since it comes from a std::map.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Shell-style codes: exit 3 gives 3, death by SIGKILL (9) gives 137, anything else gives -1.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

TempDir::TempDir(const std::string& prefix)
    // Other users may need to reach in.
    : TempDir(std::filesystem::temp_directory_path(), prefix, std::filesystem::perms::all) {}

TempDir::TempDir(const std::filesystem::path& base, const std::string& prefix, std::filesystem::perms perms) {
  std::string templ = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in templ in place, which then names the created folder.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  _path = templ;
  std::filesystem::permissions(_path, perms);
}

TempDir TempDir::rootOnly(const std::string& prefix) {
  // Walks from the folder up to / with lstat, so a symbolic link at any step fails; every step
  // must be a root-owned directory with no group or other write bit.
  auto onlyRootWrites = [](std::filesystem::path folder) {
    for (;;) {
      struct stat info {};
      if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
          (info.st_mode & (S_IWGRP | S_IWOTH))) {
        return false;
      }
      if (folder == folder.parent_path()) return true;
      folder = folder.parent_path();
    }
  };
  // Programs run from it, so its file system must allow that (Debian mounts
  // /run noexec).
  auto allowsPrograms = [](const char* folder) {
    struct statvfs system {};
    return ::statvfs(folder, &system) == 0 && !(system.f_flag & ST_NOEXEC);
  };
  // The first base passing both checks wins; its folder is readable and searchable by all but
  // writable by its owner only.
  for (const char* base : {"/run", "/var/lib", "/root"}) {
    if (onlyRootWrites(base) && allowsPrograms(base)) {
      using std::filesystem::perms;
      return TempDir(
          base, prefix,
          perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    }
  }
  throw std::runtime_error("no folder that only root may write was found for " + prefix);
}

TempDir::~TempDir() {
  // Another process may still be removing its own files in here.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(_path, error);
    if (!error) return;
  }
}

Process::Process(Options options) {
  auto args = options.args;
  auto env = mergedEnvironment(options.env);
  auto argv = cStrings(args);
  auto envp = cStrings(env);
  std::string output = options.output ? options.output->string() : "/dev/null";
  // Everything the child needs is built before fork, so the child only makes system calls before
  // exec.
  _pid = fork();
  if (_pid < 0) throw std::runtime_error("fork failed");
  if (_pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    setpgid(0, 0);
    if (options.uid) {
      // The group is changed before the user, because after setuid it no longer could; the uid is
      // used as the gid too. Exit 126 marks a failed switch, 127 a failed exec.
      if (setgid(*options.uid) != 0 || setuid(*options.uid) != 0) _exit(126);
    }
    // execve does not search PATH, so args[0] must be the program's path.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  // A child already reaped has _status set and is left alone; a running one is killed and reaped.
  if (_pid > 0 && !_status) {
    ::kill(_pid, SIGKILL);
    int status = 0;
    waitpid(_pid, &status, 0);
  }
}

bool Process::running() {
  if (_status) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs and its pid once it ended; the decoded status is cached,
  // so later calls answer without waiting.
  pid_t r = waitpid(_pid, &status, WNOHANG);
  if (r == _pid) {
    _status = decode(status);
    return false;
  }
  return r == 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return _status;
}

void Process::kill(int signal) {
  if (_pid > 0 && !_status) ::kill(_pid, signal);
}

int run(const std::vector<std::string>& args, std::string* output, const std::map<std::string, std::string>& env) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  auto argsCopy = args;
  auto envStrings = mergedEnvironment(env);
  auto argv = cStrings(argsCopy);
  auto envp = cStrings(envStrings);
  pid_t pid = fork();
  // Unlike Process, the child searches PATH and writes stdout and stderr into one pipe.
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The write end must be closed here, or read would never see end of file.
  close(pipeFds[1]);
  std::string collected;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) collected.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  // Reaped only after end of file, so output is drained while the child runs and a full pipe
  // cannot stall it.
  waitpid(pid, &status, 0);
  if (output) *output = collected;
  return decode(status);
}

PrivateBus::PrivateBus() : _dir("kalvento-bus"), _serviceDir(_dir.path() / "services") { start(""); }

PrivateBus::PrivateBus(const std::filesystem::path& systemRoot, Limits limits)
    : _dir("kalvento-bus"), _serviceDir(systemRoot / "usr/share/dbus-1/system-services") {
  const auto policies = systemRoot / "etc/dbus-1/system.d";
  std::filesystem::create_directories(policies);
  // After the default policy, so that a policy file can narrow it.
  start("  <includedir>" + policies.string() + "</includedir>\n", limits);
}

void PrivateBus::start(const std::string& policies, Limits limits) {
  std::filesystem::create_directories(serviceDir());
  const auto config = _dir.path() / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << (_dir.path() / "bus.socket").string()
                        << "</listen>\n"
                           "  <servicedir>"
                        << serviceDir().string()
                        << "</servicedir>\n"
                           "  <auth>EXTERNAL</auth>\n"
                        // Unset limits are dbus-daemon's defaults, which the system
                        // bus keeps (system.conf sets none).
                        << (limits == Limits::tests ? "  <limit name=\"max_connections_per_user\">1024</limit>\n" : "")
                        << "  <policy context=\"default\">\n"
                           "    <allow user=\"*\"/>\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                        << policies << "</busconfig>\n";
  std::string out;
  int status =
      run({"dbus-daemon", "--config-file=" + config.string(), "--fork", "--print-address=1", "--print-pid=1"}, &out);
  if (status != 0) throw std::runtime_error("dbus-daemon did not start: " + out);
  std::istringstream lines(out);
  std::string pidLine;
  std::getline(lines, _address);
  std::getline(lines, pidLine);
  _pid = static_cast<pid_t>(std::stol(pidLine));
  setenv("DBUS_SYSTEM_BUS_ADDRESS", _address.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", _address.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  // The daemon removes its socket as it ends; the folder goes only after
  // that, or the removal races it and leaves the folder behind.
  if (_pid > 0 && ::kill(_pid, SIGTERM) == 0) {
    // kill with signal 0 only checks that the process exists, so this waits, up to two seconds,
    // until the daemon is gone.
    eventually([this] { return ::kill(_pid, 0) != 0; }, std::chrono::seconds(2));
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void PrivateBus::addService(const std::string& name, const std::string& command) {
  // The bus only sees a new service file after ReloadConfig, so each addition triggers one.
  std::ofstream(serviceDir() / (name + ".service")) << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
  reload();
}

void PrivateBus::reload() {
  run({"dbus-send", "--bus=" + _address, "--type=method_call", "--print-reply", "--dest=org.freedesktop.DBus",
       "/org/freedesktop/DBus", "org.freedesktop.DBus.ReloadConfig"});
}

RunningApplicationsScope::RunningApplicationsScope() {
  static std::atomic<unsigned> serial{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Process id, clock ticks and a counter keep values apart across processes and across scopes
  // made at the same tick.
  _value = "test-" + std::to_string(getpid()) + "-" + std::to_string(now) + "-" + std::to_string(++serial);
  const char* previous = std::getenv(platform::workspace::kScopeVariable);
  if (previous) _previous = previous;
  setenv(platform::workspace::kScopeVariable, _value.c_str(), 1);
}

RunningApplicationsScope::~RunningApplicationsScope() {
  if (_previous)
    setenv(platform::workspace::kScopeVariable, _previous->c_str(), 1);
  else
    unsetenv(platform::workspace::kScopeVariable);
}

SilentBus::SilentBus() {
  const std::string path = (_dir / "bus.socket").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating null, so a path that exactly fills it is refused.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  _fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Nothing ever accepts here, so a client's connection waits in the backlog of 16 without an
  // answer.
  if (_fd < 0 || bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(_fd, 16) != 0) {
    const std::string why = std::strerror(errno);
    close();
    throw std::runtime_error("cannot listen on " + path + ": " + why);
  }
  _address = "unix:path=" + path;
}

SilentBus::~SilentBus() { close(); }

bool SilentBus::hasCaller() const {
  pollfd waiting{_fd, POLLIN, 0};
  // A zero timeout makes this a check without waiting; a pending connection shows as POLLIN.
  return _fd >= 0 && poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN);
}

void SilentBus::close() {
  if (_fd >= 0) ::close(std::exchange(_fd, -1));
}

uid_t unprivilegedUid() {
  if (const passwd* pw = getpwnam("nobody")) return pw->pw_uid;
  return 65534;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // done is checked once more at the deadline, so a condition met during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A missing or unreadable file yields an empty string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
