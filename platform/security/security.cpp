#include "platform/security/security.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/fileio/fileio.h"
#include "platform/paths/paths.h"
#include "platform/security/bundle_seal.h"
#include "platform/security/examinations.h"
#include "platform/security/internal.h"
#include "platform/security/process.h"
#include "platform/security/signature.h"

namespace platform::security {

// A guest also keeps what its later checks compare with: a pidfd (so that a
// reused pid is never taken for it), the identity of the executable it ran
// when it was copied, and the executable mappings last found acceptable.
class Code {
 public:
  Code(fileio::UniqueFd fd, std::optional<AuditTokenFields> guest, fileio::UniqueFd pidfd = {},
       FileIdentity executable = {})
      : _fd(std::move(fd)), _guest(guest), _pidfd(std::move(pidfd)), _executable(executable) {}
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  int fd() const { return _fd.get(); }
  const std::optional<AuditTokenFields>& guest() const { return _guest; }
  int pidfd() const { return _pidfd.get(); }
  const FileIdentity& executable() const { return _executable; }

  // Under the lock: the executable regions that passed the last check.
  std::mutex& mappingsMutex() const { return _mappingsMutex; }
  std::vector<MappedRegion>& acceptedRegions() const { return _acceptedRegions; }

 private:
  fileio::UniqueFd _fd;
  std::optional<AuditTokenFields> _guest;
  fileio::UniqueFd _pidfd;
  FileIdentity _executable;
  mutable std::mutex _mappingsMutex;
  mutable std::vector<MappedRegion> _acceptedRegions;
};

// A file changed in the last few seconds is not kept: on a file system with
// coarse time stamps a write right after the examination could leave its
// change time as it was.
namespace {
std::atomic<std::chrono::nanoseconds> gSettledFor{std::chrono::seconds(5)};
}  // namespace

void detail::setSettledFor(std::chrono::nanoseconds interval) { gSettledFor = interval; }

bool detail::isSettled(const struct stat& info) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto changed = std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec);
  const auto current = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return current - changed >= gSettledFor.load();
}

