// What /proc tells of a process, for the benchmarks that watch one from
// outside: its threads' switches, its memory by kind and by mapping, and the
// machine's load, which every figure carries.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>

namespace benchproc {

inline double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
};

// Each thread of `pid` by id: its name and context switches. A voluntary
// switch is the thread going to sleep, so each is one wake-up of it.
inline std::map<pid_t, ThreadSwitches> threads(pid_t pid) {
  namespace fs = std::filesystem;
  std::map<pid_t, ThreadSwitches> found;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    ThreadSwitches thread;
    for (std::string line; std::getline(status, line);) {
      const auto value = [&] { return std::atol(line.c_str() + line.find(':') + 1); };
      if (line.starts_with("Name:")) thread.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("voluntary_ctxt_switches:")) thread.voluntary = value();
      if (line.starts_with("nonvoluntary_ctxt_switches:")) thread.involuntary = value();
    }
    found[static_cast<pid_t>(std::atoi(task.path().filename().c_str()))] = thread;
  }
  return found;
}

inline long voluntarySwitches(const std::map<pid_t, ThreadSwitches>& all) {
  long sum = 0;
  for (const auto& [tid, thread] : all) sum += thread.voluntary;
  return sum;
}

// Voluntary switches between two looks, summed by thread name
// ("dispatch-worker", "QXcbEventQueue"…); threads that ended in between are
// left out, threads that started count from nothing.
inline std::map<std::string, long> wokeByName(const std::map<pid_t, ThreadSwitches>& before,
                                              const std::map<pid_t, ThreadSwitches>& after) {
  std::map<std::string, long> woke;
  for (const auto& [tid, thread] : after) {
    const auto earlier = before.find(tid);
    const long count = thread.voluntary - (earlier == before.end() ? 0 : earlier->second.voluntary);
    if (count) woke[thread.name] += count;
  }
  return woke;
}

inline long sum(const std::map<std::string, long>& woke) {
  long total = 0;
  for (const auto& [name, count] : woke) total += count;
  return total;
}

inline std::string describe(const std::map<std::string, long>& woke) {
  std::ostringstream text;
  for (const auto& [name, count] : woke) text << "  " << name << ": " << count << "\n";
  return text.str();
}

// The kilobytes of a /proc/PID/smaps_rollup (or status) field.
inline long field(pid_t pid, const char* file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

struct Memory {
  long residentKiB = 0;
  long proportionalKiB = 0;
  long privateKiB = 0;
};

inline Memory memory(pid_t pid) {
  return {field(pid, "smaps_rollup", "Rss"), field(pid, "smaps_rollup", "Pss"),
          field(pid, "smaps_rollup", "Private_Clean") + field(pid, "smaps_rollup", "Private_Dirty")};
}

// Private kilobytes by what is mapped: a library or file by its name, "[heap]",
// "[stack]"; anonymous memory as "thread stacks" (mappings of 8 MiB, glibc's
// default), "arenas" (the parts of glibc's 64 MiB arena reservations that
// are in use) or "anonymous" (the rest: large allocations, Qt's and the
// libraries' own mappings).
inline std::map<std::string, long> privateByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> found;
  std::string current;
  unsigned long start = 0, end = 0;
  // An arena's reservation starts 64 MiB aligned; its used part lies at its
  // start, the rest stays without access.
  constexpr unsigned long kArena = 64ul << 20;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.empty()) continue;
    if (first.back() != ':') {
      // A mapping's first line: range, permissions, offset, device, inode, path.
      std::string perms, offset, device, inode, path;
      fields >> perms >> offset >> device >> inode;
      std::getline(fields, path);
      path.erase(0, std::min(path.size(), path.find_first_not_of(' ')));
      start = std::stoul(first.substr(0, first.find('-')), nullptr, 16);
      end = std::stoul(first.substr(first.find('-') + 1), nullptr, 16);
      if (!path.empty()) {
        current = path.starts_with("[") ? path : std::filesystem::path(path).filename().string();
      } else if (end - start == (8ul << 20) || end - start == (8ul << 20) - 4096) {
        current = "thread stacks";
      } else if (start % kArena == 0 && end - start < kArena) {
        current = "arenas";
      } else {
        current = "anonymous";
      }
      continue;
    }
    if (first == "Private_Clean:" || first == "Private_Dirty:") {
      long kib = 0;
      fields >> kib;
      found[current] += kib;
    }
  }
  return found;
}

}  // namespace benchproc
