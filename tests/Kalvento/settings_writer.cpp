// For the settings kill test: a program that stores the charge limits over
// and over, alternating two pairs, until it is killed.
//
//   settings_writer FILE
//
// For each line on standard input it forks a writer (loading the program
// once keeps 200 kills fast) and says "storing PID" once that writer has
// stored its first pair; when the writer has ended it says "ended STATUS".
// It ends at the end of its input.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "Kalvento/QNUserDefaults.h"

namespace {

[[noreturn]] void storeForever(const std::filesystem::path& file) {
  QNUserDefaults settings(std::make_shared<platform::defaults::UserDefaults>(file, std::nullopt));
  for (unsigned long i = 0;; ++i) {
    if (i % 2 == 0)
      settings.setChargeControlLimits(0.2, 0.4);
    else
      settings.setChargeControlLimits(0.6, 0.8);
    if (i == 0) std::printf("storing %d\n", static_cast<int>(getpid())), std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: settings_writer FILE\n");
    return 2;
  }
  for (std::string line; std::getline(std::cin, line);) {
    std::fflush(stdout);
    const pid_t writer = fork();
    if (writer < 0) return 1;
    if (writer == 0) storeForever(argv[1]);
    int status = 0;
    if (waitpid(writer, &status, 0) != writer) return 1;
    std::printf("ended %d\n", WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    std::fflush(stdout);
  }
  return 0;
}
