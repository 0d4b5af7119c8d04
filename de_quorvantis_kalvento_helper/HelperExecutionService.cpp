#include "de_quorvantis_kalvento_helper/HelperExecutionService.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "Kalvento-Common/KalventoError.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

extern char** environ;

namespace {

constexpr std::string_view kModule = "de_quorvantis_kalvento_helper";
constexpr const char* kEnv = "/usr/bin/env";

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

std::string launchError(int error) {
  return std::string("Could not launch ") + kEnv + ": " + std::strerror(error);
}

// A running child whose standard output and standard error share one pipe.
struct Task {
  pid_t pid = -1;
  int output = -1;  // the pipe's read end
};

// Starts `env -- path` with stdin from /dev/null and nothing of ours open
// but the pipe; answers the errno of a failed start.
int launch(const std::string& path, Task& task) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return errno;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  // Descriptors opened without close-on-exec elsewhere in the helper (the
  // bus connection, log files) stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // "--" ends env's options: a path that begins with "-" is a command too.
  std::vector<char*> argv = {const_cast<char*>(kEnv), const_cast<char*>("--"), const_cast<char*>(path.c_str()),
                             nullptr};
  const int error = ::posix_spawn(&task.pid, kEnv, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (error != 0) {
    ::close(pipe[0]);
    return error;
  }
  task.output = pipe[0];
  return 0;
}

// Reads until every writer has closed the pipe, then reaps the child.
std::string drain(const Task& task) {
  std::string output;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(task.output, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(task.output);
  int status = 0;
  while (::waitpid(task.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

}  // namespace

void HelperExecutionService::executeScriptAt(const std::string& path, RemoteHelper::OutputReply reply) {
  log("Executing script at " + path);

  // env reads any argument with "=" as a variable to set, even after "--":
  // it would print its environment instead of running anything.
  if (path.find('=') != std::string::npos) {
    const std::string error =
        KalventoError::generic("A script path must not contain \"=\".", {kModule}).localizedDescription();
    log("Error: " + error);
    reply(std::nullopt, error);
    return;
  }

  Task task;
  if (const int error = launch(path, task); error != 0) {
    const std::string description = launchError(error);
    log("Error: " + description);
    reply(std::nullopt, description);
    return;
  }

  platform::dispatch::globalQueue(platform::dispatch::QoS::userInteractive)
      ->async([task, reply = std::move(reply)] {
        std::string data = drain(task);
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
