// kalvento-gallery news URL: the news window showing the page at URL (https,
// or http to this machine), in the program the application starts for it
// (kalvento-news), with the links it hands to the browser printed. It prints
//
//   news: loading <url> | loaded | failed
//   open: <url>                      (a link handed to the browser)
//   closed
//
// and ends when the window closes. Run it as a user, never as root: web
// content is not rendered by a root process.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kalvento/Gallery/Gallery.h"
#include "platform/url/url.h"

extern char** environ;

namespace gallery {
namespace {

volatile sig_atomic_t gChild = 0;

// The gallery waits for the window's program; an end asked of the gallery
// is passed on to it.
void passOn(int signal) {
  if (gChild > 0) kill(gChild, signal);
}

int run(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) {
    std::fputs("usage: kalvento-gallery news URL\n", stderr);
    return 2;
  }
  std::string why;
  if (!platform::url::isAllowed(arguments.front(), &why)) {
    std::fprintf(stderr, "kalvento-gallery news: %s\n", why.c_str());
    return 2;
  }
  std::string program = KALVENTO_NEWS_PROGRAM;
  std::string flag = "--print-opens";
  std::string url = arguments.front();
  char* argv[] = {program.data(), flag.data(), url.data(), nullptr};
  std::fflush(stdout);
  pid_t child = 0;
  if (const int error = posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ); error != 0) {
    std::fprintf(stderr, "kalvento-gallery news: cannot start %s: %s\n", program.c_str(), std::strerror(error));
    return 1;
  }
  gChild = child;
  struct sigaction action {
  }, oldTerm{}, oldInt{};
  action.sa_handler = passOn;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, &oldTerm);
  sigaction(SIGINT, &action, &oldInt);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  gChild = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

Command newsCommand() { return {"news", "shows the news window with the page at URL", run, nullptr}; }

}  // namespace gallery
