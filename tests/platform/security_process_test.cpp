// What the helper reads of a running caller: its executable mappings, which
// files only root may write, the seal, and the integrity of a guest.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/examinations.h"
#include "platform/security/process.h"
#include "platform/security/security.h"
#include "tests/support/support.h"

using namespace platform::security;
namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::Process;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// executableMappings keeps only the lines whose permission field includes x, so the r--p and rw-p
// lines drop out; the --xp [vsyscall] line is also expected to be left out.
TEST(ProcessFacts, ExecutableMappingsAreReadFromTheMapsText) {
  const std::string maps =
      "55d0c0a00000-55d0c0a20000 r--p 00000000 fe:00 123 /usr/bin/prog\n"
      "55d0c0a20000-55d0c0a80000 r-xp 00020000 fe:00 123 /usr/bin/prog\n"
      "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n"
      "7f0000001000-7f0000002000 r-xp 00000000 00:00 0 \n"
      "7f0000002000-7f0000003000 r-xp 00000000 00:01 77                         /memfd:code (deleted)\n"
      "7f0000003000-7f0000004000 r-xp 00001000 103:02 4567                   /opt/a b/lib.so\n"
      "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0                          [vdso]\n"
      "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]\n";
  const auto mappings = executableMappings(maps);
  ASSERT_TRUE(mappings);
  // The device is read as hex major:minor, so "fe:00" gives 0xfe, 0 and "103:02" gives 0x103, 2. A
  // mapping with no path keeps an empty name, and a path with spaces or " (deleted)" is kept
  // whole.
  const std::vector<ExecutableMapping> expected = {
      {{0x55d0c0a20000, 0x55d0c0a80000, 0xfe, 0, 123}, "/usr/bin/prog"},
      {{0x7f0000001000, 0x7f0000002000, 0, 0, 0}, ""},
      {{0x7f0000002000, 0x7f0000003000, 0, 1, 77}, "/memfd:code (deleted)"},
      {{0x7f0000003000, 0x7f0000004000, 0x103, 2, 4567}, "/opt/a b/lib.so"},
      {{0x7ffd00000000, 0x7ffd00002000, 0, 0, 0}, "[vdso]"},
  };
  EXPECT_EQ(*mappings, expected);
  // Each broken text is a single line with one fault: a three-letter permission field, non-hex
  // addresses, a device without a colon, or a negative inode. The call must return empty rather
  // than an empty list, so one bad line fails the whole parse.
  for (const char* broken : {"55d0c0a00000-55d0c0a20000 r-x 0 fe:00 1 /x\n", "zz-yy r-xp 0 fe:00 1 /x\n",
                             "1000-2000 r-xp 0 fe00 1 /x\n", "1000-2000 r-xp 0 fe:00 -1 /x\n"}) {
    EXPECT_FALSE(executableMappings(broken)) << broken;
  }
}

// The uid list is expected in the order real, then effective, as the checks against getuid and
// geteuid show, and this test process is expected to have no tracer.
TEST(ProcessFacts, AProcessShowsItsStartTimeUsersAndTracer) {
  const auto startTime = processStartTime(getpid());
  ASSERT_TRUE(startTime);
  EXPECT_GT(*startTime, 0u);
  const auto status = processStatus(getpid());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->tracerPid, 0);
  EXPECT_EQ(status->uids[0], getuid());
  EXPECT_EQ(status->uids[1], geteuid());

  // Once the child has exited and been waited for, neither query finds its pid, so both return
  // empty.
  pid_t gone = 0;
  {
    Process ended({.args = {"/bin/true"}});
    ended.wait(std::chrono::seconds(10));
    gone = ended.pid();
  }
  EXPECT_FALSE(processStartTime(gone));
  EXPECT_FALSE(processStatus(gone));
}

// Root-owned folders and files under a folder only root may write.
class RootOnlyFiles : public testing::Test {
 protected:
  // Not in the build tree: a checkout in /tmp has a folder everyone may
  // write above it.
  testsupport::TempDir folder = testsupport::TempDir::rootOnly("root-only");
  fs::path base = folder.path();

  // Creates any missing parent folders, writes a few bytes and sets the mode, by default
  // rw-r--r--, so a fresh file is writable by its owner alone.
  fs::path file(const fs::path& path, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read | fs::perms::others_read) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "code";
    fs::permissions(path, mode);
    return path;
  }
  // Opens opened and asks isRootOnlyFile about that descriptor together with the path named. This
  // lets a case pair a descriptor with a path that leads to another file, through a link, or is
  // relative. The descriptor is closed whatever the answer.
  bool rootOnly(const fs::path& opened, const fs::path& named) {
    const int fd = open(opened.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << opened;
    const bool answer = isRootOnlyFile(fd, named);
    close(fd);
    return answer;
  }

  // A uid other than root, given files and folders by chown to make them an ordinary user's.
  const uid_t other = testsupport::unprivilegedUid();
};

