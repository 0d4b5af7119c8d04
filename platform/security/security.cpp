#include "platform/security/security.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <algorithm>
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
bool detail::isSettled(const struct stat& info) {
  constexpr auto kSettledFor = std::chrono::seconds(5);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto changed = std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec);
  const auto current = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return current - changed >= kSettledFor;
}

namespace {

using namespace detail;

constexpr uint32_t kAuditTokenVersion = 1;
constexpr size_t kMaxAnchorsBytes = 1u << 20;
constexpr int kMaxChainLength = 8;

// Apple's Developer ID markers: the intermediate's and the application leaf's.
constexpr const char* kKnownCriticalExtensions[] = {"1.2.840.113635.100.6.2.6", "1.2.840.113635.100.6.1.13"};

bool isSameProcess(const AuditTokenFields& token) {
  const auto startTime = processStartTime(token.pid);
  const auto status = processStatus(token.pid);
  return startTime && status && *startTime == token.startTime && status->uids[1] == token.uid;
}

bool isKnownCriticalExtension(const ASN1_OBJECT* object) {
  char oid[128];
  if (OBJ_obj2txt(oid, sizeof oid, object, 1) <= 0) return false;
  for (const char* known : kKnownCriticalExtensions) {
    if (std::strcmp(oid, known) == 0) return true;
  }
  return false;
}

// Lets the chain through an unhandled critical extension only when every such
// extension of the certificate is one of the two known markers.
int acceptKnownCriticalExtensions(int ok, X509_STORE_CTX* context) {
  if (ok || X509_STORE_CTX_get_error(context) != X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(context);
  if (!cert) return 0;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    if (X509_EXTENSION_get_critical(extension) && !X509_supported_extension(extension) &&
        !isKnownCriticalExtension(X509_EXTENSION_get_object(extension))) {
      return 0;
    }
  }
  X509_STORE_CTX_set_error(context, X509_V_OK);
  return 1;
}

Store loadAnchors() {
  Store store(X509_STORE_new());
  if (!store) return store;
  // A missing, unreadable or oversized file anchors nothing.
  const fileio::UniqueFd fd(open(anchorsPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return store;
  const auto pem = fileio::readAll<std::string>(fd.get(), kMaxAnchorsBytes);
  if (!pem) return store;
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  while (bio) {
    Cert anchor(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!anchor) break;
    X509_STORE_add_cert(store.get(), anchor.get());
  }
  ERR_clear_error();
  return store;
}

// The chain from `leaf` to the machine's anchor; empty when there is none.
CertStack anchoredChain(X509* leaf, STACK_OF(X509) * untrusted) {
  Store store = loadAnchors();
  StoreContext context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted) != 1) return nullptr;
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
  X509_STORE_CTX_set_verify_cb(context.get(), acceptKnownCriticalExtensions);
  CertStack chain;
  if (X509_verify_cert(context.get()) == 1) chain.reset(X509_STORE_CTX_get1_chain(context.get()));
  ERR_clear_error();
  return chain;
}

// The signer's own chain as it came, following issuers, for an unanchored signature.
CertStack claimedChain(X509* leaf, STACK_OF(X509) * certs) {
  CertStack chain(sk_X509_new_null());
  X509* current = leaf;
  while (chain && current && sk_X509_num(chain.get()) < kMaxChainLength) {
    X509_up_ref(current);
    sk_X509_push(chain.get(), current);
    if (X509_check_issued(current, current) == X509_V_OK) break;
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(certs) && !issuer; ++i) {
      X509* candidate = sk_X509_value(certs, i);
      if (candidate != current && X509_cmp(candidate, current) != 0 &&
          X509_check_issued(candidate, current) == X509_V_OK) {
        issuer = candidate;
      }
    }
    current = issuer;
  }
  return chain;
}

CertificateFacts factsOf(X509* cert) {
  CertificateFacts facts;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(X509_get_ext(cert, i)), 1) > 0)
      facts.extensions.insert(oid);
  }
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (nid != NID_undef && length >= 0) {
      facts.subject.emplace(OBJ_nid2sn(nid), std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
    }
    OPENSSL_free(utf8);
  }
  return facts;
}

std::string subjectLine(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

bool isCodeSigningCertificate(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN);
}

// Reads and hashes the file once: signature, content hash, signer and chain.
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
  const unsigned char* cursor = der.data();
  Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cms || cursor != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    ERR_clear_error();
    return kStatusSignatureMalformed;
  }
  Bio content(BIO_new(BIO_s_mem()));
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(), CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    ERR_clear_error();
    return kStatusSignatureInvalid;
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(content.get(), &data);
  if (length < 0 || static_cast<size_t>(length) > kMaxCodeDirectoryBytes) return kStatusSignatureMalformed;
  auto directory = parseCodeDirectory(std::string_view(data, static_cast<size_t>(length)));
  if (!directory) return kStatusSignatureMalformed;
  if (directory->contentLength != location.contentLength) return kStatusSignatureInvalid;
  auto hash = hashPrefix(fd, location.contentLength);
  if (!hash) return kStatusCodeUnreadable;
  if (*hash != directory->hash) return kStatusSignatureInvalid;

  // Borrowed certificates in a stack of its own.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  if (!signer) return kStatusSignatureMalformed;
  if (!isCodeSigningCertificate(signer)) return kStatusSignerNotForCodeSigning;

  CertStack certs(CMS_get1_certs(cms.get()));
  CertStack chain = anchoredChain(signer, certs.get());
  out->facts.anchored = chain != nullptr;
  if (!chain) chain = claimedChain(signer, certs.get());
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    out->facts.certificates.push_back(factsOf(sk_X509_value(chain.get(), i)));
    out->subjects.push_back(subjectLine(sk_X509_value(chain.get(), i)));
  }
  out->facts.identifier = directory->identifier;
  out->directory = std::move(*directory);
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
  if (auto remembered = recall(key)) {
    *out = std::move(remembered->examination);
    return remembered->status;
  }
  const bool settled = isSettled(before);
  Examination examination;
  const Status status = examineFile(code.fd(), before, &examination);
  struct stat after {};
  const bool unchanged = fstat(code.fd(), &after) == 0 && FileIdentity::of(after) == FileIdentity::of(before);
  if (!unchanged) return kStatusCodeUnreadable;  // written while it was read
  if (settled && status != kStatusCodeUnreadable) remember(key, {status, examination});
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
