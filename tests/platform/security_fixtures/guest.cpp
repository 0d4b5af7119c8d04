// A running guest for the integrity tests: it does what its arguments say,
// prints "ready", and waits to be killed.
//   seal            seals itself (closes inherited sockets, non-dumpable)
//   open FD...      then prints "open FD" or "closed FD" for each
//   load PATH       maps a library
//   anonymous       maps anonymous executable memory
//   memfd           maps executable memory of a memfd
//   patch           writes a byte of its own code (the same byte again)
//   exec PATH       execs PATH (with "ready") on SIGUSR1
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/security/seal.h"

namespace {
const char* gExec = nullptr;

void execOnSignal(int) {
  const char* args[] = {gExec, "ready", nullptr};
  execv(gExec, const_cast<char* const*>(args));
  _exit(127);
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "seal") {
      platform::security::sealProcess();
    } else if (arg == "open") {
      for (++i; i < argc; ++i) {
        const int fd = std::atoi(argv[i]);
        std::printf("%s %d\n", fcntl(fd, F_GETFD) >= 0 ? "open" : "closed", fd);
      }
    } else if (arg == "load" && i + 1 < argc) {
      if (!dlopen(argv[++i], RTLD_NOW)) std::printf("load failed: %s\n", dlerror());
    } else if (arg == "anonymous") {
      if (mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) return 1;
    } else if (arg == "memfd") {
      const int fd = memfd_create("code", 0);
      if (fd < 0 || ftruncate(fd, 4096) != 0 ||
          mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
        return 1;
      }
    } else if (arg == "patch") {
      const auto page = reinterpret_cast<uintptr_t>(&execOnSignal) & ~uintptr_t{4095};
      void* code = reinterpret_cast<void*>(page);
      if (mprotect(code, 4096, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return 1;
      volatile unsigned char* byte = static_cast<unsigned char*>(code);
      *byte = *byte;
      mprotect(code, 4096, PROT_READ | PROT_EXEC);
    } else if (arg == "exec" && i + 1 < argc) {
      gExec = argv[++i];
      signal(SIGUSR1, execOnSignal);
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