// A 0644 file in a folder chain only root may write is the accepted baseline. Each refused case
// below changes one thing: the file's mode or owner, a folder above it, or the path given for it.
TEST_F(RootOnlyFiles, AreRootsWithNobodyElseAllowedToWriteThemOrTheirFoldersAllTheWayUp) {
  const fs::path plain = file(base / "lib/plain.so");
  EXPECT_TRUE(rootOnly(plain, plain));
  EXPECT_TRUE(isRootOnlyFolder(base / "lib"));
  EXPECT_TRUE(isRootOnlyFolder(base / "lib", base));

  // owner_all | group_write gives rwx-w----, so the group's write bit is what is refused here.
  const fs::path groupWritable = file(base / "lib/group.so", fs::perms::owner_all | fs::perms::group_write);
  const fs::path users = file(base / "lib/users.so");
  ASSERT_EQ(chown(users.c_str(), other, other), 0);
  const fs::path inOpenFolder = file(base / "open/lib.so");
  // The folder is opened to all bits (0777) after its file was created, which leaves the file's
  // own mode as in the baseline.
  fs::permissions(base / "open", fs::perms::all);
  const fs::path inUsersFolder = file(base / "theirs/lib.so");
  ASSERT_EQ(chown((base / "theirs").c_str(), other, other), 0);
  fs::create_symlink(plain, base / "lib/link.so");
  TempDir world;  // under /tmp, which everyone may write
  const fs::path inTmp = file(world / "lib.so");

  struct Case {
    const char* name;
    fs::path opened;
    fs::path named;
  };
  const Case refused[] = {
      {"group may write the file", groupWritable, groupWritable},
      {"a user owns the file", users, users},
      {"others may write its folder", inOpenFolder, inOpenFolder},
      {"a user owns its folder", inUsersFolder, inUsersFolder},
      {"the path is a symbolic link to it", plain, base / "lib/link.so"},
      {"the path names another file", plain, inOpenFolder},
      {"a relative path", plain, "lib/plain.so"},
      {"a folder above lets everyone write", inTmp, inTmp},
  };
  for (const Case& c : refused) EXPECT_FALSE(rootOnly(c.opened, c.named)) << c.name;
  // A folder others may write is refused. So is the temporary folder under /tmp even when passed
  // as both arguments, and so is a second path that is not above the folder.
  EXPECT_FALSE(isRootOnlyFolder(base / "open"));
  EXPECT_FALSE(isRootOnlyFolder(world.path(), world.path()));
  EXPECT_FALSE(isRootOnlyFolder(base / "lib", base / "elsewhere"));

  // A change of mode is a new identity: the verdict is not kept.
  EXPECT_TRUE(rootOnly(plain, plain));
  fs::permissions(plain, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(rootOnly(plain, plain));
}

// A guest program, running until the test ends, with its output.
struct Guest {
  // Each guest writes to its own file, numbered by the shared serial. It runs as uid when one is
  // given, and user records that uid or the test's own uid for the audit token. The constructor
  // returns only after the guest printed ready, and tests read its report right after
  // construction.
  Guest(std::vector<std::string> args, TempDir& dir, std::optional<uid_t> uid = std::nullopt)
      : output(dir / ("guest-" + std::to_string(++serial))), user(uid.value_or(getuid())) {
    // KV_GUEST becomes the program path ahead of the caller's arguments.
    args.insert(args.begin(), KV_GUEST);
    process = std::make_unique<Process>(Process::Options{.args = args, .uid = uid, .output = output});
    EXPECT_TRUE(eventually([&] { return said().find("ready") != std::string::npos; })) << said();
  }
  std::string said() const { return readFile(output); }
  // Builds an audit token from the guest's pid and user and looks the guest up with it. If either
  // step fails, the test is marked failed and an empty CodeRef comes back.
  CodeRef code() const {
    CodeRef guest;
    const auto token = makeAuditToken(process->pid(), user);
    EXPECT_TRUE(token);
    if (token) {
      EXPECT_EQ(copyGuestWithAuditToken(*token, &guest), kStatusOK);
    }
    return guest;
  }
  // Looks the guest up afresh on each call and maps a failed lookup to kStatusNoSuchGuest instead
  // of dereferencing an empty reference.
  Status integrity() const {
    CodeRef guest = code();
    return guest ? checkGuestIntegrity(*guest) : kStatusNoSuchGuest;
  }

  // Static and shared, so every Guest in the test binary gets a distinct output file, even several
  // in one TempDir.
  static inline int serial = 0;
  fs::path output;
  uid_t user;
  std::unique_ptr<Process> process;
};

// The arguments give descriptor numbers as this process holds them. The guest is to seal itself
// and then report, for each number, whether it is still open.
TEST(Seal, ClosesTheSocketsAProgramInheritedAndNothingElse) {
  int sockets[2];
  int pipes[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ASSERT_EQ(pipe(pipes), 0);
  TempDir dir;
  Guest guest({"seal", "open", std::to_string(sockets[0]), std::to_string(pipes[1]), "0", "1", "2"}, dir);
  // The guest has already reported by now, so closing this process's copies only releases them.
  for (int fd : {sockets[0], sockets[1], pipes[0], pipes[1]}) close(fd);
  const std::string said = guest.said();
  // Only the inherited socket is expected closed. The pipe and the three standard streams must
  // still be reported open.
  EXPECT_NE(said.find("closed " + std::to_string(sockets[0]) + "\n"), std::string::npos) << said;
  for (const std::string& fd : {std::to_string(pipes[1]), std::string("0"), std::string("1"), std::string("2")}) {
    EXPECT_NE(said.find("open " + fd + "\n"), std::string::npos) << fd << "\n" << said;
  }
}

// The same library is copied into dir, beneath /tmp, and into a folder only root may write. The
// same bytes then pass or fail by where they lie.
TEST(GuestIntegrity, HoldsForASealedProcessRunningOnlyItsOwnAndRootsCode) {
  TempDir dir;
  const uid_t other = testsupport::unprivilegedUid();
  const fs::path usersLibrary = dir / "library.so";
  fs::copy_file(KV_GUEST_LIBRARY, usersLibrary);
  // Where the build tree is (maybe under /tmp) decides nothing.
  const TempDir rootsFolder = TempDir::rootOnly("guest-library");
  const fs::path rootsLibrary = rootsFolder / "library.so";
  fs::copy_file(KV_GUEST_LIBRARY, rootsLibrary);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<uid_t> uid;
    Status expected;
    bool sealed;
  };
  // Guests run as other unless uid is empty, in which case they run as the test's own user, which
  // the case names root. That guest passes unsealed, while the other user's guests need the seal.
  const Case cases[] = {
      {"another user's sealed process", {"seal"}, other, kStatusOK, true},
      {"another user's process that is not sealed", {}, other, kStatusGuestNotSealed, false},
      {"root's process, not sealed", {}, std::nullopt, kStatusOK, false},
      {"a library only root may write", {"seal", "load", rootsLibrary.string()}, other, kStatusOK, true},
      {"a library in a folder everyone may write",
       {"seal", "load", usersLibrary.string()},
       other,
       kStatusGuestUntrustedCode,
       true},
      {"anonymous executable memory", {"seal", "anonymous"}, other, kStatusGuestUntrustedCode, true},
      {"executable memory of a memfd", {"seal", "memfd"}, other, kStatusGuestUntrustedCode, true},
      {"its own code written in memory", {"seal", "patch"}, other, kStatusGuestCodeChanged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guest guest(c.args, dir, c.uid);
    EXPECT_EQ(guest.integrity(), c.expected) << guest.said();
    // Sealing is checked only for the guests run as other.
    if (c.uid) {
      EXPECT_EQ(isSealed(guest.process->pid()), c.sealed);
    }
  }
}

// One CodeRef, taken once, is checked again and again, and each call judges the process as it is
// at that moment.
TEST(GuestIntegrity, IsCheckedAgainAtEachLookAndFollowsTheProcess) {
  TempDir dir;
  const fs::path other = dir / "other-program";
  fs::copy_file(KV_GUEST, other);
  Guest guest({"exec", other.string()}, dir);
  const CodeRef code = guest.code();
  ASSERT_TRUE(code);
  EXPECT_EQ(checkGuestIntegrity(*code), kStatusOK);

  const pid_t pid = guest.process->pid();
  // PTRACE_SEIZE attaches without stopping the guest, so it shows as traced while it keeps
  // running.
  ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
  EXPECT_EQ(checkGuestIntegrity(*code), kStatusGuestTraced);
  // A tracee is let go of while it is stopped.
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0);
  int status = 0;
  // waitpid collects the stop caused by PTRACE_INTERRUPT, and only after it does PTRACE_DETACH
  // succeed.
  ASSERT_EQ(waitpid(pid, &status, __WALL), pid);
  ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
  EXPECT_EQ(checkGuestIntegrity(*code), kStatusOK);

  // The same process running another program is not the code that was checked.
  kill(pid, SIGUSR1);
  // Waits until /proc/<pid>/exe names the copy, which shows the signal made the guest exec it
  // before the check.
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == other;
  }));
  EXPECT_EQ(checkGuestIntegrity(*code), kStatusGuestExecutableChanged);

  // After the guest is killed and waited for, the same CodeRef reports that there is no guest.
  guest.process->kill(SIGKILL);
  guest.process->wait(std::chrono::seconds(10));
  EXPECT_EQ(checkGuestIntegrity(*code), kStatusNoSuchGuest);
}

}  // namespace

