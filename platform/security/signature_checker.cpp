// The checker process: libcrypto's share of checking code (the CMS signature
// and the chain) in a short-lived process, so that its library's pages
// never stay in the helper. The helper reads and hashes the code itself and
// hands the checker only the signature's bytes and the anchors, in a sealed
// memfd: the checker judges exactly the bytes the helper trusts, and a path
// swapped meanwhile changes nothing.
//
// Request (standard input): "KVSIGREQ", the signature's length (u64 LE), the
// signature, the anchors' length (u64 LE), the anchors (PEM).
// Answer (standard output): serializeVerdict's text.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <variant>

#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/security/examinations.h"
#include "platform/security/internal.h"
#include "platform/security/security.h"

namespace platform::security {

// A checker that runs: its pid until reaped, a pidfd to see its end, and
// the read end of its answer.
struct detail::SignatureCheck::Process {
  SignatureCheckerProcess checker;
  pid_t pid = -1;
  fileio::UniqueFd pidfd;
  fileio::UniqueFd answer;
  std::chrono::steady_clock::time_point deadline;
};

namespace {

using detail::SignatureVerdict;
using fileio::UniqueFd;

constexpr std::string_view kRequestMagic = "KVSIGREQ";
constexpr int kRequestSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr size_t kMaxRequestBytes = kRequestMagic.size() + 16 + kMaxSignatureBytes + detail::kMaxAnchorsBytes;
// A verdict carries the code directory (the seal's lines) and the chain's facts.
constexpr size_t kMaxAnswerBytes = 2 * kMaxCodeDirectoryBytes + (1u << 20);

std::mutex gMutex;
std::optional<SignatureCheckerProcess> gChecker;

std::string lengthBytes(uint64_t value) {
  std::string bytes(8, '\0');
  detail::putLittleEndian(reinterpret_cast<uint8_t*>(bytes.data()), value, 8);
  return bytes;
}

UniqueFd requestFile(std::span<const uint8_t> der, std::string_view anchors) {
  UniqueFd fd(memfd_create("kalvento-signature-request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const bool written = fd && fileio::writeAll(fd.get(), std::string(kRequestMagic) + lengthBytes(der.size())) &&
                       fileio::writeAll(fd.get(), der) && fileio::writeAll(fd.get(), lengthBytes(anchors.size())) &&
                       fileio::writeAll(fd.get(), anchors);
  if (!written || fcntl(fd.get(), F_ADD_SEALS, kRequestSeals) != 0 || lseek(fd.get(), 0, SEEK_SET) != 0) return {};
  return fd;
}

struct Request {
  std::span<const uint8_t> der;
  std::string_view anchors;
};

std::optional<Request> parseRequest(std::span<const uint8_t> bytes) {
  auto take = [&](size_t count) -> std::optional<std::span<const uint8_t>> {
    if (bytes.size() < count) return std::nullopt;
    auto taken = bytes.first(count);
    bytes = bytes.subspan(count);
    return taken;
  };
  auto takeSized = [&]() -> std::optional<std::span<const uint8_t>> {
    auto length = take(8);
    if (!length) return std::nullopt;
    const uint64_t size = detail::getLittleEndian(length->data(), 8);
    return size <= bytes.size() ? take(static_cast<size_t>(size)) : std::nullopt;
  };
  auto magic = take(kRequestMagic.size());
  if (!magic || std::memcmp(magic->data(), kRequestMagic.data(), kRequestMagic.size()) != 0) return std::nullopt;
  auto der = takeSized();
  auto anchors = der ? takeSized() : std::nullopt;
  if (!anchors || !bytes.empty() || der->size() > kMaxSignatureBytes) return std::nullopt;
  return Request{*der, {reinterpret_cast<const char*>(anchors->data()), anchors->size()}};
}

SignatureVerdict uncheckable(const SignatureCheckerProcess& checker, const std::string& why) {
  log::write("Error: Could not check a code signature: the checker " + checker.program.string() + " " + why + ".",
             log::Level::error);
  return {kStatusSignatureUncheckable, kStatusOK, {}};
}

// Reads the answer until the checker has closed its end and ended, or the
// deadline passes. False when it passed.
bool readAnswer(int output, int pidfd, std::chrono::steady_clock::time_point deadline, std::string* answer) {
  bool closed = false;
  bool ended = false;
  while (!closed || !ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched[2] = {{closed ? -1 : output, POLLIN, 0}, {ended ? -1 : pidfd, POLLIN, 0}};
    const int ready = poll(watched, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if (watched[0].revents != 0) {
      char buffer[64 * 1024];
      const ssize_t n = read(output, buffer, sizeof buffer);
      if (n > 0) answer->append(buffer, static_cast<size_t>(n));
      if (n == 0) closed = true;
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || answer->size() > kMaxAnswerBytes) return false;
    }
    if (watched[1].revents != 0) ended = true;
  }
  return true;
}

// Starts the checker; a failure to start is the verdict.
std::variant<detail::SignatureCheck::Process, SignatureVerdict> startChecker(const SignatureCheckerProcess& checker,
                                                                             std::span<const uint8_t> der,
                                                                             std::string_view anchors) {
  const auto deadline = std::chrono::steady_clock::now() + checker.timeout;
  const UniqueFd request = requestFile(der, anchors);
  int pipe[2];
  if (!request || pipe2(pipe, O_CLOEXEC) != 0) {
    return uncheckable(checker, "got no request: " + std::string(std::strerror(errno)));
  }
  UniqueFd reader(pipe[0]);
  UniqueFd writer(pipe[1]);
  // The copies become descriptors 0 and 1, so they must lie above them; the
  // helper is multithreaded, so nothing runs between fork and exec but the
  // spawn's own actions.
  UniqueFd input(fcntl(request.get(), F_DUPFD_CLOEXEC, 3));
  UniqueFd output(fcntl(writer.get(), F_DUPFD_CLOEXEC, 3));
  if (!input || !output) return uncheckable(checker, "got no descriptors: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<std::string> words = {checker.program.string()};
  words.insert(words.end(), checker.arguments.begin(), checker.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  char* environment[] = {nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, checker.program.c_str(), &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return uncheckable(checker, "could not be started: " + std::string(std::strerror(error)));
  // Not reaped until waited for, so the pid stays the child's.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  fcntl(reader.get(), F_SETFL, O_NONBLOCK);
  return detail::SignatureCheck::Process{checker, pid, std::move(pidfd), std::move(reader), deadline};
}

// Kills the checker unless it has ended, and reaps it; its wait status.
int reap(pid_t pid, bool ended) {
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool dropPrivileges() {
  constexpr uid_t kNobody = 65534;
  return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && setgroups(0, nullptr) == 0 &&
         setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0 &&
         prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && getuid() != 0 &&
         geteuid() != 0;
}

}  // namespace

void checkSignaturesIn(std::optional<SignatureCheckerProcess> checker) {
  std::lock_guard lock(gMutex);
  gChecker = std::move(checker);
}

namespace detail {

SignatureCheck::SignatureCheck(std::span<const uint8_t> der, std::string_view anchors) {
  std::optional<SignatureCheckerProcess> checker;
  {
    std::lock_guard lock(gMutex);
    checker = gChecker;
  }
  if (!checker) {
    _verdict = checkSignatureHere(der, anchors);
    return;
  }
  auto started = startChecker(*checker, der, anchors);
  if (auto* process = std::get_if<Process>(&started)) {
    _process = std::make_unique<Process>(std::move(*process));
  } else {
    _verdict = std::move(std::get<SignatureVerdict>(started));
  }
}

SignatureCheck::~SignatureCheck() {
  if (_process) reap(_process->pid, false);
}

SignatureVerdict& SignatureCheck::verdict() {
  if (_verdict) return *_verdict;
  const Process process = std::move(*_process);
  _process.reset();
  std::string answer;
  const bool answered =
      process.pidfd && readAnswer(process.answer.get(), process.pidfd.get(), process.deadline, &answer);
  const int status = reap(process.pid, answered);
  const SignatureCheckerProcess& checker = process.checker;
  if (!process.pidfd) {
    _verdict = uncheckable(checker, "could not be watched (no pidfd)");
  } else if (answer.size() > kMaxAnswerBytes) {
    _verdict = uncheckable(checker, "answered more than " + std::to_string(kMaxAnswerBytes) + " bytes");
  } else if (!answered) {
    _verdict = uncheckable(checker, "did not answer within " + std::to_string(checker.timeout.count()) + " ms");
  } else if (WIFSIGNALED(status)) {
    _verdict = uncheckable(checker, "ended by signal " + std::to_string(WTERMSIG(status)));
  } else if (WEXITSTATUS(status) != 0) {
    _verdict = uncheckable(checker, "ended with status " + std::to_string(WEXITSTATUS(status)));
  } else if (auto parsed = parseVerdict(answer)) {
    _verdict = std::move(*parsed);
  } else {
    _verdict = uncheckable(checker, "answered what cannot be read");
  }
  return *_verdict;
}

}  // namespace detail

int runSignatureChecker() {
  // Only as the helper runs it: a request nobody can change under it, and an
  // answer that goes to whoever holds the pipe's other end.
  const int seals = fcntl(STDIN_FILENO, F_GET_SEALS);
  struct stat answer {};
  if (seals < 0 || (seals & kRequestSeals) != kRequestSeals || fstat(STDOUT_FILENO, &answer) != 0 ||
      !S_ISFIFO(answer.st_mode)) {
    std::fprintf(stderr, "Error: the signature checker runs only as the helper starts it.\n");
    return 2;
  }
  // The signature is any caller's bytes: libcrypto parses them with no
  // privilege at all, out of reach of "nobody"'s other processes.
  if (geteuid() == 0 && !dropPrivileges()) {
    std::fprintf(stderr, "Error: the signature checker cannot give up root.\n");
    return 4;
  }
  const auto bytes = fileio::readAll<std::vector<uint8_t>>(STDIN_FILENO, kMaxRequestBytes);
  const auto request = bytes ? parseRequest(*bytes) : std::nullopt;
  if (!request) {
    std::fprintf(stderr, "Error: the signature checker got a request it cannot read.\n");
    return 3;
  }
  const std::string verdict = detail::serializeVerdict(detail::checkSignatureHere(request->der, request->anchors));
  return fileio::writeAll(STDOUT_FILENO, verdict) ? 0 : 3;
}

}  // namespace platform::security
