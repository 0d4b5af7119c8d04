/*
 * Builds throwaway app folders in a temporary directory and checks that bundle::Bundle takes its
 * identifier, version string, executable location and resources from Contents/Info.plist, and that
 * setMainBundlePath makes mainBundle() answer with a bundle at that path. A missing or unparsable
 * Info.plist is expected to read as an empty info dictionary with no executable path, not as an
 * error.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/cf/plist.h"
#include "tests/support/support.h"

using namespace platform;
namespace fs = std::filesystem;

TEST(Bundle, ReadsInfoDictionaryExecutableAndResources) {
  testsupport::TempDir dir;
  const fs::path app = dir / "Kalvento.app";
  fs::create_directories(app / "Contents" / "Resources");
  cf::writePlistFileAtomically(app / "Contents" / "Info.plist",
                               cf::Dictionary{{"CFBundleIdentifier", "de.quorvantis.kalvento"},
                                              {"CFBundleExecutable", "Kalvento"},
                                              {"CFBundleShortVersionString", "2.1 beta 3"}});
  // The resource file only has to exist; its content is never parsed.
  std::ofstream(app / "Contents" / "Resources" / "app-config.plist") << "x";

  bundle::Bundle b(app);
  EXPECT_EQ(b.bundleIdentifier(), "de.quorvantis.kalvento");
  EXPECT_EQ(b.stringForInfoKey("CFBundleShortVersionString"), "2.1 beta 3");
  // Contents/MacOS is never created, so the expected path comes from CFBundleExecutable alone, not
  // from a file on disk.
  EXPECT_EQ(b.executablePath(), app / "Contents" / "MacOS" / "Kalvento");
  EXPECT_EQ(b.pathForResource("app-config", "plist"), app / "Contents" / "Resources" / "app-config.plist");
  // The same base name with a different extension must not match.
  EXPECT_EQ(b.pathForResource("app-config", "json"), std::nullopt);
  EXPECT_EQ(b.pathForResource("missing", "plist"), std::nullopt);

  bundle::setMainBundlePath(app);
  // Asserted rather than expected so that a null result stops the test before the dereference
  // below.
  ASSERT_NE(bundle::mainBundle(), nullptr);
  EXPECT_EQ(bundle::mainBundle()->bundlePath(), app);
}

TEST(Bundle, MissingOrBrokenInfoPlistReadsAsEmpty) {
  testsupport::TempDir dir;
  // No folder is created for Nothing.app at all.
  EXPECT_TRUE(bundle::Bundle(dir / "Nothing.app").infoDictionary().empty());
  fs::create_directories(dir / "Broken.app" / "Contents");
  std::ofstream(dir / "Broken.app" / "Contents" / "Info.plist") << "garbage";
  bundle::Bundle broken(dir / "Broken.app");
  EXPECT_TRUE(broken.infoDictionary().empty());
  // With no CFBundleExecutable to read, no executable path can be formed.
  EXPECT_EQ(broken.executablePath(), std::nullopt);
}