// --- what examining code found, kept for the next helper -------------------------

namespace {

namespace detail = platform::security::detail;

// Fills every part of a Remembered with values that test the text format. The subject holds
// quotes, a colon, a newline and a trailing space. A second certificate and subject are left
// empty. A sealed path contains a space, and one sealed file keeps a default hash.
detail::Remembered examined() {
  detail::Remembered remembered;
  remembered.status = kStatusOK;
  detail::Examination& examination = remembered.examination;
  examination.directory = {"de.quorvantis.kalvento", 35664, {}};
  examination.directory.hash.fill(0xab);
  examination.facts.identifier = "de.quorvantis.kalvento";
  examination.facts.anchored = true;
  CertificateFacts leaf;
  leaf.extensions = {"1.2.840.113635.100.6.1.13", "2.5.29.37"};
  leaf.subject.emplace("OU", "K8RW3TQ5VJ");
  leaf.subject.emplace("CN", "Developer ID: \"A\" 12:34\nsecond line ");
  examination.facts.certificates = {leaf, {}};
  examination.subjects = {"CN=leaf,OU=K8RW3TQ5VJ", ""};
  examination.directory.sealedFiles = {{"Info.plist", {}}, {"Resources/a b.plist", {}}};
  (*examination.directory.sealedFiles)[1].hash.fill(0x5e);
  return remembered;
}

// Compares field by field, and stops at a certificate count mismatch before indexing either list.
void expectSame(const detail::Remembered& a, const detail::Remembered& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.examination.directory.identifier, b.examination.directory.identifier);
  EXPECT_EQ(a.examination.directory.contentLength, b.examination.directory.contentLength);
  EXPECT_EQ(a.examination.directory.hash, b.examination.directory.hash);
  EXPECT_EQ(a.examination.facts.identifier, b.examination.facts.identifier);
  EXPECT_EQ(a.examination.facts.anchored, b.examination.facts.anchored);
  ASSERT_EQ(a.examination.facts.certificates.size(), b.examination.facts.certificates.size());
  for (size_t i = 0; i < a.examination.facts.certificates.size(); ++i) {
    EXPECT_EQ(a.examination.facts.certificates[i].extensions, b.examination.facts.certificates[i].extensions);
    EXPECT_EQ(a.examination.facts.certificates[i].subject, b.examination.facts.certificates[i].subject);
  }
  EXPECT_EQ(a.examination.subjects, b.examination.subjects);
  EXPECT_EQ(a.examination.directory.sealedFiles, b.examination.directory.sealedFiles);
}

