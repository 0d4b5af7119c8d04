/*
 * Keeps the results of examining code files in memory, keyed by a text naming the file's identity
 * and anchors, and mirrors them in a store file that only root can have written. The store's text
 * is a header, the boot id, the examinations and then the sealed-file match keys of bundle_seal,
 * each number or length-prefixed text followed by a blank; Reader reads it back, and any part that
 * does not read rejects the whole. keepExaminationsIn sets the store and loads it; remember and
 * sealedFilesMatched rewrite it. All state sits behind one mutex, and makeRoom bounds it per user
 * and in total.
 */
#include "platform/security/examinations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/fileio/fileio.h"
#include "platform/security/bundle_seal.h"
#include "platform/security/internal.h"
#include "platform/security/process.h"

namespace platform::security::detail {
namespace fs = std::filesystem;

namespace {

// The store is read with this cap of 1 MiB.
constexpr size_t kMaxStoreBytes = 1u << 20;
// Must be followed by a blank; a store beginning with any other header is ignored.
constexpr std::string_view kHeader = "kalvento-examinations 3";
// Of the sealed files found matching, at most this many are kept.
constexpr size_t kMaxKeptSealedFiles = 2048;
// A longer match key in the store makes the whole parse fail.
constexpr size_t kMaxSealedFileKeyBytes = 256;
constexpr std::string_view kVerdictHeader = "kalvento-signature-verdict 1";

// Read from the store: whose they were is not kept there, so they are this
// pseudo-user's until a user's program recalls them.
constexpr uid_t kStoredUser = static_cast<uid_t>(-1);

// Each keeping user is mapped to the gUses value of their last recall or remember; the smallest
// value marks that user's least recently used entry.
struct Kept {
  Remembered remembered;
  // The users keeping it, and when each last used it (gUses).
  std::map<uid_t, uint64_t> users;
};

std::mutex gMutex;
std::map<std::string, Kept> gExaminations;
// Raised on each recall and remember, which orders all uses; loaded entries carry 0 and so rank as
// the oldest.
uint64_t gUses = 0;
// Unset when no store is kept; load and save then do nothing.
std::optional<fs::path> gStore;
// The folder up to which isRootOnlyFolder checks the store's folders.
fs::path gStoreTop;

// --- the text form: numbers and length-prefixed texts, each followed by a blank

void putText(std::string& out, std::string_view text) {
  // Length first, so a text may hold blanks or colons: "ab c" is written as "4:ab c ".
  out += std::to_string(text.size());
  out += ':';
  out += text;
  out += ' ';
}

void putNumber(std::string& out, int64_t value) {
  out += std::to_string(value);
  out += ' ';
}

// Reads front to back; a failed read clears _ok for good, so atEnd stays false afterwards even if
// no text is left.
class Reader {
 public:
  explicit Reader(std::string_view text) : _text(text) {}

  // The number must be followed by a blank, which is consumed: "12 x" yields 12 and leaves "x".
  bool number(int64_t& value) {
    const auto [end, error] = std::from_chars(_text.data(), _text.data() + _text.size(), value);
    if (error != std::errc() || end == _text.data() + _text.size() || *end != ' ') return fail();
    _text.remove_prefix(static_cast<size_t>(end - _text.data()) + 1);
    return true;
  }
  // A negative count or one over `limit` fails, which bounds every vector the parser sizes from a
  // count before reading its items.
  bool count(size_t& value, size_t limit) {
    int64_t n = 0;
    if (!number(n) || n < 0 || static_cast<uint64_t>(n) > limit) return fail();
    value = static_cast<size_t>(n);
    return true;
  }
  // For "3:abc rest": length 3, start 2, the byte at 5 must be the blank, and "rest" is left.
  bool text(std::string& value) {
    size_t length = 0;
    const auto [end, error] = std::from_chars(_text.data(), _text.data() + _text.size(), length);
    if (error != std::errc() || end == _text.data() + _text.size() || *end != ':') return fail();
    const size_t start = static_cast<size_t>(end - _text.data()) + 1;
    // The first test keeps start + length from overflowing; the second makes sure the closing
    // blank lies inside the text.
    if (length > _text.size() - start || start + length >= _text.size() || _text[start + length] != ' ') {
      return fail();
    }
    value.assign(_text.substr(start, length));
    _text.remove_prefix(start + length + 1);
    return true;
  }
  bool atEnd() const { return _ok && _text.empty(); }

