/*
 * Tests atomic file replacement, the writeAll loop and the UniqueFd descriptor owner from the
 * fileio library, each in a fresh testsupport::TempDir. Small helpers read a file's bytes, list
 * the names beside the target and lstat the mode and owner. The tests check several things: mode
 * and owner come out exact under any umask, and failed writes leave the old content and no
 * leftover names. A child that drops to uid 65534 sends its permission error back through a pipe,
 * and symlinks at the temporary name or the target are not followed. Some tests need root.
 */
#include "platform/fileio/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/fileio/testing.h"
#include "tests/support/support.h"

using namespace platform::fileio;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, because nothing is copied from the unopened
// buffer.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names in `folder` other than `keep`.
std::vector<std::string> othersIn(const fs::path& folder, const std::string& keep) {
  // A temporary file left behind by a writer shows up here, so an empty result means the write
  // cleaned up after itself.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  return names;
}

// The permission bits of a path, with the set-id and sticky bits, and its owning user and group.
struct Stat {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

// Uses lstat so a symlink is reported as itself, not as what it points to; if lstat fails, a test
// failure is recorded and zeroed fields are returned.
Stat statOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_mode & 07777, info.st_uid, info.st_gid};
}

// Lets failure output print the error's text, or "no error" when the optional is empty.
std::string messageOf(const std::optional<FileError>& error) { return error ? error->message() : "no error"; }

}  // namespace

// Every case writes under umask 077, which would strip group and other bits from any mode not set
// explicitly, yet the file must end with exactly the expected mode, e.g. 0644 rather than 0600.
// Default options give 0600 owned by root.
TEST(FileIo, WritesModeAndOwnerExactlyWhateverTheUmask) {
  // Giving a file to 65534 and keeping set-id bits on a root-owned file both need root.
  ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
  struct Case {
    const char* name;
    WriteOptions options;
    bool existing;
    Stat expected;
  } cases[] = {
      {"default mode, new file", {}, false, {0600, 0, 0}},
      {"wide mode over a file", {.mode = 0644}, true, {0644, 0, 0}},
      {"executable, synced off", {.mode = 0755, .sync = false}, true, {0755, 0, 0}},
      {"owned by nobody", {.mode = 0640, .owner = WriteOptions::Owner{65534, 65534}}, true, {0640, 65534, 65534}},
      {"set-id bits survive the owner", {.mode = 04755, .owner = WriteOptions::Owner{0, 0}}, false, {04755, 0, 0}},
  };
  // Saved so the process umask can be restored after the loop.
  const mode_t previous = ::umask(077);
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const fs::path target = dir / "file";
    // Cases marked existing put "old" at the target first, so replacing a file is tested as well
    // as creating one.
    if (c.existing) std::ofstream(target) << "old";
    const auto error = writeFileAtomically(target, std::string_view("new bytes"), c.options);
    EXPECT_FALSE(error) << c.name << ": " << messageOf(error);
    EXPECT_EQ(contentOf(target), "new bytes") << c.name;
    const Stat got = statOf(target);
    EXPECT_EQ(got.mode, c.expected.mode) << c.name;
    EXPECT_EQ(got.uid, c.expected.uid) << c.name;
    EXPECT_EQ(got.gid, c.expected.gid) << c.name;
    // No temporary file may remain beside the target.
    EXPECT_TRUE(othersIn(dir.path(), "file").empty()) << c.name;
  }
  ::umask(previous);
}

// SIGXFSZ is ignored so that exceeding RLIMIT_FSIZE makes write fail with EFBIG instead of killing
// the test process.
TEST(FileIo, AFailedWriteLeavesTheTargetAsItWasAndNoTemporaryFile) {
  ::signal(SIGXFSZ, SIG_IGN);
  // 64 KiB is far above the 1000-byte file size limit set below, so that write stops part way.
  const std::string big(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::function<void(const fs::path& target)> prepare;
    std::function<std::optional<FileError>(const fs::path& target)> write;
    std::string expectedMessage;
  } cases[] = {
      {"the folder is missing", [](const fs::path&) {},
       [&](const fs::path& target) { return writeFileAtomically(target / "missing" / "file", big, {}); },
       "cannot create a file beside "},
      {"the target is a folder", [](const fs::path& target) { fs::create_directory(target / "folder"); },
       [&](const fs::path& target) { return writeFileAtomically(target / "folder", big, {}); }, "cannot replace "},
      {"the file system takes only part of it (partial write, then EFBIG)", [](const fs::path&) {},
       [&](const fs::path& target) {
         // Only the soft limit is lowered, for this one write, and it is restored before returning
         // so later cases are not limited.
         rlimit old{};
         ::getrlimit(RLIMIT_FSIZE, &old);
         rlimit small = old;
         small.rlim_cur = 1000;
         ::setrlimit(RLIMIT_FSIZE, &small);
         auto error = writeFileAtomically(target / "file", big, {});
         ::setrlimit(RLIMIT_FSIZE, &old);
         return error;
       },
       "cannot write "},
      {"never committed", [](const fs::path&) {},
       [&](const fs::path& target) -> std::optional<FileError> {
         // The case makes its own error, since what is checked is that dropping an uncommitted
         // AtomicFile leaves the old file and no temporary behind.
         AtomicFile file(target / "file", {});
         file.write(big);
         EXPECT_FALSE(file.finish());
         return FileError{0, "not committed"};
       },
       "not committed"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    std::ofstream(dir / "file") << "old";
    c.prepare(dir.path());
    // Taken after prepare, so a folder made by prepare is not mistaken for a leftover.
    const auto before = othersIn(dir.path(), "file");
    const auto error = c.write(dir.path());
    ASSERT_TRUE(error.has_value()) << c.name;
    // Only the prefix is compared, since the rest of the message holds a path and a reason.
    EXPECT_TRUE(error->message().starts_with(c.expectedMessage)) << c.name << ": " << error->message();
    EXPECT_EQ(contentOf(dir / "file"), "old") << c.name;
    EXPECT_EQ(othersIn(dir.path(), "file"), before) << c.name;
  }
}

// Root makes a folder others may read and enter but not write, then a child running as 65534 tries
// to replace the file inside it.
TEST(FileIo, AFolderTheWriterCannotWriteIsAnErrorWithThePathAndTheReason) {
  ASSERT_EQ(geteuid(), 0u) << "the suite runs as root";
  testsupport::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "file") << "old";
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    // setgid must come first, since after setuid to an unprivileged user the process may no longer
    // change its group; exit 2 marks that dropping privileges failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const auto error = writeFileAtomically(dir / "file", std::string_view("new"), {});
    // The child sends the message through the pipe and exits 0 only when the write failed.
    const std::string message = error ? error->message() : "";
    (void)writeAll(pipe[1], message);
    ::_exit(error ? 0 : 1);
  }
  ::close(pipe[1]);
  std::string message;
  char buffer[256];
  // Reads until end of file, which comes once the child exits, because the parent has already
  // closed its own write end.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The path of the target is followed by the system's text for EACCES.
  EXPECT_EQ(message, "cannot create a file beside " + (dir / "file").string() + ": Permission denied");
  EXPECT_EQ(contentOf(dir / "file"), "old");
  EXPECT_TRUE(othersIn(dir.path(), "file").empty());
}

