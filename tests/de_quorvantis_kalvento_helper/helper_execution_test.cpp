#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <future>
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
  // Runs `path` and waits for the one reply.
  Answer run(const std::string& path) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto replies = std::make_shared<std::atomic<int>>(0);
    service.executeScriptAt(path, [promise, replies](std::optional<std::string> output, RemoteHelper::Error error) {
      if (++*replies == 1) promise->set_value({std::move(output), std::move(error), std::this_thread::get_id()});
    });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Answer answer = future.get();
    EXPECT_EQ(*replies, 1);
    return answer;
  }

  // An executable file with `body` under a shell line.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  testsupport::TempDir dir{"kalvento-scripts"};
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

TEST_F(Scripts, AMissingPathAnswersWhatEnvPrinted) {
  const std::string path = (dir / "no such script").string();
  const Answer answer = run(path);
  EXPECT_EQ(answer.error, std::nullopt);
  ASSERT_TRUE(answer.output);
  EXPECT_THAT(*answer.output, HasSubstr("env"));
  EXPECT_THAT(*answer.output, HasSubstr(path));
  EXPECT_THAT(*answer.output, HasSubstr("No such file or directory"));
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
  // Run from the temporary folder, so a command a shell found in a name
  // would leave its file there.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  for (const std::string name : {"a;touch PWNED", "with blank \"and\" 'quotes'.sh", "$(touch PWNED)", "`touch PWNED`",
                                 "a|touch PWNED", "a && touch PWNED"}) {
    SCOPED_TRACE(name);
    const fs::path path = script(name, "echo ran");
    EXPECT_EQ(run(path).output, "ran\n");
    EXPECT_FALSE(fs::exists(dir / "PWNED"));
    fs::remove(path);
  }
  fs::current_path(previous);
}

TEST_F(Scripts, APathThatLooksLikeAnOptionOfEnvIsACommandName) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // Read as options, "-S" would split the rest and run touch.
  const Answer answer = run("-S touch PWNED");
  fs::current_path(previous);
  EXPECT_EQ(answer.error, std::nullopt);
  ASSERT_TRUE(answer.output);
  EXPECT_THAT(*answer.output, HasSubstr("No such file or directory"));
  EXPECT_FALSE(fs::exists(dir / "PWNED"));
}

TEST_F(Scripts, APathWithAnEqualsSignIsRefusedNotRun) {
  const fs::path path = script("a=b.sh", "touch " + (dir / "ran").string());
  const Answer answer = run(path);
  EXPECT_EQ(answer.output, std::nullopt);
  ASSERT_TRUE(answer.error);
  EXPECT_THAT(*answer.error, MatchesRegex("de_quorvantis_kalvento_helper/HelperExecutionService:[0-9]+ - Error\\. "
                                          "A script path must not contain \"=\"\\."));
  EXPECT_FALSE(fs::exists(dir / "ran"));
  EXPECT_EQ(log.lines().back(), "Error: " + *answer.error);
}

TEST_F(Scripts, TheScriptGetsNoDescriptorOfTheHelperAndReadsFromDevNull) {
  // A descriptor opened without close-on-exec, as a library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 77), 77);
  const Answer answer = run(script("fds.sh", "readlink /proc/$$/fd/0\nls /proc/$$/fd"));
  ::close(77);
  ::close(leaky);
  ASSERT_TRUE(answer.output);
  std::vector<std::string> lines;
  std::istringstream in(*answer.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "/dev/null");
  const std::vector<std::string> descriptors(lines.begin() + 1, lines.end());
  EXPECT_THAT(descriptors, testing::Not(testing::Contains("77")));
  EXPECT_THAT(descriptors, testing::Not(testing::Contains(std::to_string(leaky))));
}

TEST_F(Scripts, SeveralScriptsRunAtTheSameTime) {
  // The first waits for what the second writes; run one after the other,
  // the first would never end.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto first = std::async(std::launch::async, [&] { return run(script("reader.sh", "cat " + fifo.string())); });
  const Answer writer = run(script("writer.sh", "echo hello > " + fifo.string() + "\necho written"));
  EXPECT_EQ(writer.output, "written\n");
  EXPECT_EQ(first.get().output, "hello\n");
}

}  // namespace
