#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "de_quorvantis_kalvento_helper/HelperExecutionService.h"
#include "platform/log/log.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

struct Answer {
  std::optional<std::string> output;
  RemoteHelper::Error error;
  std::thread::id thread;
};

class Scripts : public testing::Test {
 protected:
  // Runs `path` for `caller` (root unless said) and waits for the one reply.
  Answer run(const std::string& path, std::optional<uid_t> caller = 0) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto replies = std::make_shared<std::atomic<int>>(0);
    service.executeScriptAt(path, caller,
                            [promise, replies](std::optional<std::string> output, RemoteHelper::Error error) {
                              if (++*replies == 1)
                                promise->set_value({std::move(output), std::move(error), std::this_thread::get_id()});
                            });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Answer answer = future.get();
    EXPECT_EQ(*replies, 1);
    return answer;
  }

  // An executable file with `body` under a shell line, owned by root and
  // written by root alone.
  fs::path scriptAt(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path script(const std::string& name, const std::string& body) { return scriptAt(dir / name, body); }

  // Only root may write it, and every folder above it.
  testsupport::TempDir dir = testsupport::TempDir::rootOnly("kalvento-scripts");
  platform::log::Capture log;
  HelperExecutionService service;
};

TEST_F(Scripts, AFailingScriptAnswersWhatItPrintedAndNoError) {
  const fs::path path = script("fails.sh", "echo 'went wrong' >&2\nexit 1");
  const Answer answer = run(path);
  EXPECT_EQ(answer.output, "went wrong\n");
  EXPECT_EQ(answer.error, std::nullopt);
  EXPECT_NE(answer.thread, std::this_thread::get_id()) << "the reply comes from a background queue";
  EXPECT_THAT(log.lines(), ElementsAre("Executing script at " + path.string(), "Output: went wrong\n, Error: "));
}

TEST_F(Scripts, StandardOutputAndErrorShareOnePipeInTheOrderWritten) {
  const Answer answer = run(script("both.sh", "echo one\necho two >&2\necho three"));
  EXPECT_EQ(answer.output, "one\ntwo\nthree\n");
}

TEST_F(Scripts, OutputThatIsNotUTF8AnswersTheConversionError) {
  // A bad lead byte, a cut sequence, an overlong form, a surrogate, and a
  // NUL byte, which no bus string can carry.
  for (const char* bytes : {"\\377\\376", "ok \\342\\202", "\\300\\257", "\\355\\240\\200", "a\\000b"}) {
    SCOPED_TRACE(bytes);
    const Answer answer = run(script("bytes.sh", std::string("printf '") + bytes + "'"));
    EXPECT_EQ(answer.output, std::nullopt);
    ASSERT_TRUE(answer.error);
    EXPECT_THAT(*answer.error, MatchesRegex("de_quorvantis_kalvento_helper/HelperExecutionService:[0-9]+ - The "
                                            "output data is not convertible to a String \\(utf8\\)"));
    EXPECT_EQ(log.lines().back(), "Output: , Error: " + *answer.error);
  }
  // Valid text of every length passes.
  EXPECT_EQ(run(script("text.sh", "printf 'a\\303\\244\\342\\202\\254\\360\\237\\224\\213'")).output,
            "a\u00e4\u20ac\U0001F50B");
}

TEST_F(Scripts, SeveralMegabytesOfOutputAreDrainedWhileTheScriptRuns) {
  const Answer answer = run(script("big.sh", "head -c 8000000 /dev/zero | tr '\\0' 'k'\necho >&2 end"));
  ASSERT_TRUE(answer.output);
  EXPECT_EQ(answer.output->size(), 8000004u);
  EXPECT_TRUE(answer.output->ends_with("kend\n"));
}

TEST_F(Scripts, APathIsRunAsThatOnePathAndNeverReadByAShell) {
  // Run from the script folder, so a command a shell found in a name would
  // leave its file there.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  for (const std::string name : {"a;touch PWNED", "with blank \"and\" 'quotes'.sh", "$(touch PWNED)", "`touch PWNED`",
                                 "a|touch PWNED", "a && touch PWNED", "a=b.sh", "-S touch PWNED"}) {
    SCOPED_TRACE(name);
    const fs::path path = script(name, "echo \"ran as $0\"");
    // A script's interpreter reads it through the descriptor that was checked.
    EXPECT_EQ(run(path).output, "ran as /proc/self/fd/3\n");
    EXPECT_FALSE(fs::exists(dir / "PWNED"));
    fs::remove(path);
  }
  fs::current_path(previous);
}

TEST_F(Scripts, AProgramThatIsNotAScriptRunsToo) {
  const fs::path path = dir / "program";
  fs::copy_file("/usr/bin/id", path);
  fs::permissions(path, fs::perms::owner_all);
  const Answer answer = run(path);
  EXPECT_EQ(answer.error, std::nullopt);
  EXPECT_THAT(answer.output.value_or(""), testing::StartsWith("uid=0("));
}

