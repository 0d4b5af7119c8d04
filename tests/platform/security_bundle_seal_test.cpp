// The signature of a bundle's executable seals the whole bundle: every file
// under Contents/ but the executable, Info.plist included.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/fileio/fileio.h"
#include "platform/security/bundle_seal.h"
#include "platform/security/internal.h"
#include "platform/security/security.h"
#include "platform/security/signature.h"
#include "tests/platform/security_fixtures/bytes.h"
#include "tests/support/support.h"

using namespace platform::security;
namespace fs = std::filesystem;
using securitytest::readBytes;
using securitytest::writeBytes;
using testsupport::TempDir;

namespace {

// The identifier signed into every executable here; check() requires it.
const std::string kApplication = "de.quorvantis.kalvento";

// The development chain: leaf key, leaf certificate and one intermediate, from the folder named at
// build time by KV_SIGNING_DIR.
SigningIdentity devIdentity() {
  const fs::path dir = fs::path(KV_SIGNING_DIR) / "dev";
  return {dir / "leaf.key", dir / "leaf.pem", {dir / "intermediate.pem"}};
}

// The one file under Contents that the seal leaves out, since its own signature carries the seal.
fs::path executableOf(const fs::path& app) { return app / "Contents/MacOS/Kalvento"; }

// Creates any missing folders and replaces the file whole, in binary, so an empty text gives an
// empty file.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Changes one byte of `file` in place.
void flipAByte(const fs::path& file) {
  auto bytes = readBytes(file);
  ASSERT_FALSE(bytes.empty());
  // Flipping the lowest bit of the middle byte keeps the size, so only a check of the content can
  // find it; the assertion above makes sure a middle byte exists.
  bytes[bytes.size() / 2] ^= 1;
  writeBytes(file, bytes);
}

class BundleSeal : public ::testing::Test {
 protected:
  // Signing and checking resolve system paths, and the root is process-wide, so each test sets the
  // build's root and TearDown puts "/" back.
  void SetUp() override { platform::paths::setSystemRoot(KV_SYSTEM_ROOT); }
  void TearDown() override { platform::paths::setSystemRoot("/"); }

  // A bundle laid out as the application's, its executable signed last.
  fs::path makeBundle(const fs::path& app) {
    // Info.plist carries the identifier the requirement asks for, and it is sealed like any other
    // file.
    write(app / "Contents/Info.plist",
          "<plist><dict><key>CFBundleIdentifier</key><string>" + kApplication + "</string></dict></plist>\n");
    write(app / "Contents/Resources/app-config.plist",
          "<plist><dict><key>feed</key><string>https://x</string></dict></plist>\n");
    write(app / "Contents/Resources/uninstall_helper.sh", "#!/bin/sh\nrm -f /Library/PrivilegedHelperTools/x\n");
    fs::create_directories(app / "Contents/Library/LaunchServices");
    // The embedded helper is a program of its own, but under Contents it is sealed as a plain
    // file.
    fs::copy_file(KV_CLIENT_EMBEDDED, app / "Contents/Library/LaunchServices/de.quorvantis.kalvento.helper");
    fs::create_directories(app / "Contents/MacOS");
    fs::copy_file(KV_CLIENT_UNSIGNED, executableOf(app));
    // Signing reads what is under Contents at that moment into the seal, so it has to come after
    // every other file is written; an executable signed first carries no seal at all.
    signFile(executableOf(app), kApplication, devIdentity());
    return app;
  }

  Status check(const fs::path& executable) {
    std::shared_ptr<const Requirement> requirement;
    // A fresh requirement on each call: an anchor check plus the identifier. checkStaticValidity
    // judges the executable at its path, together with the files beside it.
    EXPECT_EQ(createRequirement("anchor apple generic and identifier \"" + kApplication + "\"", &requirement),
              kStatusOK);
    return checkStaticValidity(executable, *requirement);
  }