// Two entries, one full and one with an empty examination, plus a list of sealed strings, must all
// come back unchanged: the entries as the result, the strings through the out-parameter.
TEST(KeptExaminations, ReadBackWholeOnlyInTheSameBoot) {
  const std::vector<std::pair<std::string, detail::Remembered>> entries = {{"254:0:123|anchors", examined()},
                                                                           {"other key", {kStatusNotSigned, {}}}};
  const std::vector<std::string> sealed = {"254:0:77:1.2:3.4|5e5e", "254:0:78:1.2:3.4|abab"};
  const std::string text = detail::serializeExaminations(entries, sealed);
  std::vector<std::string> sealedBack;
  const auto back = detail::parseExaminations(text, &sealedBack);
  ASSERT_TRUE(back);
  EXPECT_EQ(sealedBack, sealed);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].first, entries[0].first);
  expectSame((*back)[0].second, entries[0].second);
  expectSame((*back)[1].second, entries[1].second);

  // The text embeds the current boot id, read as the 36 characters of the kernel's UUID text. Its
  // first character is swapped for one that surely differs, 'b' for 'a' and 'a' otherwise, and the
  // whole text must then be refused.
  const std::string boot = readFile("/proc/sys/kernel/random/boot_id").substr(0, 36);
  std::string otherBoot = text;
  otherBoot.replace(otherBoot.find(boot), 1, boot[0] == 'a' ? "b" : "a");
  // Also refused are the text without its last five characters, the text with extra trailing
  // bytes, a text in another format, and one cut three characters before the boot id.
  for (const std::string& broken : {otherBoot, text.substr(0, text.size() - 5), text + "1 ", std::string("junk"),
                                    text.substr(0, text.find(boot) - 3)}) {
    EXPECT_FALSE(detail::parseExaminations(broken)) << broken;
  }
}