// Everything that is not a regular file that root owns and only root may
// write, in folders that only root may write up to "/", is refused before
// anything runs. Each script here would leave a marker.
TEST_F(Scripts, AnythingButARootOnlyFileInRootOnlyFoldersIsRefusedAndNothingRuns) {
  const fs::path marker = dir / "ran";
  const std::string body = "touch " + marker.string();
  const uid_t user = testsupport::unprivilegedUid();
  const std::string byUser = " is owned by user " + std::to_string(user) + ", not by root";
  const std::string others = " may be written by users other than root";

  const fs::path good = script("good.sh", body);
  ASSERT_EQ(::chown(script("users.sh", body).c_str(), user, user), 0);
  fs::permissions(script("group.sh", body), fs::perms::owner_all | fs::perms::group_all);
  fs::permissions(script("others.sh", body), fs::perms::owner_all | fs::perms::others_write);
  for (const char* folder : {"open", "users", "real", "folder"}) {
    fs::create_directories(dir / folder);
    scriptAt(dir / folder / "s.sh", body);
  }
  fs::permissions(dir / "open", fs::perms::all);
  ASSERT_EQ(::chown((dir / "users").c_str(), user, user), 0);
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(good, dir / "link.sh");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0700), 0);
  testsupport::TempDir temporary("kalvento-scripts");
  const fs::path temp = fs::canonical(temporary.path());
  scriptAt(temp / "s.sh", body);

  const std::string d = dir.path().string();
  const std::pair<std::string, std::string> cases[] = {
      // path, why it is refused
      {"good.sh", "it is not an absolute path"},
      {"-S touch PWNED", "it is not an absolute path"},
      {d + "/missing.sh", d + "/missing.sh: No such file or directory"},
      {d + "/folder/../good.sh", "it names \".\" or \"..\""},
      {d + "/./good.sh", "it names \".\" or \"..\""},
      {d + "/users.sh", d + "/users.sh" + byUser},
      {d + "/group.sh", d + "/group.sh" + others},
      {d + "/others.sh", d + "/others.sh" + others},
      {d + "/open/s.sh", "the folder " + d + "/open" + others},
      {d + "/users/s.sh", "the folder " + d + "/users" + byUser},
      {temp.string() + "/s.sh", "the folder " + temp.parent_path().string() + others},
      {d + "/link.sh", d + "/link.sh is a symbolic link"},
      {d + "/linked/s.sh", d + "/linked is a symbolic link"},
      {d + "/folder", d + "/folder is not a regular file"},
      {d + "/fifo", d + "/fifo is not a regular file"},
      {d + "/good.sh/s.sh", d + "/good.sh is not a folder"},
      {"/", "/ is not a regular file"},
      {d + std::string("/good.sh\0.txt", 13), "it holds a NUL character"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    log.clear();
    const Answer answer = run(path);
    EXPECT_EQ(answer.output, std::nullopt);
    ASSERT_TRUE(answer.error);
    EXPECT_THAT(*answer.error, testing::StartsWith("de_quorvantis_kalvento_helper/HelperExecutionService:"));
    EXPECT_THAT(*answer.error, testing::EndsWith(" - Error. Refused to run " + path + ": " + why +
                                                 ". A script must be a regular file that root owns and only root "
                                                 "may write, in folders only root may write."));
    EXPECT_EQ(answer.thread, std::this_thread::get_id()) << "answered before the call returned";
    EXPECT_THAT(log.lines(), ElementsAre("Executing script at " + path, "Error: " + *answer.error));
  }
  EXPECT_FALSE(fs::exists(marker)) << "a refused script ran";
  EXPECT_EQ(service.runningCount(), 0);
  // The same script in root's own folders runs.
  EXPECT_EQ(run(dir / "real/s.sh").output, "");
  EXPECT_TRUE(fs::exists(marker));
}

// The file that runs is the file that was checked: a folder swapped for one
// that others may write while calls come in never gets its script run.
TEST_F(Scripts, AFolderSwappedDuringTheCallsNeverGetsItsScriptRun) {
  const fs::path marker = dir / "ran";
  fs::create_directories(dir / "x");
  fs::create_directories(dir / "y");
  fs::permissions(dir / "y", fs::perms::all);
  scriptAt(dir / "x/s.sh", "echo safe");
  scriptAt(dir / "y/s.sh", "touch " + marker.string());
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    while (swapping) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "x").c_str(), AT_FDCWD, (dir / "y").c_str(), RENAME_EXCHANGE), 0);
    }
  });
  int ran = 0, refused = 0;
  for (int i = 0; i < 200; ++i) {
    const Answer answer = run((dir / "x/s.sh").string());
    if (answer.output == "safe\n") {
      ++ran;
    } else {
      ASSERT_TRUE(answer.error) << answer.output.value_or("");
      ++refused;
    }
  }
  swapping = false;
  swapper.join();
  EXPECT_FALSE(fs::exists(marker)) << ran << " ran, " << refused << " refused";
  EXPECT_GT(ran, 0);
}