// Two symlinks point at the victim: one at the first temporary name the writer will pick, one at
// the target itself.
TEST(FileIo, LinksPlantedAtTheTemporaryNameOrTheTargetAreNeverWrittenThrough) {
  testsupport::TempDir dir;
  const fs::path victim = dir / "victim";
  std::ofstream(victim) << "precious";
  const fs::path target = dir / "file";
  // The first name a writer tries is taken by a link to the victim.
  static int calls = 0;
  calls = 0;
  // The first call gives "planted", whose name file.tmp-planted is already taken, so the writer
  // must draw again and gets "fresh0"; calls == 2 confirms exactly one retry.
  setTemporaryLettersForTesting([] { return std::string(++calls == 1 ? "planted" : "fresh0"); });
  fs::create_symlink(victim, dir / "file.tmp-planted");
  fs::create_symlink(victim, target);
  const auto error = writeFileAtomically(target, std::string_view("new"), {.mode = 0644});
  // Restores the default letters before the checks run.
  setTemporaryLettersForTesting(nullptr);
  EXPECT_FALSE(error) << messageOf(error);
  EXPECT_EQ(calls, 2);
  // The victim keeping its content shows that neither link was written through.
  EXPECT_EQ(contentOf(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target)) << "the link at the target is replaced";
  EXPECT_EQ(contentOf(target), "new");
  EXPECT_TRUE(fs::is_symlink(dir / "file.tmp-planted")) << "what was planted is left alone";
}

// A pipe that takes a page at a time, read by another thread, and a signal
// without SA_RESTART hitting the writer: writes come back short or EINTR.
TEST(FileIo, WriteAllCompletesPartialAndInterruptedWrites) {
  // No SA_RESTART flag is set, so a SIGUSR1 that lands during write makes it return EINTR or a
  // short count.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &action, nullptr);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
  std::string bytes(1 << 20, '\0');
  // The value depends on both the position and the page index, so lost, repeated or reordered
  // chunks change the received string.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  // The reader thread aims its signals at this thread, the one that calls writeAll.
  const pthread_t writer = ::pthread_self();
  std::string received;
  std::thread reader([&] {
    char buffer[1500];
    // Every fourth read signals the writer, which is often blocked on the full pipe at that
    // moment.
    for (int round = 0;; ++round) {
      if (round % 4 == 0) ::pthread_kill(writer, SIGUSR1);
      const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
      // read returns 0 once the writer's end has been closed after writeAll returns.
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  const bool written = writeAll(pipe[1], bytes);
  ::close(pipe[1]);
  // Joined before comparing, since only the reader thread appends to received.
  reader.join();
  ::close(pipe[0]);
  EXPECT_TRUE(written);
  // Compared with == so a mismatch prints two sizes rather than a megabyte of bytes.
  EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes arrived";
}

// Moving construction leaves the source at -1, move assignment closes the descriptor it replaces,
// release gives the descriptor up unclosed and reset closes it.
TEST(FileIo, UniqueFdClosesWhatItOwnsOnceAndHandsItOver) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  {
    UniqueFd a(raw[0]);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw[0]);
    UniqueFd c(raw[1]);
    c = std::move(b);  // closes raw[1]
    // F_GETFD on a closed descriptor returns -1, which is how closing is observed.
    EXPECT_EQ(::fcntl(raw[1], F_GETFD), -1);
    EXPECT_EQ(c.release(), raw[0]);
  }
  // c's destructor at the end of the scope must not close a descriptor it released.
  EXPECT_NE(::fcntl(raw[0], F_GETFD), -1) << "released, so not closed";
  UniqueFd d(raw[0]);
  d.reset();
  EXPECT_EQ(::fcntl(raw[0], F_GETFD), -1);
}
