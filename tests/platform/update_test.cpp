// The updater's pieces on their own: versions, feeds, signatures, the
// archive reader against hostile archives, staging and swapping bundles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "platform/update/archive.h"
#include "platform/update/feed.h"
#include "platform/update/installer.h"
#include "platform/update/signature.h"
#include "platform/update/version.h"
#include "tests/support/support.h"
#include "tests/support/update_fixture.h"

using namespace platform::update;
namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

TEST(UpdateVersion, ComparesLikeReleases) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.0", "1.0", 0},
      {"1.2", "1.10", -1},
      {"2.0", "2.0.0", 0},
      {"2.0", "2.0.1", -1},
      {"2.0b3", "2.0", -1},
      {"2.0b3", "2.0b10", -1},
      {"2.0a9", "2.0b1", -1},
      {"2.0.1", "2.0b1", 1},
      {"0.5.1", "0.6", -1},
      {"10", "9", 1},
      {"1.0.0.0.1", "1", 1},
      {"007", "7", 0},
      {"99999999999999999999999", "99999999999999999999998", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UpdateSignature, VerifiesOnlyTheSignedBytesWithTheMatchingKey) {
  const KeyPair pair = generateKeyPair();
  const KeyPair other = generateKeyPair();
  EXPECT_EQ(publicKeyOf(pair.privateKeyPem), pair.publicKey);
  const std::vector<uint8_t> data = bytes("the update");
  const std::string signature = sign(pair.privateKeyPem, data);
  std::string why;
  EXPECT_TRUE(verify(pair.publicKey, data, signature, &why)) << why;

  std::vector<uint8_t> tampered = data;
  tampered[0] ^= 1;
  EXPECT_FALSE(verify(pair.publicKey, tampered, signature, &why));
  EXPECT_EQ(why, "the signature does not match the download");
  EXPECT_FALSE(verify(other.publicKey, data, signature, &why));
  EXPECT_FALSE(verify("not base64!", data, signature, &why));
  EXPECT_EQ(why, "the public key is not a base64 Ed25519 key");
  EXPECT_FALSE(verify(pair.publicKey, data, signature.substr(4), &why));
  EXPECT_EQ(why, "the signature is not a base64 Ed25519 signature");
  EXPECT_THROW(sign("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", data), std::runtime_error);
}

TEST(UpdateFeed, WritesAndReadsItemsInOurNamespaceOnly) {
  Feed feed;
  feed.title = "Kalvento";
  FeedItem item;
  item.title = "Kalvento 0.6";
  item.version = "0.6.0";
  item.shortVersion = "0.6";
  item.minimumSystemVersion = "12.0";
  item.releaseNotesLink = "https://example.org/0.6.html";
  item.enclosure = Enclosure{"https://example.org/Kalvento-0.6.0.tar", 1234, std::string(kArchiveType), "c2ln"};
  feed.items.push_back(item);
  const Feed back = parseFeed(writeFeed(feed));
  ASSERT_EQ(back.items.size(), 1u);
  EXPECT_EQ(back.title, "Kalvento");
  EXPECT_EQ(back.items[0].version, "0.6.0");
  EXPECT_EQ(back.items[0].displayVersion(), "0.6");
  EXPECT_EQ(back.items[0].minimumSystemVersion, "12.0");
  EXPECT_EQ(back.items[0].releaseNotesLink, item.releaseNotesLink);
  ASSERT_TRUE(back.items[0].enclosure);
  EXPECT_EQ(back.items[0].enclosure->url, item.enclosure->url);
  EXPECT_EQ(back.items[0].enclosure->length, 1234u);
  EXPECT_EQ(back.items[0].enclosure->edSignature, "c2ln");

  // Fields under another namespace, items without a version or with a
  // length that is no number are not ours to read.
  const Feed mixed = parseFeed(R"(<rss version="2.0" xmlns:k="urn:de.quorvantis.kalvento:update" xmlns:o="urn:other">
    <channel><title>T</title>
      <item><o:version>9.0</o:version></item>
      <item><k:version>1.0</k:version><enclosure url="https://x/a.tar" length="-5" k:edSignature="s"/></item>
      <item xmlns:k="urn:other"><k:version>8.0</k:version></item>
      <item><k:version> 2.0 </k:version><enclosure url="https://x/b.tar" length="7" o:edSignature="x"/></item>
    </channel></rss>)");
  ASSERT_EQ(mixed.items.size(), 1u);
  EXPECT_EQ(mixed.items[0].version, "2.0");
  EXPECT_EQ(mixed.items[0].enclosure->edSignature, "");

  EXPECT_THROW(parseFeed("<rss><channel>"), FeedError);
  EXPECT_THROW(parseFeed("<html><body/></html>"), FeedError);
  EXPECT_THROW(parseFeed(""), FeedError);
}

class UpdateArchive : public ::testing::Test {
 protected:
  TempDir dir{"kalvento-archive"};
  fs::path out() {
    fs::create_directories(dir / "out");
    return dir / "out";
  }
  // Nothing but `out/` was written: the folder holds exactly what it held.
  void expectNothingOutside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out"});
  }
};

