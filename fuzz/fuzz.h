// What the fuzz targets share. Each target defines LLVMFuzzerTestOneInput
// (and, when it needs setting up, LLVMFuzzerInitialize); libFuzzer drives it
// in the clang build, replay_main.cpp in the normal build.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// libFuzzer's own mutation, for targets with a custom mutator; absent (and
// never called) in the replay driver.
extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace fuzz {

// A property the target checks beyond "no crash": its failure is a finding.
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "fuzz: property violated: %s\n", what);
  std::abort();
}

// One file in memory whose contents each run replaces, for parsers that
// open a path (as the product reads executables through /proc/self/fd).
class MemoryFile {
 public:
  MemoryFile() : _fd(memfd_create("kalvento-fuzz", MFD_CLOEXEC)) {
    if (_fd < 0) violated("memfd_create failed");
  }
  ~MemoryFile() { close(_fd); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  void replace(std::span<const uint8_t> bytes) {
    if (ftruncate(_fd, 0) != 0) violated("ftruncate failed");
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = pwrite(_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) violated("pwrite failed");
      done += static_cast<size_t>(n);
    }
  }
  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(_fd); }

 private:
  int _fd;
};

}  // namespace fuzz