  // Each test gets a temporary folder of its own under this prefix.
  TempDir _dir{"kalvento-bundle-seal"};
};

TEST_F(BundleSeal, TheSealListsEveryOtherFileOfTheBundleWithItsHash) {
  const fs::path app = makeBundle(_dir / "Kalvento.app");
  CodeRef code;
  ASSERT_EQ(createStaticCode(executableOf(app), &code), kStatusOK);
  SigningInformation info;
  ASSERT_EQ(copySigningInformation(*code, &info), kStatusOK);
  // Four sealed files: Info.plist, the helper and the two resources, without the executable.
  EXPECT_EQ(info.sealedFiles, 4u);
  // Two seals of the same bundle are equal, so the seal does not depend on when it is taken.
  EXPECT_EQ(sealBundle(app / "Contents", executableOf(app)), sealBundle(app / "Contents", executableOf(app)));
  std::vector<std::string> paths;
  for (const SealedFile& file : sealBundle(app / "Contents", executableOf(app))) paths.push_back(file.path);
  // The paths are relative to Contents and listed in byte order ("I" < "L" < "R").
  EXPECT_EQ(paths, (std::vector<std::string>{"Info.plist", "Library/LaunchServices/de.quorvantis.kalvento.helper",
                                             "Resources/app-config.plist", "Resources/uninstall_helper.sh"}));

  // A bare executable carries no seal, as before.
  ASSERT_EQ(createStaticCode(KV_CLIENT_APP, &code), kStatusOK);
  ASSERT_EQ(copySigningInformation(*code, &info), kStatusOK);
  // A seal with no entries and no seal at all are different things: a bare executable reports
  // nullopt, not an empty list.
  EXPECT_EQ(info.sealedFiles, std::nullopt);
}

TEST_F(BundleSeal, ABundleWithAnyCoveredFileChangedAddedOrRemovedFailsAndAnUnchangedCopyPasses) {
  const fs::path original = makeBundle(_dir / "Original.app");
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& app)> change;  // answers the executable to check
    Status status;
  };
  // Makes a path maker for a file under Contents, so each case names its file once and applies it
  // to whichever copy it is given.
  auto in = [](const char* path) { return [path](const fs::path& app) { return app / "Contents" / path; }; };
  const Case cases[] = {
      {"an unchanged copy", [](const fs::path& app) { return executableOf(app); }, kStatusOK},
      {"one byte of Info.plist",
       [&](const fs::path& app) {
         flipAByte(in("Info.plist")(app));
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"one byte of a resource",
       [&](const fs::path& app) {
         flipAByte(in("Resources/uninstall_helper.sh")(app));
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"the embedded helper",
       [&](const fs::path& app) {
         flipAByte(in("Library/LaunchServices/de.quorvantis.kalvento.helper")(app));
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"a resource's size",
       [&](const fs::path& app) {
         // Appending one space changes the size, not any existing byte.
         std::ofstream(in("Resources/app-config.plist")(app), std::ios::app) << " ";
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"a file added",
       [&](const fs::path& app) {
         write(in("Resources/feed.key")(app), "key");
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"an empty file added in a new folder",
       [&](const fs::path& app) {
         // A new file counts even when it is empty and its folder is new.
         write(in("PlugIns/x/y")(app), "");
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"a second program beside the executable",
       [&](const fs::path& app) {
         // Only the signed executable itself is left out of the seal, not its folder: a second
         // program in MacOS is a change.
         fs::copy_file(executableOf(app), app / "Contents/MacOS/Other");
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"a file removed",
       [&](const fs::path& app) {
         fs::remove(in("Resources/app-config.plist")(app));
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"a file moved to another folder",
       [&](const fs::path& app) {
         // The same bytes under another path still fail, because the seal binds each path to its
         // hash.
         fs::rename(in("Resources/app-config.plist")(app), in("app-config.plist")(app));
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"a sealed file replaced by a link to its original",
       [&](const fs::path& app) {
         fs::remove(in("Info.plist")(app));
         // The link's target holds exactly the sealed bytes, yet the check refuses it: a link in
         // place of a file counts as a change.
         fs::create_symlink(original / "Contents/Info.plist", in("Info.plist")(app));
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"a folder replaced by a link to its original",
       [&](const fs::path& app) {
         fs::remove_all(in("Resources")(app));
         // The same holds for a whole folder replaced by a link to identical content.
         fs::create_directory_symlink(original / "Contents/Resources", in("Resources")(app));
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"a link added",
       [&](const fs::path& app) {
         // A link to anywhere, added beside the sealed files, is a change.
         fs::create_symlink("/etc/hostname", in("Resources/x")(app));
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"a named pipe added",
       [&](const fs::path& app) {
         // A named pipe holds no bytes, but as a special file it still counts as a change.
         EXPECT_EQ(mkfifo(in("Resources/pipe")(app).c_str(), 0600), 0);
         return executableOf(app);
       },
       kStatusResourceChanged},
      {"the executable away from its bundle",
       [&](const fs::path& app) {
         // The copy lands beside the bundle as "<stem>-bare": its signature still carries the
         // seal, but the files around it do not match it.
         fs::copy_file(executableOf(app), app.parent_path() / (app.stem().string() + "-bare"));
         return app.parent_path() / (app.stem().string() + "-bare");
       },
       kStatusResourceChanged},
      {"an executable signed before it was put in the bundle",
       [&](const fs::path& app) {
         // An executable signed on its own has no seal, so the bundle around it gets a status of
         // its own, not ResourceChanged.
         fs::copy_file(KV_CLIENT_APP, executableOf(app), fs::copy_options::overwrite_existing);
         return executableOf(app);
       },
       kStatusResourcesNotSealed},
  };
  // The counter gives each case a folder of its own; every copy keeps the name Kalvento.app inside
  // that folder.
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = _dir / ("copy-" + std::to_string(++serial)) / "Kalvento.app";
    fs::create_directories(copy.parent_path());
    fs::copy(original, copy, fs::copy_options::recursive);
    // Checking before the change makes sure a failure afterwards comes from the change and not
    // from the copy.
    EXPECT_EQ(check(executableOf(copy)), kStatusOK) << "the copy before the change";
    const fs::path executable = c.change(copy);
    EXPECT_EQ(check(executable), c.status);
  }
  // No case touched the original, including the links that point into it.
  EXPECT_EQ(check(executableOf(original)), kStatusOK);
}

TEST_F(BundleSeal, SigningRefusesABundleWithALinkOrASpecialFile) {
  const fs::path app = makeBundle(_dir / "Kalvento.app");
  const auto before = readBytes(executableOf(app));
  // Even a relative link that points inside the bundle makes signing refuse.
  fs::create_symlink("../Info.plist", app / "Contents/Resources/link");
  EXPECT_THROW(signFile(executableOf(app), kApplication, devIdentity()), SigningError);
  fs::remove(app / "Contents/Resources/link");
  ASSERT_EQ(mkfifo((app / "Contents/Resources/pipe").c_str(), 0600), 0);
  EXPECT_THROW(signFile(executableOf(app), kApplication, devIdentity()), SigningError);
  // Refused signing leaves the executable byte for byte as it was.
  EXPECT_EQ(readBytes(executableOf(app)), before);
  fs::remove(app / "Contents/Resources/pipe");
  // With the link and the pipe gone, the earlier signature still checks: the refused attempts
  // changed nothing.
  EXPECT_EQ(check(executableOf(app)), kStatusOK);
}

TEST_F(BundleSeal, TheSealRoundTripsInTheCodeDirectoryAndOnlyInItsOneForm) {
  // Each hash is filled with a distinct byte, so a swapped or dropped hash would show after the
  // round trip.
  CodeDirectory directory{kApplication, 1234, {}, std::vector<SealedFile>{{"Info.plist", {}}, {"Resources/a b", {}}}};
  directory.hash.fill(0xab);
  (*directory.sealedFiles)[0].hash.fill(0x01);
  (*directory.sealedFiles)[1].hash.fill(0x02);
  const std::string text = serializeCodeDirectory(directory);
  auto parsed = parseCodeDirectory(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(parsed->sealedFiles, directory.sealedFiles);
  // An empty seal is a seal: the executable of a bundle that holds nothing else.
  directory.sealedFiles.emplace();
  // After parsing, an empty seal stays an empty list and does not become nullopt.
  EXPECT_EQ(parseCodeDirectory(serializeCodeDirectory(directory))->sealedFiles, std::vector<SealedFile>{});

  // Replaces only the first occurrence of `from` in the serialized text.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string ones(64, '0');
  // Every variant must be refused: a count one too high, one too low or with a leading zero; a
  // duplicate path; an entry that sorts before the one above it ("Hnfo.plist"); a parent
  // reference; an absolute path; an empty or "." component; a trailing slash; a tab; the space
  // before the path removed; and a line past the declared entries.
  for (const std::string& variant : {
           replaced("sealed-files 2", "sealed-files 3"),
           replaced("sealed-files 2", "sealed-files 1"),
           replaced("sealed-files 2", "sealed-files 02"),
           replaced("Resources/a b", "Info.plist"),
           replaced("Resources/a b", "Hnfo.plist"),
           replaced("Resources/a b", "../a"),
           replaced("Resources/a b", "/etc/a"),
           replaced("Resources/a b", "Resources//a"),
           replaced("Resources/a b", "Resources/./a"),
           replaced("Resources/a b", "Resources/"),
           replaced("Resources/a b", "a\tb"),
           replaced(" Resources/a b", "Resources/a b"),
           text + "file " + std::string(64, '3') + " Z\n",
       }) {
    EXPECT_FALSE(parseCodeDirectory(variant).has_value()) << variant;
  }
  EXPECT_TRUE(isValidSealedPath("Resources/a b.plist"));
  // A path one byte longer than kMaxSealedPathBytes is refused.
  EXPECT_FALSE(isValidSealedPath(std::string(kMaxSealedPathBytes + 1, 'a')));
}

}  // namespace

// A helper started again finds the sealed files an earlier one of the boot
// found matching in the kept examinations, and reads none of them; a file
// changed since is read and fails.
TEST_F(BundleSeal, FilesFoundMatchingAreKeptForTheNextHelperOfTheBoot) {
  namespace detail = platform::security::detail;
  const fs::path app = makeBundle(_dir / "Kept.app");
  // persistExaminations is given this store folder and, inside it, the file of kept examinations.
  const TempDir store = TempDir::rootOnly("kept-seal");
  const fs::path kept = store.path() / "examinations";
  // Fresh files count as settled here, and nothing is kept after the test.
  struct Restore {
    // The destructor also runs when an assertion ends the test early: it stops keeping, forgets
    // and puts back the 5 s, so the next test starts with nothing kept.
    Restore() { detail::setSettledFor(std::chrono::seconds(0)); }
    ~Restore() {
      persistExaminations({}, {});
      forgetExaminations();
      detail::setSettledFor(std::chrono::seconds(5));
    }
  } restore;
  // Starts a helper anew: what it found in memory is dropped, and it is pointed at the kept file
  // again.
  auto startAgain = [&] {
    forgetExaminations();
    persistExaminations(kept, store.path());
  };
  startAgain();
  // The first start has nothing kept, so this check reads every sealed file and records its
  // findings; the second start drops them from memory, leaving only the kept file.
  EXPECT_EQ(check(executableOf(app)), kStatusOK);
  startAgain();

  // Opening a sealed file shows in its folder's watch; the executable's folder is not watched.
  const platform::fileio::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Only the folders that hold sealed files are watched, because the executable is opened for its
  // signature on every check.
  for (const char* folder : {"Contents", "Contents/Resources", "Contents/Library/LaunchServices"}) {
    ASSERT_GE(inotify_add_watch(watch.get(), (app / folder).c_str(), IN_OPEN), 0) << folder;
  }
  auto filesOpened = [&] {
    std::vector<std::string> names;
    // Each event is a header followed by `len` bytes of name, so the loop steps by their sum.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch.get(), buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Events on a folder itself and nameless events are skipped, which leaves only the names
        // of files.
        if (!(event->mask & IN_ISDIR) && event->len > 0) names.emplace_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  };
  EXPECT_EQ(check(executableOf(app)), kStatusOK);
  // Nothing was opened: the kept examinations answered for every sealed file.
  EXPECT_TRUE(filesOpened().empty());

  flipAByte(app / "Contents/Resources/app-config.plist");
  // flipAByte opened the file itself, so its events are drained here and only the check's opens
  // are counted afterwards.
  filesOpened();
  startAgain();
  // What was kept for app-config.plist no longer matches the changed file, so the new helper reads
  // it and the check fails.
  EXPECT_EQ(check(executableOf(app)), kStatusResourceChanged);
  const auto opened = filesOpened();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "app-config.plist"), opened.end());
}
