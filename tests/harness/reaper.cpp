// kalvento-test-reaper COMMAND [ARGS...]
//
// Runs COMMAND as a child subreaper and exits as it does. The daemons a test
// starts with --fork (dbus-daemon, simmac) are orphaned at once and would
// otherwise wait for the machine's init to reap them once they end; this
// machine's init does so only every second or two, and a test that waits
// for its daemon to be gone (kill(pid, 0) fails) waits that long each time.
// Here every orphan of the test is reaped the moment it ends.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

pid_t command = -1;

void forward(int signal) {
  if (command > 0) ::kill(command, signal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kalvento-test-reaper COMMAND [ARGS...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "kalvento-test-reaper: cannot become a subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  command = ::fork();
  if (command < 0) {
    std::fprintf(stderr, "kalvento-test-reaper: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (command == 0) {
    // ctest kills the reaper on a time-out: the test goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "kalvento-test-reaper: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  struct sigaction action {};
  action.sa_handler = forward;
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);

  // Until the command has ended; its orphans that outlive it go on to init.
  int status = 0;
  for (;;) {
    int reaped = 0;
    const pid_t pid = ::waitpid(-1, &reaped, 0);
    if (pid == command) {
      status = reaped;
      break;
    }
    if (pid < 0 && errno != EINTR) break;
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
