// A program that stores new charge limits is killed (SIGKILL) at varied
// moments, again and again. After each kill the next start must find a file
// it can read, one of the two pairs that were stored (never one limit of
// each), and no temporary file of the killed save.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "Kalvento/QNUserDefaults.h"
#include "platform/cf/plist.h"
#include "tests/support/support.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr int kKills = 200;

size_t filesNamed(const fs::path& dir, std::string_view part) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(part) != std::string::npos) ++n;
  return n;
}

// The settings writer, talked to through its standard input and output.
class Writer {
 public:
  explicit Writer(const fs::path& file) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    _pid = fork();
    if (_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(SETTINGS_WRITER, SETTINGS_WRITER, file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    _to = fdopen(in[1], "w");
    _from = fdopen(out[0], "r");
  }
  ~Writer() {
    std::fclose(_to);  // the end of its input ends it
    std::fclose(_from);
    int status = 0;
    waitpid(_pid, &status, 0);
  }

  // Starts a writer and answers its process once it is storing.
  pid_t start() {
    std::fputs("go\n", _to);
    std::fflush(_to);
    int pid = 0;
    return std::fscanf(_from, " storing %d", &pid) == 1 ? pid : -1;
  }
  // How the writer ended.
  int ended() {
    int status = -1;
    return std::fscanf(_from, " ended %d", &status) == 1 ? status : -1;
  }

 private:
  pid_t _pid = -1;
  FILE* _to = nullptr;
  FILE* _from = nullptr;
};

}  // namespace

TEST(SettingsKill, AKilledSaveNeverLeavesABrokenFileAMixedPairOrATemporaryFile) {
  testsupport::TempDir dir;
  const fs::path file = dir / "de.quorvantis.kalvento.plist";
  const QNUserDefaults::ChargeControlLimits pairs[] = {{0.2, 0.4}, {0.6, 0.8}};
  std::mt19937 random(20250611);
  std::uniform_int_distribution<int> delayUsec(0, 2000);
  size_t killedMidSave = 0;
  Writer writer(file);

  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t storing = writer.start();
    ASSERT_GT(storing, 0) << "kill " << kill;
    std::this_thread::sleep_for(std::chrono::microseconds(delayUsec(random)));
    ASSERT_EQ(::kill(storing, SIGKILL), 0);
    ASSERT_EQ(writer.ended(), 128 + SIGKILL) << "kill " << kill;
    killedMidSave += filesNamed(dir.path(), ".tmp-") > 0;

    // The next start.
    QNUserDefaults settings(std::make_shared<defaults::UserDefaults>(file, std::nullopt));
    ASSERT_EQ(filesNamed(dir.path(), ".tmp-"), 0u) << "kill " << kill;
    ASSERT_EQ(filesNamed(dir.path(), ".corrupt-"), 0u) << "kill " << kill << ": the file could not be read";
    const cf::Value saved = cf::readPlistFile(file);
    const QNUserDefaults::ChargeControlLimits stored{
        saved.asDictionary()->getReal(QNUserDefaults::DefaultsChargeControlLowerLimitKey).value_or(-1),
        saved.asDictionary()->getReal(QNUserDefaults::DefaultsChargeControlUpperLimitKey).value_or(-1)};
    ASSERT_TRUE(stored == pairs[0] || stored == pairs[1])
        << "kill " << kill << ": stored " << stored.lower << " / " << stored.upper;
    ASSERT_EQ(settings.chargeControlLimits(), stored) << "kill " << kill;
  }
  std::cout << kKills << " kills, " << killedMidSave << " of them in the middle of a save\n";
  RecordProperty("killedMidSave", static_cast<int>(killedMidSave));
}