TEST_F(RootOnlyFiles, KeptExaminationsAreBelievedOnlyWhereNobodyButRootCouldWriteThem) {
  // Other tests of this process examined files too.
  detail::forgetExaminedFiles();
  const std::string key = "a key no file has";
  const std::string text = detail::serializeExaminations({{key, examined()}});
  TempDir world;
  // The same stored text is written into a folder under /tmp and into base, each as a 0600 file.
  for (const fs::path& folder : {world.path(), base}) {
    std::ofstream(folder / "store") << text;
    fs::permissions(folder / "store", fs::perms::owner_read | fs::perms::owner_write);
  }
  // keepExaminationsIn names the store file and the folder it lies in. The copy under /tmp is not
  // read back, while the copy in base is.
  detail::keepExaminationsIn(world / "store", world.path());
  EXPECT_FALSE(detail::recall(key, 0));
  detail::keepExaminationsIn(base / "store", base);
  ASSERT_TRUE(detail::recall(key, 0));
  expectSame(*detail::recall(key, 0), examined());

  // What is learnt later is written there too.
  detail::remember("another key", {kStatusNotSigned, {}}, 0);
  const auto stored = detail::parseExaminations(readFile(base / "store"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);

  // Clearing both the store and the memory leaves no state for later tests, and the recall shows
  // nothing lingers.
  detail::keepExaminationsIn({}, {});
  detail::forgetExaminedFiles();
  EXPECT_FALSE(detail::recall(key, 0));
}

// One user running many small programs, each examined once, pushes out only
// that user's own least recently used examinations: the application another
// user runs is not examined again.
TEST(KeptExaminations, EachUserHasAShare) {
  detail::forgetExaminedFiles();
  constexpr uid_t kAlice = 1000, kBob = 1001;
  const detail::Remembered verdict{kStatusNotSigned, {}};
  detail::remember("application", examined(), kAlice);
  detail::remember("bob's first", verdict, kBob);
  detail::remember("bob's favourite", verdict, kBob);
  // Recalling the favourite after each new copy keeps it most recently used, so eviction takes
  // Bob's older entries instead.
  for (int i = 0; i < 70; ++i) {
    detail::remember("bob's copy " + std::to_string(i), verdict, kBob);
    EXPECT_TRUE(detail::recall("bob's favourite", kBob)) << i;  // used all along
  }
  EXPECT_TRUE(detail::recall("application", kAlice));
  // Bob's oldest entries are gone, while Alice's single entry survives: eviction stays within
  // Bob's share.
  EXPECT_FALSE(detail::recall("bob's first", kBob));
  EXPECT_FALSE(detail::recall("bob's copy 0", kBob));
  EXPECT_TRUE(detail::recall("bob's copy 69", kBob));

  // Bob running the application too keeps it no longer than Alice does.
  EXPECT_TRUE(detail::recall("application", kBob));
  for (int i = 0; i < 70; ++i) detail::remember("bob's second copy " + std::to_string(i), verdict, kBob);
  EXPECT_TRUE(detail::recall("application", kAlice));

  // Many users at once: the store stays bounded, and whoever keeps the most
  // gives up room first (Bob keeps 16, Alice 1).
  const uid_t others = detail::kMaxExaminations - 16 - 1 + 1;
  for (uid_t user = 2000; user < 2000 + others; ++user) {
    detail::remember("of " + std::to_string(user), verdict, user);
  }
  EXPECT_TRUE(detail::recall("of 2000", 2000));
  EXPECT_TRUE(detail::recall("application", kAlice));
  EXPECT_FALSE(detail::recall("bob's second copy 54", kBob));
  EXPECT_TRUE(detail::recall("bob's second copy 55", kBob));
  detail::forgetExaminedFiles();
}

}  // namespace