namespace {

using namespace detail;

constexpr uint32_t kAuditTokenVersion = 1;
bool isSameProcess(const AuditTokenFields& token) {
  const auto startTime = processStartTime(token.pid);
  const auto status = processStatus(token.pid);
  return startTime && status && *startTime == token.startTime && status->uids[1] == token.uid;
}

// The machine's anchors as text; a missing, unreadable or oversized file
// anchors nothing.
std::string readAnchors() {
  const fileio::UniqueFd fd(open(anchorsPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  auto pem = fileio::readAll<std::string>(fd.get(), kMaxAnchorsBytes);
  return pem ? std::move(*pem) : std::string();
}

// Reads and hashes the file once: signature, content hash, signer and chain.
// Only the signature and the chain are checked with libcrypto, by
// SignatureCheck, from the bytes read here.
Status examineFile(int fd, const struct stat& info, Examination* out) {
  SignatureLocation location;
  switch (locateSignature(fd, static_cast<uint64_t>(info.st_size), &location)) {
    case SignatureLayout::absent: return kStatusNotSigned;
    case SignatureLayout::malformed: return kStatusSignatureMalformed;
    case SignatureLayout::present: break;
  }
  std::vector<uint8_t> der(location.signatureLength);
  if (pread(fd, der.data(), der.size(), static_cast<off_t>(location.contentLength)) !=
      static_cast<ssize_t>(der.size())) {
    return kStatusCodeUnreadable;
  }
  SignatureCheck check(der, readAnchors());
  // A bad signature known at once spares the hashing; a checker process
  // works while the code is hashed.
  if (const SignatureVerdict* early = check.ready(); early && early->status != kStatusOK) return early->status;
  const auto hash = hashPrefix(fd, location.contentLength);
  SignatureVerdict& verdict = check.verdict();
  if (verdict.status != kStatusOK) return verdict.status;
  const CodeDirectory& directory = verdict.examination.directory;
  if (directory.contentLength != location.contentLength) return kStatusSignatureInvalid;
  if (!hash) return kStatusCodeUnreadable;
  if (*hash != directory.hash) return kStatusSignatureInvalid;
  if (verdict.signer != kStatusOK) return verdict.signer;
  *out = std::move(verdict.examination);
  return kStatusOK;
}

// What examining a file found is kept while the file and the anchors
// provably stay the same, and only once it has settled (detail::isSettled).

std::string identityKey(const FileIdentity& file) {
  return std::to_string(file.device) + ":" + std::to_string(file.inode) + ":" + std::to_string(file.size) + ":" +
         std::to_string(file.modified.tv_sec) + "." + std::to_string(file.modified.tv_nsec) + ":" +
         std::to_string(file.changed.tv_sec) + "." + std::to_string(file.changed.tv_nsec);
}

std::string examinationKey(const struct stat& file) {
  const std::filesystem::path anchors = anchorsPath();
  struct stat info {};
  const std::string anchorsIdentity = stat(anchors.c_str(), &info) == 0 ? identityKey(FileIdentity::of(info)) : "none";
  return identityKey(FileIdentity::of(file)) + "|" + anchors.string() + "|" + anchorsIdentity;
}

// Examines the executable once per file identity: both requirements of a
// client, every client of the same program and every watchdog tick share
// the facts.
Status examineExecutable(const Code& code, const struct stat& before, Examination* out) {
  const std::string key = examinationKey(before);
  // A running program is its caller's; a file on disk its owner's.
  const uid_t user = code.guest() ? code.guest()->uid : before.st_uid;
  if (auto remembered = recall(key, user)) {
    *out = std::move(remembered->examination);
    return remembered->status;
  }
  const bool settled = isSettled(before);
  Examination examination;
  const Status status = examineFile(code.fd(), before, &examination);
  struct stat after {};
  const bool unchanged = fstat(code.fd(), &after) == 0 && FileIdentity::of(after) == FileIdentity::of(before);
  if (!unchanged) return kStatusCodeUnreadable;  // written while it was read
  // A checker that failed said nothing about the file.
  if (settled && status != kStatusCodeUnreadable && status != kStatusSignatureUncheckable) {
    remember(key, {status, examination}, user);
  }
  *out = std::move(examination);
  return status;
}

// Where the opened executable lies now, as the kernel names it.
std::optional<std::filesystem::path> locationOf(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
  return std::filesystem::path(std::string(target, static_cast<size_t>(n)));
}

// The executable, then the bundle around it: the seal is looked at each
// time (a walk of the bundle's folders); its files are read only when they
// changed since they last matched.
Status examine(const Code& code, Examination* out) {
  if (code.guest() && !isSameProcess(*code.guest())) return kStatusNoSuchGuest;
  struct stat before {};
  if (fstat(code.fd(), &before) != 0 || !S_ISREG(before.st_mode)) return kStatusCodeUnreadable;
  if (Status status = examineExecutable(code, before, out); status != kStatusOK) return status;
  const auto location = locationOf(code.fd());
  if (!location) return kStatusCodeUnreadable;
  return checkBundleSeal(*location, FileIdentity::of(before), out->directory.sealedFiles);
}

}  // namespace

std::filesystem::path anchorsPath() { return paths::resolve(kAnchorsMacPath); }

AuditToken encodeAuditToken(const AuditTokenFields& fields) {
  AuditToken token{};
  putLittleEndian(token.data(), kAuditTokenVersion, 4);
  putLittleEndian(token.data() + 4, static_cast<uint32_t>(fields.pid), 4);
  putLittleEndian(token.data() + 8, fields.uid, 4);
  putLittleEndian(token.data() + 16, fields.startTime, 8);
  return token;
}

std::optional<AuditTokenFields> decodeAuditToken(std::span<const uint8_t> token) {
  if (token.size() != kAuditTokenSize || getLittleEndian(token.data(), 4) != kAuditTokenVersion) return std::nullopt;
  for (size_t i : {12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}) {
    if (token[i] != 0) return std::nullopt;
  }
  const auto pid = static_cast<int32_t>(getLittleEndian(token.data() + 4, 4));
  if (pid <= 0) return std::nullopt;
  return AuditTokenFields{pid, static_cast<uid_t>(getLittleEndian(token.data() + 8, 4)),
                          getLittleEndian(token.data() + 16, 8)};
}

std::optional<AuditToken> makeAuditToken(pid_t pid, uid_t uid) {
  if (pid <= 0) return std::nullopt;
  auto startTime = processStartTime(pid);
  if (!startTime) return std::nullopt;
  return encodeAuditToken({pid, uid, *startTime});
}

Status copyGuestWithAuditToken(std::span<const uint8_t> token, CodeRef* code) {
  auto fields = decodeAuditToken(token);
  if (!fields) return kStatusInvalidAuditToken;
  const std::string exe = "/proc/" + std::to_string(fields->pid) + "/exe";
  fileio::UniqueFd fd(open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ESRCH ? kStatusNoSuchGuest : kStatusCodeUnreadable;
  struct stat executable {};
  if (fstat(fd.get(), &executable) != 0) return kStatusCodeUnreadable;
  fileio::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, fields->pid, 0)));
  const bool ended = !pidfd && errno == ESRCH;
  auto guest = std::make_shared<const Code>(std::move(fd), *fields, std::move(pidfd), FileIdentity::of(executable));
  // Checked after opening both: a pid reused before shows another start time.
  if (ended || !isSameProcess(*fields)) return kStatusNoSuchGuest;
  *code = std::move(guest);
  return kStatusOK;
}

