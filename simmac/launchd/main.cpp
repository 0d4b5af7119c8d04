// kalvento-launchd-exec SYSTEM_ROOT JOB_FILE
//
// What launchd does when a client looks up a job's Mach service, for the
// bus's activation: reads the launchd job, sends standard output and error
// to the job's "StandardOutPath" and "StandardErrorPath" under the system
// root (appending, folders created as needed), and runs the job's program
// with KALVENTO_SYSTEM_ROOT set. The bus's DBUS_STARTER_ADDRESS stays, and
// is the program's system bus too: a DBUS_SYSTEM_BUS_ADDRESS the bus daemon
// inherited from whoever started it may name another bus, long gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/cf/plist.h"
#include "platform/fileio/fileio.h"
#include "platform/paths/paths.h"

namespace fs = std::filesystem;
namespace cf = platform::cf;
namespace paths = platform::paths;
using platform::fileio::UniqueFd;

namespace {

constexpr cf::PlistLimits kJobLimits{.maxBytes = 256u << 10, .maxDepth = 8};

struct Failure {
  std::string message;
};

std::string macPath(const cf::Dictionary& job, const char* key) {
  const auto value = job.getString(key);
  if (value && !value->starts_with("/")) throw Failure{std::string(key) + " is not an absolute path"};
  return value.value_or("");
}

// Opens `macPath` under the system root for appending.
UniqueFd openLog(const std::string& macPath) {
  const fs::path path = paths::resolve(macPath);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) throw Failure{"cannot open " + path.string() + ": " + std::strerror(errno)};
  return fd;
}

void redirect(int fd, int target) {
  if (fd != target && dup2(fd, target) < 0) {
    throw Failure{std::string("cannot redirect output: ") + std::strerror(errno)};
  }
}

// The log stays open as `target` only, across the exec. Started with
// `target` closed, the log may have been opened as `target` itself: then it
// is kept, without its close-on-exec.
void redirect(UniqueFd log, int target) {
  if (log.get() == target) {
    if (fcntl(target, F_SETFD, 0) < 0) throw Failure{std::string("cannot keep the log: ") + std::strerror(errno)};
    log.release();
    return;
  }
  redirect(log.get(), target);
}

std::vector<std::string> arguments(const cf::Dictionary& job, const std::string& program) {
  std::vector<std::string> args;
  if (const cf::Array* given = job.getArray("ProgramArguments")) {
    for (const cf::Value& argument : *given) {
      const std::string* text = argument.asString();
      if (!text) throw Failure{"ProgramArguments holds something other than text"};
      args.push_back(*text);
    }
  }
  if (args.empty()) args.push_back(program);
  return args;
}

int launch(const fs::path& root, const fs::path& jobFile) {
  paths::setSystemRoot(root);
  cf::Dictionary job;
  try {
    cf::Value value = cf::readPlistFile(jobFile, kJobLimits);
    if (!value.asDictionary()) throw Failure{"the job is not a dictionary"};
    job = *value.asDictionary();
  } catch (const cf::PlistError& e) {
    throw Failure{"cannot read the job " + jobFile.string() + ": " + e.what()};
  }
  std::string program = macPath(job, "Program");
  std::vector<std::string> args = arguments(job, program);
  if (program.empty()) program = args.front();
  if (!program.starts_with("/")) throw Failure{"the job names no program by an absolute path"};

  const std::string out = macPath(job, "StandardOutPath");
  const std::string err = macPath(job, "StandardErrorPath");
  if (!out.empty()) redirect(openLog(out), STDOUT_FILENO);
  if (err == out && !err.empty()) {
    redirect(STDOUT_FILENO, STDERR_FILENO);
  } else if (!err.empty()) {
    redirect(openLog(err), STDERR_FILENO);
  }

  setenv("KALVENTO_SYSTEM_ROOT", root.c_str(), 1);
  if (const char* starter = std::getenv("DBUS_STARTER_ADDRESS"); starter && *starter) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", starter, 1);
  }
  std::vector<char*> pointers;
  for (auto& argument : args) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const fs::path executable = paths::resolve(program);
  execv(executable.c_str(), pointers.data());
  std::cerr << "kalvento-launchd-exec: cannot run " << executable.string() << ": " << std::strerror(errno) << "\n";
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || argv[1][0] != '/' || argv[2][0] != '/') {
    std::cerr << "usage: kalvento-launchd-exec SYSTEM_ROOT JOB_FILE (both absolute paths)\n";
    return 2;
  }
  try {
    return launch(argv[1], argv[2]);
  } catch (const Failure& failure) {
    std::cerr << "kalvento-launchd-exec: " << failure.message << "\n";
    return 1;
  }
}
