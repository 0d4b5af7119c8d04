// Running a script with administrator rights. The path is one argument of an
// exec, never part of a shell command, so blanks, quotes and ";" in it are
// only characters of a file name.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "simmac/privileged/files.h"
#include "simmac/privileged/services.h"

namespace simmac::privileged {

namespace fs = std::filesystem;

namespace {

// Exit numbers in the shell's manner: 127 when the script cannot be found, 126 when it exists but
// cannot be run.
constexpr int64_t kNotFound = 127;
constexpr int64_t kNotRunnable = 126;

// Builds the environment from nothing, so no variable of this process reaches the script; the name
// and home come from the effective user's password entry, falling back to root and / when there is
// none.
std::vector<std::string> cleanEnvironment(const ScriptEnvironment& environment) {
  const passwd* user = getpwuid(geteuid());
  const std::string name = user && user->pw_name ? user->pw_name : "root";
  const std::string home = user && user->pw_dir ? user->pw_dir : "/";
  std::vector<std::string> variables = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + home,
      "USER=" + name,
      "LOGNAME=" + name,
      "SHELL=/bin/sh",
      "KALVENTO_SYSTEM_ROOT=" + environment.systemRoot.string(),
  };
  if (!environment.busAddress.empty()) variables.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + environment.busAddress);
  return variables;
}

// The pointers point into `strings`, which must outlive the result and not be resized; the
// trailing null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class Actions {
 public:
  // Child setup shared by both spawn attempts: stdin from /dev/null, stdout and stderr onto the
  // pipe, every descriptor from 3 up closed, working directory /, a new process group led by the
  // child, an empty signal mask and every signal at its default.
  Actions(int output) {
    posix_spawn_file_actions_init(&_actions);
    posix_spawn_file_actions_addopen(&_actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&_actions, output, 1);
    posix_spawn_file_actions_adddup2(&_actions, output, 2);
    posix_spawn_file_actions_addclosefrom_np(&_actions, 3);
    posix_spawn_file_actions_addchdir_np(&_actions, "/");
    posix_spawnattr_init(&_attributes);
    posix_spawnattr_setflags(&_attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&_attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&_attributes, &none);
    posix_spawnattr_setsigdefault(&_attributes, &all);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&_actions);
    posix_spawnattr_destroy(&_attributes);
  }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  // `args` is taken by value so its strings live until posix_spawn returns; argv[0] doubles as the
  // program path, and posix_spawn does no PATH search, so "/bin/sh" is used as written.
  int spawn(pid_t* pid, std::vector<std::string> args, std::vector<std::string>& environment) {
    auto argv = pointers(args);
    auto envp = pointers(environment);
    return posix_spawn(pid, argv[0], &_actions, &_attributes, argv.data(), envp.data());
  }

 private:
  posix_spawn_file_actions_t _actions;
  posix_spawnattr_t _attributes;
};

// Reads the script's output until it has ended; a program it left running
// in the background may keep the pipe open, so the end of the script, not
// of the pipe, ends the reading.
std::string collect(int output, pid_t pid) {
  // A pidfd becomes readable once the child exits, which is what lets the loop stop while a
  // background process still holds the pipe.
  const platform::fileio::UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  std::string collected;
  auto take = [&] {
    char buffer[4096];
    const ssize_t n = read(output, buffer, sizeof buffer);
    // Output past kMaxScriptOutput is still read and then dropped, so the pipe keeps draining and
    // the script never stalls on a full pipe.
    if (n > 0 && collected.size() < kMaxScriptOutput) {
      collected.append(buffer, std::min(static_cast<size_t>(n), kMaxScriptOutput - collected.size()));
    }
    return n;
  };
  bool open = true;
  while (open || exited) {
    // A negative descriptor makes poll skip that entry, so once the pipe has ended only the exit
    // is watched.
    pollfd fds[2] = {{open ? output : -1, POLLIN, 0}, {exited.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      const ssize_t n = take();
      if (n == 0 || (n < 0 && errno != EINTR)) open = false;
    }
    if (fds[1].revents) {
      // After the exit, whatever is left in the pipe is drained without blocking; a blocking read
      // would wait for a background holder of the write end.
      fcntl(output, F_SETFL, fcntl(output, F_GETFL) | O_NONBLOCK);
      while (open && take() > 0) {
      }
      break;
    }
  }
  return collected;
}

// Drops trailing newlines so a script's last line can serve as the error message as it stands.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::optional<cf::Dictionary> runScript(const fs::path& script, const ScriptEnvironment& environment,
                                        const std::function<void(pid_t)>& started) {
  if (!script.is_absolute()) {
    return scriptError("The script path \"" + script.string() + "\" is not absolute.", kNotFound);
  }
  struct stat info {};
  // Checked before spawning so a missing file or a directory gets its own message and number
  // rather than a spawn errno.
  if (stat(script.c_str(), &info) != 0) return scriptError(script.string() + ": " + std::strerror(errno), kNotFound);
  if (!S_ISREG(info.st_mode)) return scriptError(script.string() + ": not a file", kNotRunnable);

  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of the child; only the dup2 copies onto 1 and 2, which do not
  // inherit the flag, survive the exec.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return scriptError(std::string("pipe: ") + std::strerror(errno), -1);
  const platform::fileio::UniqueFd readEnd(pipeFds[0]);
  platform::fileio::UniqueFd writeEnd(pipeFds[1]);
  auto variables = cleanEnvironment(environment);
  pid_t pid = -1;
  int error;
  {
    Actions actions(writeEnd.get());
    error = actions.spawn(&pid, {script.string()}, variables);
    // No "#!" line and no program format: the shell reads it, as exec would have it.
    if (error == ENOEXEC) error = actions.spawn(&pid, {"/bin/sh", script.string()}, variables);
  }
  // The parent's copy of the write end must close before reading, or the pipe would never report
  // its end.
  writeEnd.reset();
  if (error != 0) {
    return scriptError(script.string() + ": " + std::strerror(error), error == ENOENT ? kNotFound : kNotRunnable);
  }
  // The caller learns the pid before this call blocks in collect.
  if (started) started(pid);
  const std::string output = trimmed(collect(readEnd.get(), pid));
  int status = 0;
  // Reaped only after collecting, retrying when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFSIGNALED(status)) {
    // A script ended by SIGTERM (15) gets number 128 + 15 = 143, with its output as message if it
    // printed any.
    return scriptError(
        output.empty() ? "The script was ended by signal " + std::to_string(WTERMSIG(status)) + "." : output,
        128 + WTERMSIG(status));
  }
  return scriptError(output.empty() ? "The command exited with a non-zero status." : output, WEXITSTATUS(status));
}

}  // namespace simmac::privileged