Status createStaticCode(const std::filesystem::path& path, CodeRef* code) {
  fileio::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return kStatusCodeUnreadable;
  auto file = std::make_shared<const Code>(std::move(fd), std::nullopt);
  struct stat info {};
  if (fstat(file->fd(), &info) != 0 || !S_ISREG(info.st_mode)) return kStatusCodeUnreadable;
  *code = std::move(file);
  return kStatusOK;
}

Status createRequirement(std::string_view text, std::shared_ptr<const Requirement>* requirement, std::string* reason) {
  try {
    *requirement = std::make_shared<const Requirement>(Requirement::parse(text));
    return kStatusOK;
  } catch (const RequirementError& error) {
    if (reason) *reason = error.what();
    return kStatusRequirementSyntax;
  }
}

Status checkValidity(const Code& code) {
  Examination examination;
  return examine(code, &examination);
}

Status checkValidity(const Code& code, const Requirement& requirement) {
  Examination examination;
  if (Status status = examine(code, &examination); status != kStatusOK) return status;
  return requirement.isSatisfiedBy(examination.facts) ? kStatusOK : kStatusRequirementFailed;
}

Status checkStaticValidity(const std::filesystem::path& path, const Requirement& requirement) {
  CodeRef code;
  if (Status status = createStaticCode(path, &code); status != kStatusOK) return status;
  return checkValidity(*code, requirement);
}

void forgetExaminations() {
  forgetExaminedFiles();
  forgetSealedFiles();
}

void persistExaminations(const std::filesystem::path& file, const std::filesystem::path& top) {
  keepExaminationsIn(file, top);
}