TEST_F(UpdateArchive, PacksAndUnpacksAFolderWithModesAndInsideLinks) {
  const fs::path app = dir / "src" / "Kalvento.app";
  fs::create_directories(app / "Contents" / "MacOS");
  std::ofstream(app / "Contents" / "MacOS" / "Kalvento") << "#!program";
  fs::permissions(app / "Contents" / "MacOS" / "Kalvento", fs::perms(0755));
  std::ofstream(app / "Contents" / "Info.plist") << "plist";
  fs::permissions(app / "Contents" / "Info.plist", fs::perms(0666));
  fs::create_directory_symlink("MacOS", app / "Contents" / "Current");
  // Longer than the 100 bytes of a ustar name: kept as prefix and name.
  const fs::path longName = fs::path(std::string(70, 'd')) / std::string(70, 'f');
  fs::create_directories(app / "Contents" / "Resources" / longName.parent_path());
  std::ofstream(app / "Contents" / "Resources" / longName) << "long";

  const std::vector<uint8_t> archive = packFolder(app);
  EXPECT_EQ(packFolder(app), archive);  // the same bytes each time
  fs::create_directories(dir / "dest");
  unpack(archive, dir / "dest");
  const fs::path copy = dir / "dest" / "Kalvento.app";
  EXPECT_EQ(testsupport::readFile(copy / "Contents" / "MacOS" / "Kalvento"), "#!program");
  EXPECT_EQ(fs::status(copy / "Contents" / "MacOS" / "Kalvento").permissions() & fs::perms::all, fs::perms(0755));
  // Others never get write access.
  EXPECT_EQ(fs::status(copy / "Contents" / "Info.plist").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::read_symlink(copy / "Contents" / "Current"), "MacOS");
  EXPECT_EQ(testsupport::readFile(copy / "Contents" / "Resources" / longName), "long");

  fs::create_symlink("../../elsewhere", app / "Contents" / "escape");
  EXPECT_THROW(packFolder(app), ArchiveError);
}