 private:
  bool fail() {
    _ok = false;
    return false;
  }
  std::string_view _text;
  bool _ok = true;
};

// The field order must match readExamination exactly; a sealed-file count of -1 marks an
// examination without a seal, apart from an empty one (0).
void putExamination(std::string& out, const Remembered& remembered) {
  const Examination& examination = remembered.examination;
  putNumber(out, remembered.status);
  putText(out, examination.directory.identifier);
  putNumber(out, static_cast<int64_t>(examination.directory.contentLength));
  putText(out, toHex(examination.directory.hash));
  putText(out, examination.facts.identifier);
  putNumber(out, examination.facts.anchored ? 1 : 0);
  putNumber(out, static_cast<int64_t>(examination.facts.certificates.size()));
  for (const CertificateFacts& certificate : examination.facts.certificates) {
    putNumber(out, static_cast<int64_t>(certificate.extensions.size()));
    for (const std::string& oid : certificate.extensions) putText(out, oid);
    putNumber(out, static_cast<int64_t>(certificate.subject.size()));
    for (const auto& [name, value] : certificate.subject) {
      putText(out, name);
      putText(out, value);
    }
  }
  putNumber(out, static_cast<int64_t>(examination.subjects.size()));
  for (const std::string& subject : examination.subjects) putText(out, subject);
  const auto& sealed = examination.directory.sealedFiles;
  putNumber(out, sealed ? static_cast<int64_t>(sealed->size()) : -1);
  if (sealed) {
    for (const SealedFile& file : *sealed) {
      putText(out, file.path);
      putText(out, toHex(file.hash));
    }
  }
}

// Exactly two digits per byte, and from_chars must take both, so any pair that is not wholly hex
// fails.
bool readHash(const std::string& hex, Sha256& hash) {
  if (hex.size() != 2 * hash.size()) return false;
  for (size_t i = 0; i < hash.size(); ++i) {
    if (std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, hash[i], 16).ptr != hex.data() + 2 * i + 2) {
      return false;
    }
  }
  return true;
}

// Every list count is capped at kMaxItems (256), and the sealed-file count at kMaxSealedFiles,
// before anything is sized from it.
bool readExamination(Reader& in, Remembered& remembered) {
  constexpr size_t kMaxItems = 256;
  Examination& examination = remembered.examination;
  int64_t status = 0;
  int64_t contentLength = 0;
  int64_t anchored = 0;
  std::string hash;
  size_t certificates = 0;
  if (!in.number(status) || !in.text(examination.directory.identifier) || !in.number(contentLength) ||
      contentLength < 0 || !in.text(hash) || !in.text(examination.facts.identifier) || !in.number(anchored) ||
      !in.count(certificates, kMaxItems)) {
    return false;
  }
  remembered.status = static_cast<Status>(status);
  examination.directory.contentLength = static_cast<uint64_t>(contentLength);
  examination.facts.anchored = anchored != 0;
  if (!readHash(hash, examination.directory.hash)) return false;
  for (size_t c = 0; c < certificates; ++c) {
    CertificateFacts certificate;
    size_t extensions = 0;
    size_t entries = 0;
    if (!in.count(extensions, kMaxItems)) return false;
    for (size_t i = 0; i < extensions; ++i) {
      std::string oid;
      if (!in.text(oid)) return false;
      certificate.extensions.insert(oid);
    }
    if (!in.count(entries, kMaxItems)) return false;
    for (size_t i = 0; i < entries; ++i) {
      std::string name;
      std::string value;
      if (!in.text(name) || !in.text(value)) return false;
      certificate.subject.emplace(name, value);
    }
    examination.facts.certificates.push_back(std::move(certificate));
  }
  size_t subjects = 0;
  if (!in.count(subjects, kMaxItems)) return false;
  examination.subjects.resize(subjects);
  for (std::string& subject : examination.subjects) {
    if (!in.text(subject)) return false;
  }
  int64_t sealed = 0;
  if (!in.number(sealed) || sealed < -1 || sealed > static_cast<int64_t>(kMaxSealedFiles)) return false;
  // A count of n makes n empty entries for the loop below to fill; -1 leaves the optional empty.
  if (sealed >= 0) examination.directory.sealedFiles.emplace(static_cast<size_t>(sealed));
  if (examination.directory.sealedFiles) {
    for (SealedFile& file : *examination.directory.sealedFiles) {
      std::string hex;
      // Paths read back must pass the same isValidSealedPath test as paths sealBundle accepts.
      if (!in.text(file.path) || !isValidSealedPath(file.path) || !in.text(hex) || !readHash(hex, file.hash)) {
        return false;
      }
    }
  }
  return true;
}

// The kernel's per-boot id, which ties the store to one boot of the machine.
std::string bootIdentity() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The store is believed only where nobody but root could have written it.
bool isTrustedStore(const fs::path& file, const fs::path& top) {
  // lstat, so a symbolic link in the store's place fails; the file must be regular, owned by root,
  // not writable by group or others, and its folders root-only up to `top`.
  struct stat info {};
  return lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && isRootOnlyFolder(file.parent_path(), top);
}

// Lock held.
void load() {
  // Loaded entries belong to kStoredUser with use 0; a store that fails to parse anywhere adds
  // nothing at all.
  if (!gStore || !isTrustedStore(*gStore, gStoreTop)) return;
  // O_NOFOLLOW refuses a symbolic link put in the store's place after the trust check.
  const fileio::UniqueFd fd(open(gStore->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  const auto text = fileio::readAll(fd.get(), kMaxStoreBytes);
  if (!text || text->empty()) return;
  std::vector<std::string> sealed;
  if (auto entries = parseExaminations(*text, &sealed)) {
    for (auto& [key, remembered] : *entries) {
      gExaminations.emplace(std::move(key), Kept{std::move(remembered), {{kStoredUser, 0}}});
    }
    addMatchingSealedFiles(sealed);
  }
}

// Lock held. Written beside and renamed, so a reader never sees half of it;
// not synced: after a crash a torn store is ignored and callers are examined anew.
void save() {
  if (!gStore) return;
  const fs::path folder = gStore->parent_path();
  std::error_code ignored;
  // Errors here are ignored: the isRootOnlyFolder test below decides whether anything is written.
  if (!fs::exists(folder)) {
    fs::create_directories(folder, ignored);
    fs::permissions(folder, fs::perms::owner_all, ignored);
  }
  if (!isRootOnlyFolder(folder, gStoreTop)) return;
  std::vector<std::pair<std::string, Remembered>> entries;
  // Which users keep an entry is not written; after a load, every entry is kStoredUser's.
  for (const auto& [key, kept] : gExaminations) entries.emplace_back(key, kept.remembered);
  std::vector<std::string> sealed = matchingSealedFiles();
  // parseExaminations fails on more than kMaxKeptSealedFiles keys, so the list is cut to that
  // many.
  if (sealed.size() > kMaxKeptSealedFiles) sealed.resize(kMaxKeptSealedFiles);
  const std::string text = serializeExaminations(entries, sealed);
  (void)fileio::writeFileAtomically(*gStore, text, {.mode = 0600, .sync = false});
}

}  // namespace

std::string serializeExaminations(const std::vector<std::pair<std::string, Remembered>>& entries,
                                  const std::vector<std::string>& matchingSealedFiles) {
  std::string out(kHeader);
  out += ' ';
  putText(out, bootIdentity());
  putNumber(out, static_cast<int64_t>(entries.size()));
  for (const auto& [key, remembered] : entries) {
    putText(out, key);
    putExamination(out, remembered);
  }
  putNumber(out, static_cast<int64_t>(matchingSealedFiles.size()));
  for (const std::string& key : matchingSealedFiles) putText(out, key);
  return out;
}

std::optional<std::vector<std::pair<std::string, Remembered>>> parseExaminations(
    std::string_view text, std::vector<std::string>* matchingSealedFiles) {
  // A bare header, or one run straight into more text, fails.
  if (!text.starts_with(kHeader) || text.size() == kHeader.size() || text[kHeader.size()] != ' ') return std::nullopt;
  Reader in(text.substr(kHeader.size() + 1));
  std::string boot;
  size_t count = 0;
  // Another boot: devices and inodes may mean other files now.
  if (!in.text(boot) || boot != bootIdentity() || !in.count(count, kMaxExaminations)) return std::nullopt;
  // count was already capped at kMaxExaminations by Reader::count.
  std::vector<std::pair<std::string, Remembered>> entries(count);
  for (auto& [key, remembered] : entries) {
    if (!in.text(key) || !readExamination(in, remembered)) return std::nullopt;
  }
  size_t sealedCount = 0;
  if (!in.count(sealedCount, kMaxKeptSealedFiles)) return std::nullopt;
  std::vector<std::string> sealed(sealedCount);
  for (std::string& key : sealed) {
    if (!in.text(key) || key.size() > kMaxSealedFileKeyBytes) return std::nullopt;
  }
  // Trailing bytes, or any earlier failed read, reject the whole text.
  if (!in.atEnd()) return std::nullopt;
  // The sealed keys are handed out only once the whole text has read.
  if (matchingSealedFiles) *matchingSealedFiles = std::move(sealed);
  return entries;
}

std::string serializeVerdict(const SignatureVerdict& verdict) {
  std::string out(kVerdictHeader);
  out += ' ';
  putNumber(out, verdict.signer);
  // The examination's status slot carries verdict.status; parseVerdict reads signer first, in the
  // same order.
  putExamination(out, {verdict.status, verdict.examination});
  return out;
}

std::optional<SignatureVerdict> parseVerdict(std::string_view text) {
  if (!text.starts_with(kVerdictHeader) || text.size() == kVerdictHeader.size() || text[kVerdictHeader.size()] != ' ') {
    return std::nullopt;
  }
  Reader in(text.substr(kVerdictHeader.size() + 1));
  int64_t signer = 0;
  Remembered remembered;
  if (!in.number(signer) || !readExamination(in, remembered) || !in.atEnd()) return std::nullopt;
  return SignatureVerdict{remembered.status, static_cast<Status>(signer), std::move(remembered.examination)};
}

namespace {

// Lock held: `user` lets go of its least recently used examination, which
// goes when nobody else keeps it.
void releaseOldestOf(uid_t user) {
  // Scans every entry for the user's smallest use stamp; a user keeping nothing leaves the map as
  // it is.
  auto oldest = gExaminations.end();
  for (auto it = gExaminations.begin(); it != gExaminations.end(); ++it) {
    auto use = it->second.users.find(user);
    if (use == it->second.users.end()) continue;
    if (oldest == gExaminations.end() || use->second < oldest->second.users.at(user)) oldest = it;
  }
  if (oldest == gExaminations.end()) return;
  oldest->second.users.erase(user);
  // The entry goes only when its last keeper lets go.
  if (oldest->second.users.empty()) gExaminations.erase(oldest);
}

// Lock held.
std::map<uid_t, size_t> keptPerUser() {
  std::map<uid_t, size_t> counts;
  for (const auto& [key, kept] : gExaminations) {
    for (const auto& [user, use] : kept.users) ++counts[user];
  }
  return counts;
}

// Lock held: within each user's share, and the store within its bound.
void makeRoom(uid_t user) {
  while (keptPerUser()[user] > kMaxExaminationsPerUser) releaseOldestOf(user);
  // The user with the most entries gives one up at a time; max_element picks the lowest uid among
  // equal counts, which puts kStoredUser, the largest uid_t, last among ties.
  while (gExaminations.size() > kMaxExaminations) {
    const auto counts = keptPerUser();
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    releaseOldestOf(most->first);
  }
}

}  // namespace

// The copy is taken before makeRoom, so what makeRoom releases does not change the result.
std::optional<Remembered> recall(const std::string& key, uid_t user) {
  std::lock_guard lock(gMutex);
  auto it = gExaminations.find(key);
  if (it == gExaminations.end()) return std::nullopt;
  // Emplacing 0 only tells whether this user is new to the entry; the next line stamps the real
  // use, and only a new user enlarges a share and needs room.
  const bool isNew = it->second.users.emplace(user, 0).second;
  it->second.users[user] = ++gUses;
  Remembered remembered = it->second.remembered;
  if (isNew) makeRoom(user);
  return remembered;
}

// Replaces any earlier examination under the key but keeps other users' claims, then enforces the
// bounds and rewrites the store, all under the lock.
void remember(const std::string& key, const Remembered& remembered, uid_t user) {
  std::lock_guard lock(gMutex);
  Kept& kept = gExaminations[key];
  kept.remembered = remembered;
  kept.users[user] = ++gUses;
  makeRoom(user);
  save();
}

// Only rewrites the store, to keep the match keys bundle_seal just added; the examinations are
// unchanged.
void sealedFilesMatched() {
  std::lock_guard lock(gMutex);
  save();
}

// Clears memory only; the store file stays, and gUses keeps counting.
void forgetExaminedFiles() {
  std::lock_guard lock(gMutex);
  gExaminations.clear();
}

// Calling it again replaces the store; an empty path stops storing but keeps what is in memory,
// and loaded entries do not replace ones already held under the same key.
void keepExaminationsIn(const fs::path& file, const fs::path& top) {
  std::lock_guard lock(gMutex);
  gStore.reset();
  if (file.empty()) return;
  gStore = file;
  gStoreTop = top;
  load();
}

}  // namespace platform::security::detail
