#include "de_quorvantis_kalvento_helper/HelperExecutionService.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "Kalvento-Common/KalventoError.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"

extern char** environ;

using platform::fileio::UniqueFd;

namespace {

constexpr std::string_view kModule = "de_quorvantis_kalvento_helper";

// The program's own descriptor in the child, which execs it through /proc:
// a script's interpreter opens that same name, so it must stay open there.
constexpr int kProgramFd = 3;
constexpr const char* kProgramPath = "/proc/self/fd/3";

void log(std::string_view line) { platform::log::write(line); }

bool isUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<uint8_t>(text[i]);
    size_t length;
    uint32_t codePoint;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      codePoint = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      codePoint = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      codePoint = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string errnoText(int error) { return std::system_category().message(error); }

// Why someone other than root could change what `fd` (described by `info`)
// is, if they could. Its owner can always change its mode. A POSIX ACL that
// lets a named user or group write shows in the group bits (they hold its
// mask). A FUSE file system answers whatever owner and mode its user's
// program likes, so nothing on it is believed.
std::optional<std::string> othersMayChange(int fd, const struct stat& info) {
  if (info.st_uid != 0) return "is owned by user " + std::to_string(info.st_uid) + ", not by root";
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return "may be written by users other than root";
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return "cannot be checked: " + errnoText(errno);
  if (system.f_type == FUSE_SUPER_MAGIC) return "is on a FUSE file system, which its user controls";
  return std::nullopt;
}

// Opens `path` one name at a time from "/", never following a symbolic
// link, and checks each folder and the file on what was opened, not on a
// name that could be swapped meanwhile. Answers an O_PATH descriptor of
// the file, or why it is refused.
std::variant<UniqueFd, std::string> openTrustedProgram(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::string("it is not an absolute path");
  // The system would read the name only up to it.
  if (path.find('\0') != std::string::npos) return std::string("it holds a NUL character");
  std::vector<std::string> names;
  for (size_t start = 1; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& name : names) {
    if (name == "." || name == "..") return std::string("it names \".\" or \"..\"");
  }
  if (names.empty()) return std::string("/ is not a regular file");

  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0) return "/: " + errnoText(errno);
  if (auto why = othersMayChange(folder.get(), info)) return "the folder / " + *why;

  std::string walked;
  for (size_t i = 0; i < names.size(); ++i) {
    walked += "/" + names[i];
    UniqueFd next(::openat(folder.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next || ::fstat(next.get(), &info) != 0) return walked + ": " + errnoText(errno);
    if (S_ISLNK(info.st_mode)) return walked + " is a symbolic link";
    if (i + 1 < names.size()) {
      if (!S_ISDIR(info.st_mode)) return walked + " is not a folder";
      if (auto why = othersMayChange(next.get(), info)) return "the folder " + walked + " " + *why;
    } else {
      if (!S_ISREG(info.st_mode)) return walked + " is not a regular file";
      if (auto why = othersMayChange(next.get(), info)) return walked + " " + *why;
    }
    folder = std::move(next);
  }
  return folder;
}

// A running child whose standard output and standard error share one pipe.
struct Task {
  pid_t pid = -1;
  UniqueFd output;  // the pipe's read end
};

// Starts the file `program` (an O_PATH descriptor) by its descriptor, with
// stdin from /dev/null and nothing of ours open but the pipe and the
// program's own descriptor; answers the errno of a failed start.
int launch(const std::string& path, int program, Task& task) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return errno;
  UniqueFd reader(pipe[0]);
  UniqueFd writer(pipe[1]);
  // The child's descriptors 0 to 3 are made from these, so they must lie
  // above them; dup2 clears close-on-exec on the copies only.
  UniqueFd output(::fcntl(writer.get(), F_DUPFD_CLOEXEC, kProgramFd + 1));
  UniqueFd file(::fcntl(program, F_DUPFD_CLOEXEC, kProgramFd + 1));
  if (!output || !file) return errno;
  writer.reset();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.get(), STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, file.get(), kProgramFd);
  // Descriptors opened without close-on-exec elsewhere in the helper (the
  // bus connection, log files) stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, kProgramFd + 1);

  // The program sees the path it was asked for as its name; no shell and no
  // search of PATH is involved.
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
  const int error = ::posix_spawn(&task.pid, kProgramPath, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return error;
  task.output = std::move(reader);
  return 0;
}

// Reads until every writer has closed the pipe, then reaps the child.
std::string drain(Task& task) {
  std::string output;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(task.output.get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  task.output.reset();
  int status = 0;
  while (::waitpid(task.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

}  // namespace

void HelperExecutionService::executeScriptAt(const std::string& path, std::optional<uid_t> caller,
                                             RemoteHelper::OutputReply reply) {
  auto refuse = [&](const std::string& error) {
    log("Error: " + error);
    reply(std::nullopt, error);
  };
  // A process of another user that passed admission may still run code of
  // that user's choosing; only the kernel's word on the connection counts.
  if (caller != 0u) {
    return refuse(KalventoError::generic("Refused to run " + path + ": only root may run scripts through the helper" +
                                             (caller ? " (the caller runs as user " + std::to_string(*caller) + ")."
                                                     : " (the caller is not known)."),
                                         {kModule})
                      .localizedDescription());
  }
  log("Executing script at " + path);

  // A slot is taken before anything else and given back once the program
  // has been reaped (or did not start).
  if (_running->fetch_add(1) >= kMaxRunningScripts) {
    --*_running;
    return refuse(
        KalventoError::generic(
            "Too many scripts are running; at most " + std::to_string(kMaxRunningScripts) + " run at once.", {kModule})
            .localizedDescription());
  }
  auto opened = openTrustedProgram(path);
  if (auto* why = std::get_if<std::string>(&opened)) {
    --*_running;
    return refuse(KalventoError::generic("Refused to run " + path + ": " + *why +
                                             ". A script must be a regular "
                                             "file that root owns and only root may write, in folders only root "
                                             "may write.",
                                         {kModule})
                      .localizedDescription());
  }

  Task task;
  if (const int error = launch(path, std::get<UniqueFd>(opened).get(), task); error != 0) {
    --*_running;
    return refuse("Could not launch " + path + ": " + errnoText(error));
  }

  platform::dispatch::globalQueue(platform::dispatch::QoS::userInteractive)
      ->async([task = std::make_shared<Task>(std::move(task)), running = _running, reply = std::move(reply)] {
        std::string data = drain(*task);
        --*running;
        std::optional<std::string> output;
        RemoteHelper::Error error;
        // A NUL byte is UTF-8, but a bus string ends at it: the client would
        // get a cut-off text passed off as the whole output.
        if (isUTF8(data) && data.find('\0') == std::string::npos) {
          output = std::move(data);
        } else {
          error = KalventoError::invalidStringConversion({kModule}).localizedDescription();
        }
        log("Output: " + output.value_or("") + ", Error: " + error.value_or(""));
        reply(output, error);
      });
}