TEST_F(UpdateArchive, RefusesEveryWayOutOfTheDestination) {
  struct Case {
    const char* what;
    std::function<void(TarWriter&)> entries;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"absolute path", [](TarWriter& t) { t.add("/tmp/kalvento-archive-escape", '0', 0644, bytes("x")); },
       "unsafe path"},
      {"dot-dot", [](TarWriter& t) { t.add("a/../../escape", '0', 0644, bytes("x")); }, "unsafe path"},
      {"link up", [](TarWriter& t) { t.add("a/up", '2', 0777, {}, "../.."); }, "points outside"},
      {"link absolute", [](TarWriter& t) { t.add("a/etc", '2', 0777, {}, "/etc"); }, "points outside"},
      {"through a link",
       [](TarWriter& t) {
         t.add("a/here", '2', 0777, {}, ".");
         t.add("a/here/x", '0', 0644, bytes("x"));
       },
       "goes through a link"},
      {"over a link",
       [](TarWriter& t) {
         t.add("a/b", '2', 0777, {}, "c");
         t.add("a/b", '0', 0644, bytes("x"));
       },
       "appears twice"},
      {"hard link", [](TarWriter& t) { t.add("a/h", '1', 0644, {}, "a/x"); }, "hard links"},
      {"device", [](TarWriter& t) { t.add("a/dev", '3', 0644); }, "not allowed"},
      {"pipe", [](TarWriter& t) { t.add("a/fifo", '6', 0644); }, "not allowed"},
      {"extended header", [](TarWriter& t) { t.add("a/pax", 'x', 0644, bytes("30 path=/etc/x\n")); }, "not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "out");
    TarWriter writer;
    c.entries(writer);
    try {
      unpack(writer.finish(), out());
      ADD_FAILURE() << "unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    expectNothingOutside();
  }
  EXPECT_FALSE(fs::exists("/tmp/kalvento-archive-escape"));
}

TEST_F(UpdateArchive, RefusesDamagedArchivesAndLimits) {
  TarWriter writer;
  writer.add("a/", '5', 0755);
  writer.add("a/file", '0', 0644, std::vector<uint8_t>(2000, 'x'));
  const std::vector<uint8_t> good = writer.finish();

  std::vector<uint8_t> damaged = good;
  damaged[10] ^= 0x20;  // a letter of the first name: the checksum no longer fits
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 1500);
  struct Case {
    const char* what;
    std::vector<uint8_t> archive;
    UnpackLimits limits;
    const char* reason;
  } cases[] = {
      {"checksum", damaged, {}, "checksum"},
      {"truncated", truncated, {}, "truncated"},
      {"empty", {}, {}, "truncated"},
      {"entries", good, {.maxEntries = 1}, "too many entries"},
      {"bytes", good, {.maxBytes = 1000}, "too many bytes"},
      {"depth", good, {.maxDepth = 1}, "nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "out");
    try {
      unpack(c.archive, out(), c.limits);
      ADD_FAILURE() << "unpacked";
    } catch (const ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

class UpdateInstall : public ::testing::Test {
 protected:
  testsupport::UpdateFixture fixture;
  fs::path installed = fixture.dir / "installed" / "Kalvento.app";
  fs::path next = fixture.dir / "next" / "Kalvento.app";
  void SetUp() override {
    fixture.makeBundle(installed, "1.0", "key", "feed");
    fixture.makeBundle(next, "2.0", "key", "feed");
  }
};

TEST_F(UpdateInstall, VerifiesLengthAndSignatureBeforeAnythingElse) {
  const KeyPair pair = generateKeyPair();
  const std::vector<uint8_t> archive = packFolder(next);
  const Enclosure enclosure{"u", archive.size(), "", sign(pair.privateKeyPem, archive)};
  EXPECT_NO_THROW(verifyArchive(archive, enclosure, pair.publicKey));
  struct Case {
    const char* what;
    std::vector<uint8_t> archive;
    Enclosure enclosure;
    std::string key;
    const char* reason;
  } cases[] = {
      {"no key", archive, enclosure, "", "no public key"},
      {"short", std::vector<uint8_t>(archive.begin(), archive.end() - 512), enclosure, pair.publicKey, "incomplete"},
      {"unsigned", archive, Enclosure{"u", archive.size(), "", ""}, pair.publicKey, "not signed"},
      {"other key", archive, enclosure, generateKeyPair().publicKey, "does not match"},
  };
  for (const Case& c : cases) {
    try {
      verifyArchive(c.archive, c.enclosure, c.key);
      ADD_FAILURE() << c.what;
    } catch (const InstallError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST_F(UpdateInstall, StagingRefusesAnotherApplicationVersionOrNoProgramAndLeavesNothing) {
  const std::string before = testsupport::UpdateFixture::snapshot(installed);
  fixture.makeBundle(fixture.dir / "other" / "Other.app", "2.0", "key", "feed", "org.example.other");
  fixture.makeBundle(fixture.dir / "bare" / "Kalvento.app", "2.0", "key", "feed");
  fs::remove(fixture.dir / "bare" / "Kalvento.app" / "Contents" / "MacOS" / "Kalvento");
  TarWriter two;
  two.add("A.app/", '5', 0755);
  two.add("B.app/", '5', 0755);
  struct Case {
    const char* what;
    std::vector<uint8_t> archive;
    std::string version;
    const char* reason;
  } cases[] = {
      {"other identifier", packFolder(fixture.dir / "other" / "Other.app"), "2.0", "another application"},
      {"version not as announced", packFolder(next), "3.0", "the feed announced 3.0"},
      {"no program", packFolder(fixture.dir / "bare" / "Kalvento.app"), "2.0", "no executable"},
      {"two bundles", two.finish(), "2.0", "exactly one application bundle"},
  };
  for (const Case& c : cases) {
    try {
      StagedUpdate staged(c.archive, installed, c.version);
      ADD_FAILURE() << c.what;
    } catch (const InstallError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_TRUE(testsupport::UpdateFixture::besides(installed).empty()) << c.what;
  }
  EXPECT_EQ(testsupport::UpdateFixture::snapshot(installed), before);
}

TEST_F(UpdateInstall, SwapsByExchangeOrTwoRenamesAndPutsTheOldBackWhenTheSecondFails) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    fixture.makeBundle(installed, "1.0", "key", "feed");
    {
      StagedUpdate staged(packFolder(next), installed, "2.0");
      staged.swapIn({.exchange = exchange});
      EXPECT_EQ(testsupport::UpdateFixture::runBundle(installed), "Kalvento 2.0");
    }
    EXPECT_TRUE(testsupport::UpdateFixture::besides(installed).empty());
    fs::remove_all(installed);
  }

  fixture.makeBundle(installed, "1.0", "key", "feed");
  const std::string before = testsupport::UpdateFixture::snapshot(installed);
  {
    StagedUpdate staged(packFolder(next), installed, "2.0");
    const fs::path newBundle = staged.newBundle();
    try {
      staged.swapIn({.exchange = false, .betweenRenames = [&] { fs::remove_all(newBundle); }});
      ADD_FAILURE() << "swapped";
    } catch (const InstallError& e) {
      EXPECT_NE(std::string(e.what()).find("cannot move the new bundle in"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(testsupport::UpdateFixture::snapshot(installed), before);
  EXPECT_TRUE(testsupport::UpdateFixture::besides(installed).empty());
}

TEST(UpdateRelaunch, StartsTheProgramOnlyOnceTheOldProcessHasEnded) {
  TempDir dir;
  const fs::path marker = dir / "started";
  const fs::path script = dir / "relaunched.sh";
  std::ofstream(script) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  fs::permissions(script, fs::perms(0755));
  testsupport::Process old({.args = {"/bin/sleep", "0.5"}});
  relaunchWhenProcessEnds(old.pid(), {script.string()});
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(old.wait(std::chrono::seconds(5)));
  EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(marker); }));
}