TEST_F(Scripts, TheScriptGetsNoDescriptorOfTheHelperAndReadsFromDevNull) {
  // A descriptor opened without close-on-exec, as a library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 77), 77);
  // ls, not the shell itself, looks: the shell's own pipes would show.
  const Answer answer = run(script("fds.sh", "ls -l /proc/$$/fd"));
  ::close(77);
  ::close(leaky);
  ASSERT_TRUE(answer.output);
  std::map<std::string, std::string> descriptors;
  std::istringstream in(*answer.output);
  for (std::string line; std::getline(in, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const size_t name = line.rfind(' ', arrow - 1) + 1;
    descriptors[line.substr(name, arrow - name)] = line.substr(arrow + 4);
  }
  EXPECT_EQ(descriptors["0"], "/dev/null");
  // Beside the three standard ones only the script itself, which its
  // interpreter reads.
  for (const auto& [fd, target] : descriptors) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    EXPECT_EQ(target, (dir / "fds.sh").string()) << fd;
  }
  EXPECT_EQ(descriptors.count("77"), 0u);
}

TEST_F(Scripts, SeveralScriptsRunAtTheSameTime) {
  // The first waits for what the second writes; run one after the other,
  // the first would never end.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Both written before either runs: a file still open for writing while
  // the other script's child starts would be held by it, and exec would
  // refuse it (ETXTBSY).
  const fs::path reader = script("reader.sh", "cat " + fifo.string());
  const fs::path writerScript = script("writer.sh", "echo hello > " + fifo.string() + "\necho written");
  auto first = std::async(std::launch::async, [&] { return run(reader); });
  const Answer writer = run(writerScript);
  EXPECT_EQ(writer.output, "written\n");
  EXPECT_EQ(first.get().output, "hello\n");
}

// At most kMaxRunningScripts run at once; a call beyond it is answered at
// once with an error and runs nothing, and once one has ended the next runs.
TEST_F(Scripts, ScriptsBeyondTheBoundAreRefusedAtOnce) {
  const fs::path go = dir / "go";
  const fs::path waiting = script("waits.sh", "while [ ! -e " + go.string() + " ]; do sleep 0.01; done\necho went");
  std::vector<std::future<Answer>> running;
  for (int i = 0; i < HelperExecutionService::kMaxRunningScripts; ++i) {
    running.push_back(std::async(std::launch::async, [&] { return run(waiting); }));
  }
  ASSERT_TRUE(
      testsupport::eventually([&] { return service.runningCount() == HelperExecutionService::kMaxRunningScripts; }));

  const fs::path marker = dir / "ran";
  const Answer refused = run(script("marks.sh", "touch " + marker.string()));
  EXPECT_EQ(refused.thread, std::this_thread::get_id()) << "answered before the call returned";
  EXPECT_EQ(refused.output, std::nullopt);
  ASSERT_TRUE(refused.error);
  EXPECT_THAT(*refused.error, MatchesRegex("de_quorvantis_kalvento_helper/HelperExecutionService:[0-9]+ - Error\\. "
                                           "Too many scripts are running; at most 4 run at once\\."));
  EXPECT_FALSE(fs::exists(marker));

  std::ofstream(go) << "";
  for (auto& answer : running) EXPECT_EQ(answer.get().output, "went\n");
  EXPECT_EQ(run(dir / "marks.sh").error, std::nullopt);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(service.runningCount(), 0);
}

// Admission cannot prove what code another user's process runs, so only a
// connection the kernel credits to root may run a program as root; the
// refusal comes before the path is even looked at.
TEST_F(Scripts, OnlyRootsCallersRunScripts) {
  const fs::path marker = dir / "ran";
  const fs::path marks = script("marks.sh", "touch " + marker.string());
  const uid_t user = testsupport::unprivilegedUid();
  struct Case {
    std::optional<uid_t> caller;
    std::string says;
  };
  const Case cases[] = {
      {user, "\\(the caller runs as user " + std::to_string(user) + "\\)\\."},
      {std::nullopt, "\\(the caller is not known\\)\\."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const Answer refused = run(marks, c.caller);
    EXPECT_EQ(refused.thread, std::this_thread::get_id()) << "answered before the call returned";
    EXPECT_EQ(refused.output, std::nullopt);
    ASSERT_TRUE(refused.error);
    EXPECT_THAT(*refused.error,
                MatchesRegex("de_quorvantis_kalvento_helper/HelperExecutionService:[0-9]+ - Error\\. "
                             "Refused to run " +
                             marks.string() + ": only root may run scripts through the helper " + c.says));
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_THAT(log.lines(), testing::Each(testing::StartsWith("Error: ")));
  EXPECT_EQ(service.runningCount(), 0);

  EXPECT_EQ(run(marks, 0).error, std::nullopt);
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
