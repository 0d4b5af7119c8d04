// What the fuzz targets share. Each target defines LLVMFuzzerTestOneInput
// (and, when it needs setting up, LLVMFuzzerInitialize); libFuzzer drives it
// in the clang build, replay_main.cpp in the normal build.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

// A place for the input that ends where an unreadable page begins, so that
// a library built without AddressSanitizer (libplist) faults on reading past
// the end of what it was given.
class GuardedCopy {
 public:
  explicit GuardedCopy(size_t capacity) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    _capacity = (capacity + page - 1) / page * page;
    void* base = mmap(nullptr, _capacity + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) violated("mmap failed");
    _guard = static_cast<uint8_t*>(base) + _capacity;
    if (mprotect(_guard, page, PROT_NONE) != 0) violated("mprotect failed");
  }
  GuardedCopy(const GuardedCopy&) = delete;
  GuardedCopy& operator=(const GuardedCopy&) = delete;

  // The bytes, copied right before the guard page when they fit.
  std::span<const uint8_t> place(std::span<const uint8_t> bytes) {
    if (bytes.size() > _capacity) return bytes;
    uint8_t* at = _guard - bytes.size();
    std::copy(bytes.begin(), bytes.end(), at);
    return {at, bytes.size()};
  }

 private:
  size_t _capacity = 0;
  uint8_t* _guard = nullptr;
};

}  // namespace fuzz
