/*
 * Exercises UserDefaults, a key-value store kept in a property-list file with a second,
 * global-domain file read beneath it, through a fixture that gives each test its own temporary
 * directory. The tests cover lenient typed reads, the lookup order of own domain, global domain
 * and registered defaults, and saving and reloading values. They also cover moving unreadable or
 * non-regular files aside, removing temporary files of interrupted saves, observer notification
 * and concurrent use. A store does disk work when it is built, when synchronize is called and when
 * it is destroyed with unsaved writes. Many tests therefore open a second store on the same files
 * to see what actually reached disk.
 */
#include "platform/defaults/defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "platform/cf/plist.h"
#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

using namespace platform;
using defaults::UserDefaults;
namespace fs = std::filesystem;

namespace {

class Defaults : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  // Declared after dir on purpose: members are built in declaration order, so dir already exists
  // when both paths are formed from it.
  fs::path file = dir / "de.quorvantis.kalvento.plist";
  // Used as the global domain; tests write it directly to stand for settings shared with other
  // programs, and the store only reads it.
  fs::path global = dir / ".GlobalPreferences.plist";

  // Each call builds a fresh store on the same two files, which is how the tests simulate a
  // restart. A store that is discarded at once still does its start-up work, such as moving a bad
  // file aside or removing stale temporary files.
  std::unique_ptr<UserDefaults> open() { return std::make_unique<UserDefaults>(file, global); }

  // Finds the copies a store made of an unreadable settings file. They carry the settings name,
  // .corrupt- and a varying suffix, so only the prefix is matched; two copies can exist side by
  // side.
  std::vector<fs::path> asideFiles() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("de.quorvantis.kalvento.plist.corrupt-"))
        out.push_back(entry.path());
    return out;
  }
};

// Opens in binary mode and adds nothing, so the file holds exactly these bytes; an empty string
// gives an empty file.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST_F(Defaults, TypedReadsConvertLeniently) {
  // Each row holds one stored value and what every typed getter must return for it. Reals truncate
  // toward zero (2.9 gives 2, -2.9 gives -2) and saturate (1e300 gives LONG_MAX). Text reads as a
  // decimal number, with surrounding spaces allowed (" 3.5 " gives 3 and 3.5), or as YES, true or
  // no. Hex such as 0x10 and nan read as 0 and false. Dates and arrays have no text form, so
  // stringForKey gives nullopt for them.
  struct Case {
    const char* name;
    cf::Value value;
    bool asBool;
    long asInteger;
    double asDouble;
    std::optional<std::string> asString;
  } cases[] = {
      {"true", true, true, 1, 1.0, "1"},
      {"false", false, false, 0, 0.0, "0"},
      {"zero", 0, false, 0, 0.0, "0"},
      {"seven", 7, true, 7, 7.0, "7"},
      {"negative", -3, true, -3, -3.0, "-3"},
      {"real", 2.9, true, 2, 2.9, "2.9"},
      {"negative real", -2.9, true, -2, -2.9, "-2.9"},
      {"huge real", 1e300, true, std::numeric_limits<long>::max(), 1e300, "1e+300"},
      {"YES", "YES", true, 1, 1.0, "YES"},
      {"true text", "true", true, 1, 1.0, "true"},
      {"no", "no", false, 0, 0.0, "no"},
      {"number text", "42", true, 42, 42.0, "42"},
      {"padded real text", " 3.5 ", true, 3, 3.5, " 3.5 "},
      {"zero text", "0", false, 0, 0.0, "0"},
      {"words", "abc", false, 0, 0.0, "abc"},
      {"hex text", "0x10", false, 0, 0.0, "0x10"},
      {"nan text", "nan", false, 0, 0.0, "nan"},
      {"date", cf::Date{1000}, false, 0, 0.0, std::nullopt},
      {"array", cf::Array{1, 2}, false, 0, 0.0, std::nullopt},
  };
  auto d = open();
  for (const auto& c : cases) {
    // Every row overwrites the same key, so each case also shows that a value of another type
    // replaces the previous one completely.
    d->setObject("K", c.value);
    EXPECT_EQ(d->boolForKey("K"), c.asBool) << c.name;
    EXPECT_EQ(d->integerForKey("K"), c.asInteger) << c.name;
    EXPECT_DOUBLE_EQ(d->doubleForKey("K"), c.asDouble) << c.name;
    EXPECT_EQ(d->stringForKey("K"), c.asString) << c.name;
  }
  // A missing key gives false, 0 and nullopt rather than an error.
  EXPECT_FALSE(d->boolForKey("Missing"));
  EXPECT_EQ(d->integerForKey("Missing"), 0);
  EXPECT_EQ(d->stringForKey("Missing"), std::nullopt);
  d->setObject("When", cf::Date{1234});
  EXPECT_EQ(d->dateForKey("When"), cf::Date{1234});
  // K last held the array row, which dateForKey does not convert.
  EXPECT_EQ(d->dateForKey("K"), std::nullopt);
}

