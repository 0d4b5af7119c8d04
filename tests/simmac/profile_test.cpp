/*
 * Checks the profile loader that builds simmac::Profile values from property-list files. Each
 * shipped profile must load with the architecture, charge keys, and battery, adapter and lid that
 * its kind of Mac implies. Every malformed file must fail with a ProfileError whose message holds
 * both the file's path and the offending field. Bare names must resolve only inside the profile
 * folder, which an environment variable can move. A simulated Mac must write its profile's OS
 * version into a SystemVersion.plist under a given root.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/cf/plist.h"
#include "simmac/model/simulated_mac.h"
#include "tests/support/support.h"

using simmac::Profile;
using simmac::ProfileError;

namespace {

// Linear search of the profile's SMC keys by exact four-character name; the order in the profile
// does not matter.
bool hasKey(const Profile& p, const std::string& name) {
  return std::any_of(p.smcKeys.begin(), p.smcKeys.end(), [&](const auto& k) { return k.name == name; });
}

// Lists the six charge keys the profile has, space-separated, always in this fixed order rather
// than the profile's. For example, a profile holding ACLC, CH0J and CH0C gives "CH0C CH0J ACLC",
// and one with none gives an empty string.
std::string keysOf(const Profile& p) {
  std::string out;
  for (const char* key : {"CH0C", "CHTE", "BCLM", "CH0J", "CHIE", "ACLC"})
    if (hasKey(p, key)) out += std::string(out.empty() ? "" : " ") + key;
  return out;
}

}  // namespace

// One flag covers battery, adapter wattage and lid together: a Mac with a battery must have all
// three, and one without (mac-mini-m2) must have none of them.
TEST(Profiles, ShippedProfilesCoverEveryKindOfMac) {
  struct Expected {
    const char* name;
    const char* architecture;
    const char* chargeKeys;
    bool battery;
  };
  const Expected expected[] = {
      {"macbook-air-m2", "arm64", "CH0C CH0J ACLC", true},
      {"macbook-pro-m4", "arm64", "CHTE CHIE ACLC", true},
      {"macbook-pro-intel", "x86_64", "BCLM", true},
      {"macbook-air-m1", "arm64", "", true},
      {"mac-mini-m2", "arm64", "", false},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const Profile p = simmac::loadProfile(e.name);
    EXPECT_EQ(p.name, e.name);
    EXPECT_EQ(p.architecture, e.architecture);
    EXPECT_EQ(keysOf(p), e.chargeKeys);
    EXPECT_EQ(p.battery.has_value(), e.battery);
    EXPECT_EQ(p.adapterWatts.has_value(), e.battery);
    EXPECT_EQ(p.lid != simmac::Lid::none, e.battery);
    EXPECT_FALSE(p.modelIdentifier.empty());
  }
  // Every file in the folder loads.
  int files = 0;
  // Beyond the five named profiles, any other file dropped into the folder must load too;
  // loadProfileFile takes the full path of each entry.
  for (const auto& entry : std::filesystem::directory_iterator(simmac::profileDirectory())) {
    EXPECT_NO_THROW(simmac::loadProfileFile(entry.path())) << entry.path();
    ++files;
  }
  // At least five files means the loop really reached the folder that held the named profiles
  // above.
  EXPECT_GE(files, 5);
}

// Each case starts from a base that loads, changes one thing, and expects the message to name the
// file's path and the field that broke.
TEST(Profiles, MalformedProfilesNameTheFileAndTheField) {
  const std::string good = R"(
    <key>Architecture</key><string>arm64</string>
    <key>ModelIdentifier</key><string>Mac14,2</string>
    <key>OSVersion</key><string>14.5</string>
    <key>Lid</key><string>open</string>
    <key>Battery</key><dict>
      <key>DesignCapacity</key><integer>4382</integer><key>MaxCapacity</key><integer>4175</integer>
      <key>CycleCount</key><integer>12</integer><key>Temperature</key><real>30</real>
    </dict>)";
  // One well-formed SMC key entry whose type, size and data agree; the cases mutate copies of it.
  const std::string key = R"(<dict><key>Name</key><string>CH0C</string><key>Type</key><string>ui8 </string>
      <key>Size</key><integer>1</integer><key>Bytes</key><data>AA==</data></dict>)";
  auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  };
  auto withKeys = [&](const std::string& keys) {
    return plist(good + "<key>SMCKeys</key><array>" + keys + "</array>");
  };
  // Replaces only the first occurrence, which is why each pattern below is written to match the
  // intended spot first. A pattern that is not found makes std::string::replace throw out_of_range
  // while the table is being built.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };

  struct Case {
    const char* what;
    std::string content;
    const char* field;  // expected in the message, after the file's name
  };
  // Cases with several key entries expect the index of the bad one, for example SMCKeys[1] when
  // the second of two entries is changed. A size of 33 with type hex_ is one past the 32 data
  // bytes that an 80-byte block holds after offset 48.
  const Case cases[] = {
      {"not a plist", "this is not a property list", "not a property list"},
      {"broken XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key>", "malformed"},
      {"top level array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "top level"},
      {"missing architecture", replace(withKeys(key), "<key>Architecture</key><string>arm64</string>", ""),
       "Architecture: missing"},
      {"architecture of the wrong type", replace(withKeys(key), "<string>arm64</string>", "<integer>64</integer>"),
       "Architecture: must be a string"},
      {"one-part OS version", replace(withKeys(key), "<string>14.5</string>", "<string>14</string>"), "OSVersion"},
      {"capacity as text", replace(withKeys(key), "<integer>4382</integer>", "<string>4382</string>"),
       "Battery.DesignCapacity: must be an integer"},
      {"temperature missing", replace(withKeys(key), "<key>Temperature</key><real>30</real>", ""),
       "Battery.Temperature: missing"},
      {"unknown lid", replace(withKeys(key), "<string>open</string>", "<string>ajar</string>"), "Lid"},
      {"no key list", plist(good), "SMCKeys: missing"},
      {"key list not an array", plist(good + "<key>SMCKeys</key><dict/>"), "SMCKeys: must be an array"},
      {"three-character name", withKeys(replace(key, "CH0C", "CH0")), "SMCKeys[0].Name: must be four characters"},
      {"five-character name", withKeys(key + replace(key, "CH0C", "CH0CC")), "SMCKeys[1].Name"},
      {"bytes longer than the size", withKeys(replace(key, "AA==", "AAAA")), "SMCKeys[0].Bytes"},
      {"bytes not data", withKeys(replace(key, "<data>AA==</data>", "<integer>0</integer>")),
       "SMCKeys[0].Bytes: must be data"},
      {"size against its type", withKeys(replace(key, "ui8 ", "ui32")), "SMCKeys[0].Size"},
      {"size too large",
       withKeys(replace(replace(key, "ui8 ", "hex_"), "<integer>1</integer>", "<integer>33</integer>")),
       "SMCKeys[0].Size"},
      {"a key twice", withKeys(key + key), "SMCKeys[1].Name: \"CH0C\" appears twice"},
      {"the count key", withKeys(replace(replace(key, "CH0C", "#KEY"), "ui8 ", "hex_")), "SMCKeys[0].Name"},
      {"key entry not a dictionary", withKeys("<string>CH0C</string>"), "SMCKeys[0]: must be a dictionary"},
  };
  // Each case overwrites the same bad.plist, so the path in every message is the same.
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "bad.plist";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // loadProfile() reads the file.
    std::ofstream(path) << c.content;
    try {
      simmac::loadProfile(path.string());
      ADD_FAILURE() << "loaded";
    } catch (const ProfileError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(path.string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.field), std::string::npos) << message;
    }
  }
  // The well-formed base loads, so each case above fails for its own reason.
  std::ofstream(dir / "good.plist") << withKeys(key);
  EXPECT_EQ(simmac::loadProfile((dir / "good.plist").string()).smcKeys.size(), 1u);
}

// Copies a shipped profile under a new name into a scratch folder and points the profile-folder
// variable at it.
TEST(Profiles, NamesStayInTheProfileFolder) {
  testsupport::TempDir dir;
  std::filesystem::copy_file(simmac::profileDirectory() / "macbook-air-m2.plist", dir / "custom.plist");
  setenv("KALVENTO_SIMMAC_PROFILES", dir.path().c_str(), 1);
  EXPECT_EQ(simmac::loadProfile("custom").modelIdentifier, "Mac14,2");
  // While the variable is set, only that folder is searched, so a shipped name no longer resolves.
  EXPECT_THROW(simmac::loadProfile("macbook-air-m2"), ProfileError);
  unsetenv("KALVENTO_SIMMAC_PROFILES");

  // Bare names that would climb out of the folder, be hidden, hold a space, be empty, or name no
  // file are all refused with a ProfileError.
  for (const char* name : {"..", ".hidden", "a b", "", "no-such-mac"}) {
    EXPECT_THROW(simmac::loadProfile(name), ProfileError) << name;
  }
  // A path is taken as given.
  EXPECT_EQ(simmac::loadProfile((dir / "custom.plist").string()).name, "custom");
  EXPECT_THROW(simmac::loadProfile((dir / "missing.plist").string()), ProfileError);
}

// writeSystemVersion lays out the System/Library/CoreServices path under the given root.
// ASSERT_TRUE stops the test before getString runs on a non-dictionary.
TEST(Profiles, SystemVersionFileCarriesTheProfilesVersion) {
  testsupport::TempDir root;
  simmac::SimulatedMac::fromProfile("macbook-pro-m4")->writeSystemVersion(root.path());
  auto version = platform::cf::readPlistFile(root / "System/Library/CoreServices/SystemVersion.plist");
  ASSERT_TRUE(version.asDictionary());
  EXPECT_EQ(version.asDictionary()->getString("ProductVersion"), "26.0.1");
}