namespace {

bool hasExited(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  return pidfd >= 0 && poll(&ended, 1, 0) > 0;
}

// Code of the guest's own executable, of the kernel's [vdso], or of a file
// only root may write.
bool isTrustedMapping(const Code& code, pid_t pid, const ExecutableMapping& mapping) {
  const MappedRegion& region = mapping.region;
  if (region.inode == 0 && mapping.path == "[vdso]") return true;
  // Anonymous, memfd and deleted files: nothing on disk vouches for them.
  if (region.inode == 0 || mapping.path.empty() || mapping.path.front() != '/' ||
      mapping.path.ends_with(" (deleted)")) {
    return false;
  }
  const FileIdentity& executable = code.executable();
  if (makedev(region.major, region.minor) == executable.device && region.inode == executable.inode) return true;
  // The mapped file itself, whatever its name says (root only).
  char range[64];
  std::snprintf(range, sizeof range, "%llx-%llx", static_cast<unsigned long long>(region.start),
                static_cast<unsigned long long>(region.end));
  const std::string file = "/proc/" + std::to_string(pid) + "/map_files/" + range;
  const fileio::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || info.st_ino != region.inode) return false;
  return (info.st_dev == executable.device && info.st_ino == executable.inode) ||
         isRootOnlyFile(fd.get(), mapping.path);
}

// Every executable mapping passes; the regions that passed before are not
// looked at again. The kernel's query of executable regions answers the
// common case, nothing new, without formatting the whole map.
Status checkMappings(const Code& code, pid_t pid) {
  std::lock_guard lock(code.mappingsMutex());
  std::vector<MappedRegion>& accepted = code.acceptedRegions();
  if (!accepted.empty() && executableRegions(pid) == accepted) return kStatusOK;
  const auto maps = readProcFile("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return kStatusNoSuchGuest;
  auto mappings = executableMappings(*maps);
  if (!mappings) return kStatusGuestUntrustedCode;
  std::vector<MappedRegion> regions;
  for (const ExecutableMapping& mapping : *mappings) {
    // A region without a file is looked at each time: only its name tells.
    const bool passed =
        mapping.region.inode != 0 && std::find(accepted.begin(), accepted.end(), mapping.region) != accepted.end();
    if (!passed && !isTrustedMapping(code, pid, mapping)) return kStatusGuestUntrustedCode;
    regions.push_back(mapping.region);
  }
  // Looked at when the regions change, such as at the first check: after it,
  // only the sealed process's own code could change its pages.
  if (hasChangedCode(pid, regions)) return kStatusGuestCodeChanged;
  accepted = std::move(regions);
  return kStatusOK;
}

}  // namespace

Status checkGuestIntegrity(const Code& code) {
  if (!code.guest()) return kStatusNoSuchGuest;
  const pid_t pid = code.guest()->pid;
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto startTime = processStartTime(pid);
  if (!startTime || *startTime != code.guest()->startTime) return kStatusNoSuchGuest;
  struct stat executable {};
  if (stat((proc + "/exe").c_str(), &executable) != 0) return kStatusNoSuchGuest;
  if (!(FileIdentity::of(executable) == code.executable())) return kStatusGuestExecutableChanged;
  const auto status = processStatus(pid);
  if (!status) return kStatusNoSuchGuest;
  if (status->tracerPid != 0) return kStatusGuestTraced;
  // Root's processes are out of reach of everyone else anyway.
  if (!status->isRoot() && !isSealed(pid)) return kStatusGuestNotSealed;
  if (Status mappings = checkMappings(code, pid); mappings != kStatusOK) return mappings;
  // Everything above was read from this very process.
  if (hasExited(code.pidfd())) return kStatusNoSuchGuest;
  return kStatusOK;
}

Status copySigningInformation(const Code& code, SigningInformation* info) {
  Examination examination;
  if (Status status = examine(code, &examination); status != kStatusOK) return status;
  info->identifier = examination.directory.identifier;
  info->contentLength = examination.directory.contentLength;
  info->sha256 = toHex(examination.directory.hash);
  info->anchored = examination.facts.anchored;
  info->certificateSubjects = std::move(examination.subjects);
  info->sealedFiles.reset();
  if (examination.directory.sealedFiles) info->sealedFiles = examination.directory.sealedFiles->size();
  return kStatusOK;
}

}  // namespace platform::security