TEST_F(Defaults, DomainWinsOverGlobalDomainWhichWinsOverRegistration) {
  // Written before the store is opened, so it is read when the store is built.
  cf::writePlistFileAtomically(global, cf::Dictionary{{"AppleInterfaceStyle", "Dark"}, {"Shared", 1}});
  auto d = open();
  // Registered values sit below both files: AppleInterfaceStyle still reads Dark from the global
  // domain, and only Registered, found nowhere else, comes from here.
  d->registerDefaults({{"AppleInterfaceStyle", "Light"}, {"Shared", 2}, {"Registered", 3}});
  EXPECT_EQ(d->stringForKey("AppleInterfaceStyle"), "Dark");
  EXPECT_EQ(d->integerForKey("Registered"), 3);
  d->setInteger("Shared", 9);
  EXPECT_EQ(d->integerForKey("Shared"), 9);
  // Removing the key from the store's own domain uncovers the global value 1, not the registered
  // 2.
  d->removeObject("Shared");
  EXPECT_EQ(d->integerForKey("Shared"), 1);

  // A changed global domain is seen after synchronize.
  cf::writePlistFileAtomically(global, cf::Dictionary{{"Shared", 5}});
  // synchronize rereads the global file. Shared now comes from the new file as 5, and
  // AppleInterfaceStyle, no longer in it, falls through to the registered Light.
  d->synchronize();
  EXPECT_EQ(d->integerForKey("Shared"), 5);
  EXPECT_EQ(d->stringForKey("AppleInterfaceStyle"), "Light");
}

TEST_F(Defaults, ValuesSurviveARestartButRegisteredDefaultsAreNeverSaved) {
  {
    auto d = open();
    d->registerDefaults({{"Registered", true}});
    d->setDouble("Limit", 0.75);
    d->setObject("When", cf::Date{700000000});
    EXPECT_TRUE(d->synchronize());
  }
  auto saved = cf::readPlistFile(file);
  // Only values set on the store are written; the registered key is absent from the file.
  EXPECT_EQ(*saved.asDictionary(), (cf::Dictionary{{"Limit", 0.75}, {"When", cf::Date{700000000}}}));
  auto d = open();
  EXPECT_DOUBLE_EQ(d->doubleForKey("Limit"), 0.75);
  EXPECT_EQ(d->dateForKey("When"), cf::Date{700000000});
  // The new store has registered nothing, and the key was never saved, so it reads false.
  EXPECT_FALSE(d->boolForKey("Registered"));
}

