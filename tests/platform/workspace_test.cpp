/*
 * Tests how the workspace layer finds running applications and watches one of them.
 * bundleOfExecutable maps an executable path to the innermost .app folder above Contents/MacOS.
 * ProcessTable reads a /proc-style folder, links each process's executable to its bundle and reads
 * CFBundleIdentifier from the bundle's Info.plist; it can be limited to one scope variable value
 * or to one system bus, whose addresses busIdentity compares. ApplicationWatch takes a pidfd and a
 * bundle path and tells its callback when the bundle changes or the process ends. The processes
 * are copies of /bin/sleep, and each test waits until /proc shows the exec before it queries
 * anything.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/cf/plist.h"
#include "platform/workspace/application_watch.h"
#include "platform/workspace/running_applications.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
namespace workspace = platform::workspace;
using testing::IsEmpty;

// One case: an executable path and the bundle expected for it, or nullopt when none is expected.
struct BundlePath {
  const char* executable;
  std::optional<const char*> bundle;
};

class BundleOfExecutable : public testing::TestWithParam<BundlePath> {};

TEST_P(BundleOfExecutable, IsTheInnermostAppFolderAboveContentsMacOS) {
  const auto bundle = workspace::bundleOfExecutable(GetParam().executable);
  if (GetParam().bundle) {
    EXPECT_EQ(bundle, fs::path(*GetParam().bundle));
  } else {
    EXPECT_EQ(bundle, std::nullopt);
  }
}

// A subfolder under MacOS still maps to its bundle, and a bundle inside another gives the inner
// one. No bundle comes from a file outside Contents/MacOS, a missing Contents level, a bare ".app"
// name, the MacOS folder itself, an upper-case .APP or a plain binary. A relative path gives a
// relative bundle.
INSTANTIATE_TEST_SUITE_P(
    Paths, BundleOfExecutable,
    testing::Values(BundlePath{"/Applications/Kalvento.app/Contents/MacOS/Kalvento", "/Applications/Kalvento.app"},
                    BundlePath{"/a/b c/X.app/Contents/MacOS/bin/x", "/a/b c/X.app"},
                    BundlePath{"/a/Outer.app/Contents/Library/Inner.app/Contents/MacOS/inner",
                               "/a/Outer.app/Contents/Library/Inner.app"},
                    BundlePath{"/a/Outer.app/Contents/Resources/tool", std::nullopt},
                    BundlePath{"/a/X.app/MacOS/x", std::nullopt}, BundlePath{"/a/.app/Contents/MacOS/x", std::nullopt},
                    BundlePath{"/a/X.app/Contents/MacOS", std::nullopt},
                    BundlePath{"/a/X.APP/Contents/MacOS/x", std::nullopt}, BundlePath{"/usr/bin/sleep", std::nullopt},
                    BundlePath{"X.app/Contents/MacOS/x", "X.app"}));

// Bundles made in a temporary folder, each holding a copy of /bin/sleep.
class RunningApplications : public testing::Test {
 protected:
  // Makes Name.app; `info` absent leaves out Info.plist, a string is written
  // as the file's raw text.
  fs::path bundle(const std::string& name, const std::optional<std::string>& info) {
    const fs::path app = dir / (name + ".app");
    fs::create_directories(app / "Contents" / "MacOS");
    // Each bundle gets its own copy of the binary, so /proc's exe link for the process points
    // inside that bundle.
    fs::copy_file("/bin/sleep", app / "Contents" / "MacOS" / "sleep");
    // The text is written raw, so the malformed and wrong-typed cases can be written as they are.
    if (info) std::ofstream(app / "Contents" / "Info.plist") << *info;
    return app;
  }
  static std::string infoPlist(const std::string& identifier) {
    // Builds a valid XML plist holding the identifier, used wherever a readable identifier is
    // wanted.
    const auto bytes = platform::cf::serializePlist(
        platform::cf::Dictionary{{"CFBundleIdentifier", identifier}, {"CFBundleName", "Test"}},
        platform::cf::PlistFormat::xml);
    return {bytes.begin(), bytes.end()};
  }
  testsupport::Process start(const fs::path& executable) {
    // The argument 60 keeps the process alive for the length of the test.
    return testsupport::Process({.args = {executable.string(), "60"}});
  }
  // What the process table says about `pid`; absent when it is not listed.
  std::optional<workspace::RunningApplication> find(workspace::RunningApplications& table, pid_t pid) {
    // Each call asks the table afresh. The changed-Info.plist test relies on its second call
    // seeing the new file.
    for (auto& application : table.runningApplications()) {
      if (application.processIdentifier == pid) return application;
    }
    return std::nullopt;
  }
  // The process has exec'd once its executable is the one we started.
  static void waitForExec(pid_t pid, const fs::path& executable) {
    ASSERT_TRUE(testsupport::eventually([&] {
      std::error_code error;
      // The error_code overload turns a process that has not exec'd yet, or has gone, into a
      // non-matching path instead of an exception, so polling goes on.
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == executable;
    }));
  }

  testsupport::TempDir dir{"kalvento-workspace"};
  // The pid makes the identifier different for each test process running at once.
  const std::string identifier = "test.kalvento.workspace." + std::to_string(getpid());
};

TEST_F(RunningApplications, AProcessInABundleIsFoundWithItsIdentifierOthersAreNot) {
  const fs::path app = bundle("Test", infoPlist(identifier));
  const fs::path executable = app / "Contents/MacOS/sleep";
  testsupport::Process inBundle = start(executable);
  testsupport::Process plain = start("/bin/sleep");
  waitForExec(inBundle.pid(), executable);
  // /proc's exe link is fully resolved, so where /bin/sleep is a link the expected path must be
  // canonical too.
  waitForExec(plain.pid(), fs::canonical("/bin/sleep"));

  workspace::ProcessTable table;
  const auto found = find(table, inBundle.pid());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundleIdentifier, identifier);
  EXPECT_EQ(found->bundlePath, app);
  EXPECT_EQ(found->executablePath, executable);
  // Neither a process outside any bundle nor the test runner itself is listed.
  EXPECT_EQ(find(table, plain.pid()), std::nullopt);
  EXPECT_EQ(find(table, getpid()), std::nullopt);

  inBundle.kill(SIGKILL);
  inBundle.wait(std::chrono::seconds(5));
  // After the kill and the wait the pid has been reaped, so the table no longer lists it.
  EXPECT_EQ(find(table, inBundle.pid()), std::nullopt);
}

TEST_F(RunningApplications, ABundleWithoutAReadableIdentifierHasNone) {
  struct Case {
    const char* name;
    std::optional<std::string> info;
  };
  const auto nested = [](int depth) {
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) text += "<array>";
    for (int i = 0; i < depth; ++i) text += "</array>";
    return text + "</plist>";
  };
  // In every case the process is still listed but carries no identifier: no Info.plist, unfinished
  // XML, a root that is not a dictionary, a non-string identifier, or arrays nested 100000 deep.
  const Case cases[] = {
      {"NoInfo", std::nullopt},
      {"Malformed", "<plist><dict><key>CFBundleIdentifier</key>"},
      {"NotADictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"},
      {"IdentifierNotText",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>1</integer>"
       "</dict></plist>"},
      {"TooDeep", nested(100000)},
  };
  std::vector<std::pair<std::string, std::unique_ptr<testsupport::Process>>> processes;
  // All processes are started and seen to exec first, and then a single table is queried for all
  // of them.
  for (const Case& c : cases) {
    const fs::path executable = bundle(c.name, c.info) / "Contents/MacOS/sleep";
    auto process = std::make_unique<testsupport::Process>(testsupport::Process::Options{{executable.string(), "60"}});
    waitForExec(process->pid(), executable);
    processes.emplace_back(c.name, std::move(process));
  }
  workspace::ProcessTable table;
  for (const auto& [name, process] : processes) {
    SCOPED_TRACE(name);
    const auto found = find(table, process->pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->bundleIdentifier, std::nullopt);
  }
}

TEST_F(RunningApplications, AChangedInfoPlistIsReadAgain) {
  const fs::path app = bundle("Changing", infoPlist(identifier));
  const fs::path executable = app / "Contents/MacOS/sleep";
  testsupport::Process process = start(executable);
  waitForExec(process.pid(), executable);
  workspace::ProcessTable table;
  EXPECT_EQ(find(table, process.pid())->bundleIdentifier, identifier);

  // Written through a new file, as installers replace a bundle's files.
  std::ofstream(dir / "Info.plist.new") << infoPlist(identifier + ".renamed");
  // The rename puts a new file in place at the same path. The next lookup must read that file, not
  // remember the old identifier.
  fs::rename(dir / "Info.plist.new", app / "Contents/Info.plist");
  EXPECT_EQ(find(table, process.pid())->bundleIdentifier, identifier + ".renamed");
}

TEST_F(RunningApplications, TheSharedListCanBeReplacedAndRestored) {
  class Empty : public workspace::RunningApplications {
   public:
    std::vector<workspace::RunningApplication> runningApplications() override { return {}; }
  };
  const fs::path executable = bundle("Shared", infoPlist(identifier)) / "Contents/MacOS/sleep";
  testsupport::Process process = start(executable);
  waitForExec(process.pid(), executable);

  // setShared replaces the global list. Passing nullptr restores the default, which again sees the
  // real process started above.
  workspace::setShared(std::make_shared<Empty>());
  EXPECT_THAT(workspace::shared()->runningApplications(), IsEmpty());
  workspace::setShared(nullptr);
  EXPECT_TRUE(find(*workspace::shared(), process.pid()));
}

// Side-by-side runs on one machine each see only their own applications.
TEST_F(RunningApplications, AScopedTableListsOnlyProcessesOfItsScope) {
  const fs::path executable = bundle("Scoped", infoPlist(identifier)) / "Contents/MacOS/sleep";
  auto startIn = [&](std::map<std::string, std::string> env) {
    return std::make_unique<testsupport::Process>(
        testsupport::Process::Options{.args = {executable.string(), "60"}, .env = std::move(env)});
  };
  auto mine = startIn({{workspace::kScopeVariable, "run-1"}});
  auto other = startIn({{workspace::kScopeVariable, "run-2"}});
  // "run-10" begins with "run-1", so the scope must match the whole value, not a prefix.
  auto prefixed = startIn({{workspace::kScopeVariable, "run-10"}});
  auto unscoped = startIn({});
  for (auto* process : {mine.get(), other.get(), prefixed.get(), unscoped.get()})
    waitForExec(process->pid(), executable);

  // The second argument is the scope. A process without the variable is outside every scope.
  workspace::ProcessTable scoped("/proc", "run-1");
  EXPECT_TRUE(find(scoped, mine->pid()));
  EXPECT_FALSE(find(scoped, other->pid()));
  EXPECT_FALSE(find(scoped, prefixed->pid()));
  EXPECT_FALSE(find(scoped, unscoped->pid()));

  // With no scope the table lists every process, scoped or not.
  workspace::ProcessTable everyone("/proc", std::nullopt);
  for (auto* process : {mine.get(), other.get(), prefixed.get(), unscoped.get()})
    EXPECT_TRUE(find(everyone, process->pid()));
}

// Simulated Macs side by side on one computer, each on a system bus of its
// own: a table of one bus lists the processes on it, however its address
// is spelled; a process that names no bus is on the standard one.
TEST_F(RunningApplications, ATableOfOneSystemBusListsOnlyProcessesOnThatBus) {
  const fs::path executable = bundle("OnABus", infoPlist(identifier)) / "Contents/MacOS/sleep";
  auto startOn = [&](const std::optional<std::string>& bus) {
    std::map<std::string, std::string> env;
    // Ours may name a bus; an empty value stands for none.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.value_or("");
    return std::make_unique<testsupport::Process>(
        testsupport::Process::Options{.args = {executable.string(), "60"}, .env = std::move(env)});
  };
  auto mine = startOn("unix:path=/tmp/run-1/bus.socket,guid=0123456789abcdef0123456789abcdef");
  // The same socket spelled differently: keys in another order, another guid, a "./" component and
  // a percent-escaped character.
  auto respelled = startOn("unix:guid=fedcba9876543210fedcba9876543210,path=/tmp/run-1/./bus%2esocket");
  // A path that shares "run-1" as a prefix but names another folder, so it is another bus.
  auto other = startOn("unix:path=/tmp/run-10/bus.socket");
  // An empty value stands for no bus, so this process counts as on the standard system bus.
  auto standard = startOn(std::nullopt);
  for (auto* process : {mine.get(), respelled.get(), other.get(), standard.get()})
    waitForExec(process->pid(), executable);

  workspace::ProcessTable run1("/proc", std::nullopt, "unix:path=/tmp/run-1/bus.socket");
  EXPECT_TRUE(find(run1, mine->pid()));
  EXPECT_TRUE(find(run1, respelled->pid()));
  EXPECT_FALSE(find(run1, other->pid()));
  EXPECT_FALSE(find(run1, standard->pid()));

  // A table for the standard socket path includes the process that named no bus and excludes both
  // named ones.
  workspace::ProcessTable system("/proc", std::nullopt, "unix:path=/var/run/dbus/system_bus_socket");
  EXPECT_TRUE(find(system, standard->pid()));
  EXPECT_FALSE(find(system, mine->pid()));
  EXPECT_FALSE(find(system, other->pid()));
}

TEST(BusIdentity, NamesOneBusTheSameHoweverItsAddressIsSpelled) {
  // The guid and the key order do not change identity, nor do doubled slashes, ".." components, a
  // trailing ";tcp" alternative or percent-escapes.
  const std::pair<std::string, std::string> same[] = {
      {"unix:path=/run/dbus/system_bus_socket", "unix:path=/var/run/dbus/system_bus_socket"},
      {"unix:path=/tmp/a/bus,guid=1", "unix:guid=2,path=/tmp/a//bus"},
      {"unix:path=/tmp/a/bus;tcp:host=localhost", "unix:path=/tmp/a/../a/bus"},
      {"unix:abstract=/tmp/dbus-x", "unix:abstract=/tmp/dbus-%78"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(workspace::busIdentity(a), workspace::busIdentity(b)) << a << " " << b;
  // The pairs that must differ are different paths, a path against an abstract name with the same
  // text, and unix against tcp.
  const std::pair<std::string, std::string> different[] = {
      {"unix:path=/tmp/a/bus", "unix:path=/tmp/b/bus"},
      {"unix:path=/tmp/a/bus", "unix:abstract=/tmp/a/bus"},
      {"unix:path=/tmp/a/bus", "tcp:host=localhost,port=1"},
  };
  for (const auto& [a, b] : different) EXPECT_NE(workspace::busIdentity(a), workspace::busIdentity(b)) << a << " " << b;
}

TEST_F(RunningApplications, AMissingProcessTableListsNothing) {
  // A root that does not exist gives an empty list, not an error.
  workspace::ProcessTable table(dir / "no-proc");
  EXPECT_THAT(table.runningApplications(), IsEmpty());
}

// --- watching one application ------------------------------------------------------------

class ApplicationWatch : public testing::Test {
 protected:
  // Builds X.app with an Info.plist, a strings file two folders deep and a copy of sleep named X
  // as its executable.
  void SetUp() override {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources/en.lproj");
    std::ofstream(bundle / "Contents/Info.plist") << "plist";
    std::ofstream(bundle / "Contents/Resources/en.lproj/strings") << "strings";
    fs::copy_file("/bin/sleep", bundle / "Contents/MacOS/X");
  }

  static platform::fileio::UniqueFd pidfdOf(pid_t pid) {
    // pidfd_open is called through syscall(). On failure the UniqueFd holds -1.
    return platform::fileio::UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  }

  // Waits up to `limit` for the next change; nothing when none came.
  std::optional<workspace::ApplicationWatch::Change> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    // The predicate form covers spurious wakeups and changes that arrived before the wait began.
    if (!heard.wait_for(lock, limit, [&] { return !changes.empty(); })) return std::nullopt;
    const auto change = changes.front();
    changes.erase(changes.begin());
    return change;
  }

  testsupport::TempDir dir{"kalvento-watch"};
  fs::path bundle = dir / "X.app";
  std::mutex mutex;
  std::condition_variable heard;
  std::vector<workspace::ApplicationWatch::Change> changes;
  // The callback may run on another thread, so it appends under the mutex and notifies. `watch` is
  // declared last, so it is destroyed before the mutex, the condition variable and the queue its
  // callback uses.
  workspace::ApplicationWatch watch{[this](workspace::ApplicationWatch::Change change) {
    std::lock_guard lock(mutex);
    changes.push_back(change);
    heard.notify_all();
  }};
};

TEST_F(ApplicationWatch, HearsEveryKindOfChangeToTheBundleButNotItsReading) {
  testsupport::Process process({.args = {(bundle / "Contents/MacOS/X").string(), "1000"}});
  ASSERT_TRUE(watch.watch(pidfdOf(process.pid()), bundle));
  const fs::path strings = bundle / "Contents/Resources/en.lproj/strings";
  testsupport::readFile(strings);
  testsupport::readFile(bundle / "Contents/Info.plist");
  // Reading files inside the bundle must produce nothing within 300 ms.
  EXPECT_EQ(next(std::chrono::milliseconds(300)), std::nullopt) << "reading is no change";

  const fs::path elsewhere = dir / "hard link";
  // Creating the hard link changes the file's link count, which is an attribute, so that one event
  // is consumed before the cases begin.
  fs::create_hard_link(strings, elsewhere);
  next();  // the link count is an attribute
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"written in a nested folder", [&] { std::ofstream(strings, std::ios::app) << "more"; }},
      {"written through a hard link elsewhere", [&] { std::ofstream(elsewhere, std::ios::app) << "more"; }},
      {"mode changed", [&] { fs::permissions(strings, fs::perms::owner_read); }},
      {"file added", [&] { std::ofstream(bundle / "Contents/Resources/added") << "x"; }},
      {"file renamed away", [&] { fs::rename(bundle / "Contents/Info.plist", dir / "Info.plist"); }},
      {"folder renamed", [&] { fs::rename(bundle / "Contents/Resources", bundle / "Contents/Other"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(next(), workspace::ApplicationWatch::Change::bundleChanged);
    // Drains any further events from the same change, so the next case starts with an empty queue.
    while (next(std::chrono::milliseconds(50))) {
    }
  }
}

TEST_F(ApplicationWatch, HearsTheEndOfTheProcessOnceAndNothingOnceCleared) {
  auto process = std::make_unique<testsupport::Process>(
      testsupport::Process::Options{.args = {(bundle / "Contents/MacOS/X").string(), "1000"}});
  ASSERT_TRUE(watch.watch(pidfdOf(process->pid()), bundle));
  process->kill(SIGKILL);
  // A killed process is reported as ended exactly once, with nothing following within 200 ms.
  EXPECT_EQ(next(), workspace::ApplicationWatch::Change::ended);
  EXPECT_EQ(next(std::chrono::milliseconds(200)), std::nullopt);

  // After clear(), a write to the bundle reaches no one.
  watch.clear();
  std::ofstream(bundle / "Contents/Info.plist", std::ios::app) << "more";
  EXPECT_EQ(next(std::chrono::milliseconds(300)), std::nullopt);
}

TEST_F(ApplicationWatch, WatchesNothingWhenTheBundleCannotBeWatched) {
  testsupport::Process process({.args = {(bundle / "Contents/MacOS/X").string(), "1000"}});
  // A missing bundle or an empty descriptor makes watch() return false. The kill afterwards then
  // brings no ended event, since nothing is being watched.
  EXPECT_FALSE(watch.watch(pidfdOf(process.pid()), dir / "Missing.app"));
  EXPECT_FALSE(watch.watch({}, bundle));
  process.kill(SIGKILL);
  EXPECT_EQ(next(std::chrono::milliseconds(300)), std::nullopt);
}

// Only this test's threads open descriptors while it runs.
size_t openDescriptors() {
  // The iterator's own descriptor for the folder is counted too, once in each call, so two counts
  // still compare evenly.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// F_GETFD fails with EBADF only when the number is not an open descriptor.
bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// A refused descriptor is closed by watch() itself, and a replaced one is closed once the new
// watch takes over. Destroying the watch closes the rest, so the count returns to where it was.
TEST_F(ApplicationWatch, ClosesEveryDescriptorItTookOnceDoneWithIt) {
  testsupport::Process process({.args = {(bundle / "Contents/MacOS/X").string(), "1000"}});
  const size_t before = openDescriptors();
  {
    workspace::ApplicationWatch other{[](workspace::ApplicationWatch::Change) {}};
    auto refused = pidfdOf(process.pid());
    const int refusedFd = refused.get();
    EXPECT_FALSE(other.watch(std::move(refused), dir / "Missing.app"));
    EXPECT_TRUE(isClosed(refusedFd)) << "refused";

    auto replaced = pidfdOf(process.pid());
    const int replacedFd = replaced.get();
    ASSERT_TRUE(other.watch(std::move(replaced), bundle));
    ASSERT_TRUE(other.watch(pidfdOf(process.pid()), bundle));
    EXPECT_TRUE(testsupport::eventually([&] { return isClosed(replacedFd); })) << "replaced";
  }
  EXPECT_EQ(openDescriptors(), before) << "watching when destroyed";
}

}  // namespace