TEST_F(Defaults, DatesOfAnyCenturySurviveASave) {
  // Values lie far before and far after zero, so a save must neither narrow them nor refuse them.
  const cf::Date dates[] = {{-63113904000.0}, {-3187296000.0}, {-2147483649.0}, {3129278400.0}, {252423993599.0}};
  {
    auto d = open();
    for (size_t i = 0; i < std::size(dates); ++i) d->setObject("Date" + std::to_string(i), dates[i]);
    ASSERT_TRUE(d->synchronize());
  }
  auto d = open();
  for (size_t i = 0; i < std::size(dates); ++i) EXPECT_EQ(d->dateForKey("Date" + std::to_string(i)), dates[i]) << i;

  // One that XML cannot hold (as a binary file may) keeps the file binary
  // rather than stopping every later save.
  d->setObject("Far", cf::Date{1e13});
  d->setBool("Later", true);
  ASSERT_TRUE(d->synchronize());
  // The new store is built before the old one is destroyed. The old store has just synchronized,
  // so its destruction has nothing left to write.
  d = open();
  EXPECT_EQ(d->dateForKey("Far"), cf::Date{1e13});
  EXPECT_TRUE(d->boolForKey("Later"));
  EXPECT_EQ(d->dateForKey("Date0"), dates[0]);
}

TEST_F(Defaults, SeveralValuesGoInOneSaveAndObserversHearOfThemOnceAllAreSet) {
  auto d = open();
  std::vector<std::string> heard;
  d->addObserver([&](const std::string& key) {
    heard.push_back(key + "=" + std::to_string(d->doubleForKey("Lower")) + "/" +
                    std::to_string(d->doubleForKey("Upper")));
  });
  // setObjects stores every pair before any observer runs. Each observer call, one per key in the
  // given order, therefore already sees both new values.
  d->setObjects({{"Lower", 0.25}, {"Upper", 0.5}});
  EXPECT_EQ(heard, (std::vector<std::string>{"Lower=0.250000/0.500000", "Upper=0.250000/0.500000"}));
  // Answers come in the order asked, with 0.0 for a missing key.
  EXPECT_EQ(d->doublesForKeys({"Upper", "Lower", "Missing"}), (std::vector<double>{0.5, 0.25, 0.0}));
  ASSERT_TRUE(d->synchronize());
  EXPECT_EQ(*cf::readPlistFile(file).asDictionary(), (cf::Dictionary{{"Lower", 0.25}, {"Upper", 0.5}}));
}

// What a save killed between creating its temporary file and the rename
// leaves is removed at the next start; a save still at work holds a lock
// on its file, and that file stays.
TEST_F(Defaults, TemporaryFilesOfAKilledSaveAreRemovedAtTheNextStart) {
  const std::string name = file.filename().string();
  // The six characters after .tmp- are what marks a save's temporary file; this one has content
  // and is removed.
  writeText(dir / (name + ".tmp-Ab3dE9"), "<?xml");
  // An empty temporary file is removed as well.
  writeText(dir / (name + ".tmp-000000"), "");
  const fs::path working = dir / (name + ".tmp-w0rk1n");
  writeText(working, "<?xml version");
  // Names that do not fit: a suffix of the wrong length, another file's temporary, and a corrupt-
  // copy. All of them stay.
  const fs::path others[] = {dir / (name + ".tmp-short"), dir / "other.plist.tmp-Ab3dE9", dir / (name + ".corrupt-1")};
  for (const auto& other : others) writeText(other, "x");
  // A matching name that is a link is left in place as a link.
  fs::create_symlink(file, dir / (name + ".tmp-symlnk"));

  // An exclusive flock held here stands for a save still writing this file, and cleanup must skip
  // a locked file.
  const int held = ::open(working.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  platform::log::Capture log;
  // Building the store runs the cleanup; the store itself is discarded at once.
  open();
  EXPECT_FALSE(fs::exists(dir / (name + ".tmp-Ab3dE9")));
  EXPECT_FALSE(fs::exists(dir / (name + ".tmp-000000")));
  EXPECT_TRUE(fs::exists(working)) << "a save at work keeps its file";
  for (const auto& other : others) EXPECT_TRUE(fs::exists(other)) << other;
  EXPECT_TRUE(fs::is_symlink(dir / (name + ".tmp-symlnk")));
  // The logged count covers only the two files actually removed.
  EXPECT_TRUE(log.contains("Removed 2 temporary file(s) of an unfinished save of " + file.string()));

  ::close(held);
  // Once the lock is released, the same cleanup called directly finds the one remaining file,
  // removes it and returns that count.
  EXPECT_EQ(fileio::removeAbandonedTemporaryFiles(file), 1u);
  EXPECT_FALSE(fs::exists(working));
}

TEST_F(Defaults, UnsavedWritesAreSavedWhenTheStoreGoesAway) {
  // The temporary store is destroyed at the end of this statement with its write unsaved. The
  // second store reading 4 shows that destruction saved it.
  open()->setInteger("Count", 4);
  EXPECT_EQ(open()->integerForKey("Count"), 4);
}

TEST_F(Defaults, NothingIsWrittenUntilSomethingChanges) {
  auto d = open();
  d->registerDefaults({{"A", 1}});
  // Registration alone is no change, so synchronize succeeds without creating the file.
  EXPECT_TRUE(d->synchronize());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Defaults, BadFileIsMovedAsideUntouchedAndTheDefaultsApply) {
  std::string deep;
  // Nests a hundred arrays; the store must treat this as unreadable like the other cases.
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  // Garbage text, malformed binary data, an XML plist whose root is an array instead of a
  // dictionary, the deep nesting and an empty file.
  const std::string cases[] = {
      "this is no property list",
      std::string("bplist00\xff\xff\x01", 11),
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\">" + deep + "</plist>",
      "",
  };
  for (const auto& content : cases) {
    // Copies from the previous case are cleared, so exactly one new copy is expected each time.
    for (const auto& aside : asideFiles()) fs::remove(aside);
    writeText(file, content);
    platform::log::Capture log;
    auto d = open();
    d->registerDefaults({{"DefaultsShowNewsKey", true}});
    EXPECT_TRUE(d->boolForKey("DefaultsShowNewsKey"));
    auto aside = asideFiles();
    // The copy must match the original byte for byte. The single log line must say the file could
    // not be read and name where the copy went.
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(testsupport::readFile(aside[0]), content);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("could not be read"), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(aside[0].string()), std::string::npos) << log.lines()[0];

    // A new file takes its place; the kept copy stays as it was.
    d->setBool("DefaultsShowNewsKey", false);
    EXPECT_TRUE(d->synchronize());
    // The file written in the bad file's place reads back, and its value overrides the registered
    // true.
    EXPECT_FALSE(open()->boolForKey("DefaultsShowNewsKey"));
    EXPECT_EQ(testsupport::readFile(aside[0]), content);
  }
}

// What is no regular file in the settings' place (a FIFO would hold the
// start up for good, a link leads elsewhere) is as unreadable as garbage:
// moved aside, said in the log, the defaults apply. As the global domain it
// reads as empty.
TEST_F(Defaults, AFifoOrALinkInTheFilesPlaceIsRefusedWithoutWaiting) {
  const fs::path elsewhere = dir / "elsewhere.plist";
  // A valid file outside the settings' place. A link to it must not be followed, so its false and
  // 7 must never show.
  cf::writePlistFileAtomically(elsewhere, cf::Dictionary{{"DefaultsShowNewsKey", false}, {"Shared", 7}});
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* says;
  } cases[] = {
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
      {"link", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }, "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    for (const auto& aside : asideFiles()) fs::remove(aside);
    fs::remove(file);
    fs::remove(global);
    // Both the settings file and the global file get the same kind of object. Each is reported
    // once, so the case's message appears twice in the log.
    c.plant(file);
    c.plant(global);
    platform::log::Capture log;
    auto d = open();
    d->registerDefaults({{"DefaultsShowNewsKey", true}});
    EXPECT_TRUE(d->boolForKey("DefaultsShowNewsKey")) << c.name;
    EXPECT_EQ(d->integerForKey("Shared"), 0) << c.name << ": the global domain reads as empty";
    // asideFiles matches only the settings file's name, so this counts that file's copy alone.
    ASSERT_EQ(asideFiles().size(), 1u) << c.name;
    EXPECT_EQ(log.countContaining(c.says), 2u) << c.name << testing::PrintToString(log.lines());
    EXPECT_EQ(cf::readPlistFile(elsewhere), cf::Value(cf::Dictionary{{"DefaultsShowNewsKey", false}, {"Shared", 7}}))
        << "a linked file is left as it was";
    d->setBool("DefaultsShowNewsKey", false);
    EXPECT_TRUE(d->synchronize()) << c.name;
    // symlink_status examines the entry itself, so this shows the save put a regular file in the
    // link's place instead of writing through the link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
  }
}

TEST_F(Defaults, SecondBadFileDoesNotReplaceTheFirstOneKeptAside) {
  writeText(file, "first");
  // Each start that finds a bad file makes a copy under a new name, so the second start does not
  // overwrite the first copy.
  open();
  writeText(file, "second");
  open();
  auto aside = asideFiles();
  ASSERT_EQ(aside.size(), 2u);
  std::set<std::string> contents{testsupport::readFile(aside[0]), testsupport::readFile(aside[1])};
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

TEST_F(Defaults, ObserversHearEveryWriteWithTheKeyAndMayWriteBack) {
  auto d = open();
  std::vector<std::string> heard;
  d->addObserver([&](const std::string& key) {
    heard.push_back(key);
    // The observer writes from inside a notification. That nested write is heard before the outer
    // set returns, giving Lower then Upper for each set.
    if (key == "Lower") d->setDouble("Upper", d->doubleForKey("Lower") + 0.3);
  });
  d->setDouble("Lower", 0.5);
  d->setDouble("Lower", 0.5);  // the same value is still a write
  // Removing a key that was never set is still heard.
  d->removeObject("Gone");
  EXPECT_EQ(heard, (std::vector<std::string>{"Lower", "Upper", "Lower", "Upper", "Gone"}));
  // 0.5 + 0.3 from the observer's write-back.
  EXPECT_DOUBLE_EQ(d->doubleForKey("Upper"), 0.8);
}

TEST_F(Defaults, RemovedObserverHearsNothing) {
  auto d = open();
  int calls = 0;
  // The token returned by addObserver is what removeObserver takes.
  auto token = d->addObserver([&](const std::string&) { ++calls; });
  d->setBool("A", true);
  d->removeObserver(token);
  d->setBool("A", false);
  EXPECT_EQ(calls, 1);
}

TEST_F(Defaults, ConcurrentWritersAndSavesLoseNothing) {
  auto d = open();
  std::atomic<int> heard{0};
  d->addObserver([&](const std::string&) { ++heard; });
  std::vector<std::thread> threads;
  // Eight threads each set 50 distinct keys, saving after every tenth write and reading in
  // between, so sets, saves and reads overlap. 8 × 50 = 400 notifications and 400 saved keys mean
  // no write was lost or reported twice.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        d->setInteger("K" + std::to_string(t) + "-" + std::to_string(i), i);
        if (i % 10 == 0) d->synchronize();
        (void)d->integerForKey("K0-0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(heard.load(), 400);
  ASSERT_TRUE(d->synchronize());
  EXPECT_EQ(cf::readPlistFile(file).asDictionary()->size(), 400u);
}

TEST(StandardDefaults, LivesInTheConfigFolderAndIsReadAgainAfterAReset) {
  testsupport::TempDir dir;
  // Points the config folder at the temporary directory for this test only.
  testsupport::ScopedEnv env("XDG_CONFIG_HOME", dir.path().string());
  // Drops any standard store made earlier, so the next standard() call picks up the new folder.
  UserDefaults::resetStandard();
  EXPECT_EQ(UserDefaults::fileForDomain("de.quorvantis.kalvento"), dir / "de.quorvantis.kalvento.plist");
  UserDefaults::standard()->setBool("EnableChargeControlKey", true);
  // standard() keeps handing out the same store until a reset.
  EXPECT_EQ(UserDefaults::standard(), UserDefaults::standard());
  // The reset saves the pending write: the file exists afterwards, and a fresh standard store
  // reads the value back.
  UserDefaults::resetStandard();
  EXPECT_TRUE(fs::exists(dir / "de.quorvantis.kalvento.plist"));
  EXPECT_TRUE(UserDefaults::standard()->boolForKey("EnableChargeControlKey"));
  // Resets again so no standard store tied to this temporary folder outlives the test.
  UserDefaults::resetStandard();
}
