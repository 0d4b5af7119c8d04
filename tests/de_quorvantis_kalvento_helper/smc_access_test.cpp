/*
 * Checks the SMC access layer directly against simulated Macs: key codes, the fpe2 format, reads
 * and writes, the key list, errors, privilege, threads, and the temperature and fan readers.
 * useMac makes a simulated Mac the current machine, so the free functions readUInt32 and
 * writeUInt8 and the SMCAccess calls all reach it. It also returns that Mac so tests can inspect
 * bytes and connection counts. Each single command opens and closes its own user-client
 * connection, while SMCAccess::withUserClient runs several calls inside one. Failures arrive as
 * thrown SMCError values, which errorOf catches and returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "de_quorvantis_kalvento_helper/SMCAccess/SMCAccess.h"
#include "de_quorvantis_kalvento_helper/SMCAccess/SMCCommands.h"
#include "platform/machine/machine.h"
#include "simmac/model/simulated_mac.h"
#include "tests/support/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Installs the simulated Mac as the current machine and returns it, so the test can read key bytes
// and connection statistics while commands go through the platform layer.
std::shared_ptr<simmac::SimulatedMac> useMac(simmac::Profile profile) {
  auto mac = std::make_shared<simmac::SimulatedMac>(std::move(profile));
  platform::machine::setCurrent(mac);
  return mac;
}

// Loads the named profile, then installs it.
std::shared_ptr<simmac::SimulatedMac> useMac(std::string_view name) { return useMac(simmac::loadProfile(name)); }

// Runs the command and returns the SMCError it throws. If it throws none, records a test failure
// and returns unsafeFanSpeed, so the caller still has an error to compare.
SMCError errorOf(const std::function<void()>& command) {
  try {
    command();
  } catch (const SMCError& error) {
    return error;
  }
  ADD_FAILURE() << "no SMCError thrown";
  return SMCError::unsafeFanSpeed();
}

// --- key codes and fpe2 --------------------------------------------------------

TEST(SMCKeyCode, PacksFourCharactersBigEndianAndBack) {
  // The first character goes in the highest byte: C 0x43, H 0x48, 0 0x30, C 0x43 make 0x43483043.
  // Spaces and punctuation count like any other character.
  const std::pair<const char*, FourCharCode> cases[] = {
      {"CH0C", 0x43483043}, {"#KEY", 0x234B4559}, {"ui8 ", 0x75693820}, {"{fds", 0x7B666473}};
  for (auto [text, code] : cases) {
    EXPECT_EQ(fourCharCode(text), code) << text;
    EXPECT_EQ(fourCharCodeString(code), text) << text;
  }
}

TEST(SMCKeyCode, BytesAboveAsciiBecomeTheirCodePoints) {
  // Each byte above 0x7F becomes the code point of the same value, so 0xC3 0xA9 yields two
  // characters, not one UTF-8 sequence.
  EXPECT_EQ(fourCharCodeString(0x43C3A9FF), "C\u00C3\u00A9\u00FF");
}

// A key of three or five characters aborts with a message stating the rule; it is neither padded
// nor cut.
TEST(SMCKeyCodeDeathTest, AKeyOfOtherThanFourCharactersEndsTheProgram) {
  EXPECT_DEATH(readUInt32("CH0"), "exactly four characters");
  EXPECT_DEATH(writeUInt8("CH0CX", 1), "exactly four characters");
}

TEST(FPE2, DecodesFourteenIntegerBitsAndDropsTheFraction) {
  // The two bytes form a big-endian 16-bit value with two fraction bits. 0x1F40 is 8000, which
  // shifts to 2000; 0x12C0 gives 1200; 0x0003 drops to 0; and 0xFFFF gives the largest value,
  // 16383.
  const std::tuple<uint8_t, uint8_t, uint32_t> cases[] = {
      {0x1F, 0x40, 2000}, {0x12, 0xC0, 1200}, {0x00, 0x03, 0}, {0xFF, 0xFF, 16383}};
  for (auto [byte0, byte1, value] : cases) EXPECT_EQ(fromFPE2(byte0, byte1), value);
}

// 2000 encodes as 0x1F40 with its fraction bits zero, and each value up to 16383 round-trips.
TEST(FPE2, EncodesEveryValueItCanDecode) {
  EXPECT_EQ(toFPE2(2000), (std::array<uint8_t, 2>{0x1F, 0x40}));
  for (uint32_t value : {0u, 1u, 1200u, 16383u}) {
    auto [byte0, byte1] = toFPE2(value);
    EXPECT_EQ(fromFPE2(byte0, byte1), value);
  }
}

// 16384 would need a fifteenth integer bit, so encoding it aborts.
TEST(FPE2DeathTest, AValueOutOfRangeEndsTheProgram) { EXPECT_DEATH(toFPE2(16384), "fpe2"); }

// --- commands on the simulated SMC ---------------------------------------------

TEST(SMCAccess, AKeyTheSMCLacksThrowsKeyNotFoundWithTheKeysText) {
  // This profile has no CHTE: the error carries the key's text as its code and also in its
  // description.
  useMac("macbook-air-m2");
  SMCError error = errorOf([] { readUInt32("CHTE"); });
  EXPECT_EQ(error.kind(), SMCError::Case::keyNotFound);
  EXPECT_EQ(error.code(), "CHTE");
  EXPECT_EQ(error.localizedDescription(),
            "The operation couldn\u2019t be completed. (SMCError.keyNotFound(code: \"CHTE\"))");
}

TEST(SMCAccess, ReadsAndWritesBigEndian) {
  // 0x01020304 is stored most significant byte first, as 1, 2, 3, 4.
  auto mac = useMac("macbook-pro-m4");
  writeUInt32("CHTE", 0x01020304);
  EXPECT_EQ(mac->smcValue("CHTE"), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(readUInt32("CHTE"), 0x01020304u);
  writeUInt8("ACLC", 6);
  EXPECT_EQ(mac->smcValue("ACLC"), (Bytes{6}));
  // A one-byte key read as four bytes: its byte on top.
  EXPECT_EQ(readUInt32("ACLC"), 0x06000000u);
}

TEST(SMCAccess, ListsEveryKeyWithItsType) {
  useMac("macbook-pro-m4");
  // Runs all five queries inside one user-client session and returns them as a tuple for the
  // checks below.
  auto [count, keys, hasCHTE, hasCH0C, aclc] = SMCAccess::withUserClient([] {
    return std::make_tuple(SMCAccess::numberOfKeys(), SMCAccess::listKeys(), SMCAccess::hasKey(fourCharCode("CHTE")),
                           SMCAccess::hasKey(fourCharCode("CH0C")), SMCAccess::typeOfKey(fourCharCode("ACLC")));
  });
  // The list is as long as the count the SMC reports, and it includes #KEY itself with type
  // UInt32.
  EXPECT_EQ(keys.size(), count);
  EXPECT_NE(std::find(keys.begin(), keys.end(), SMCKey{fourCharCode("CHTE"), DataTypes::UInt32}), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), SMCKey{fourCharCode("#KEY"), DataTypes::UInt32}), keys.end());
  EXPECT_TRUE(hasCHTE);
  // This profile has CHTE but not CH0C.
  EXPECT_FALSE(hasCH0C);
  EXPECT_EQ(aclc, DataTypes::UInt8);
}

template <class Case>
requires requires(const Case& c) { c.name; }
// Prints a case by its name in gtest messages. The constraint limits it to types that have a name
// member, such as Failure.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

struct Failure {
  const char* name;
  // Puts the simulated Mac into a fault state before the command runs, or does nothing.
  std::function<void(simmac::SimulatedMac&)> arrange;
  std::function<void()> command;
  SMCError::Case kind;
  // Text inside SMCError.(...) in the localised description.
  std::string description;
};

class SMCAccessFailure : public testing::TestWithParam<Failure> {};

// Whatever fails, the user client must be closed again: no connection left open, as many closes as
// opens, and the connection handle back at 0.
TEST_P(SMCAccessFailure, IsThrownAndTheUserClientIsClosed) {
  auto mac = useMac("macbook-pro-m4");
  readUInt32("CHTE");  // leaves no handle behind for the failing command to close again
  GetParam().arrange(*mac);
  SMCError error = errorOf(GetParam().command);
  EXPECT_EQ(error.kind(), GetParam().kind);
  EXPECT_EQ(error.localizedDescription(),
            "The operation couldn\u2019t be completed. (SMCError." + GetParam().description + ")");
  simmac::SMCConnectionStats stats = mac->smcConnectionStats();
  EXPECT_EQ(stats.openNow, 0u);
  EXPECT_EQ(stats.closed, stats.opened);
  EXPECT_EQ(SMCAccess::userClientConnection, 0u);
}

// The pointer to member picks the one fault flag to set; every other fault keeps its default.
void withFaults(simmac::SimulatedMac& mac, bool simmac::Faults::*fault) {
  simmac::Faults faults;
  faults.*fault = true;
  mac.setFaults(faults);
}

// A missing SMC service and a failing open each give their own kind. A one-byte write to the
// four-byte CHTE and a write to FNum both come back as unknown with SMC result 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SMCAccessFailure,
    testing::Values(Failure{"NoSMCService", [](auto& mac) { withFaults(mac, &simmac::Faults::smcMissing); },
                            [] { readUInt32("CHTE"); }, SMCError::Case::driverNotFound, "driverNotFound"},
                    Failure{"OpenFails", [](auto& mac) { withFaults(mac, &simmac::Faults::smcOpenFails); },
                            [] { writeUInt8("ACLC", 4); }, SMCError::Case::failedToOpen, "failedToOpen"},
                    Failure{"WrongSize", [](auto&) {}, [] { writeUInt8("CHTE", 1); }, SMCError::Case::unknown,
                            "unknown(kIOReturn: 0, SMCResult: 1)"},
                    Failure{"ReadOnlyKey", [](auto&) {}, [] { writeUInt8("FNum", 2); }, SMCError::Case::unknown,
                            "unknown(kIOReturn: 0, SMCResult: 1)"}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST(SMCAccessPrivilegeDeathTest, AWriteFromAnUnprivilegedProcessIsNotPrivileged) {
  // Only root can switch to another user. The child drops to an unprivileged uid and reports by
  // exit code: 0 for notPrivileged, 2 if setuid failed, 3 for another SMC error and 4 if the write
  // went through.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  useMac("macbook-pro-m4");
  EXPECT_EXIT(
      {
        if (setuid(testsupport::unprivilegedUid()) != 0) std::_Exit(2);
        try {
          writeUInt8("ACLC", 4);
        } catch (const SMCError& error) {
          std::_Exit(error.kind() == SMCError::Case::notPrivileged ? 0 : 3);
        }
        std::_Exit(4);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SMCAccess, CommandsFromManyThreadsNeverShareTheUserClient) {
  auto mac = useMac("macbook-air-m2");
  std::vector<std::thread> threads;
  // Eight threads of 200 commands each make 1600 commands. Each one opens and closes its own
  // connection, and no two connections are ever open at once.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 2) {
          writeUInt8("ACLC", static_cast<uint8_t>(i));
        } else {
          readUInt32("CH0C");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  simmac::SMCConnectionStats stats = mac->smcConnectionStats();
  EXPECT_EQ(stats.opened, 1600u);
  EXPECT_EQ(stats.closed, 1600u);
  EXPECT_EQ(stats.mostOpenAtOnce, 1u);
}

// --- readers ---------------------------------------------------------------------

TEST(SMCReaders, TemperatureInEachUnit) {
  useMac("macbook-pro-m4")->setTemperature(36.5);  // "TB0T" follows the battery
  // 36.5 °C is 36.5 × 9 / 5 + 32 = 97.7 °F, and 36.5 + 273.15 = 309.65 K.
  auto [celsius, fahrenheit, kelvin] = SMCAccess::withUserClient([] {
    FourCharCode battery = fourCharCode("TB0T");
    return std::make_tuple(SMCAccess::temperature(battery),
                           SMCAccess::temperature(battery, TemperatureUnit::fahrenheit),
                           SMCAccess::temperature(battery, TemperatureUnit::kelvin));
  });
  EXPECT_DOUBLE_EQ(celsius, 36.5);
  EXPECT_NEAR(fahrenheit, 97.7, 1e-9);
  EXPECT_NEAR(kelvin, 309.65, 1e-9);
}

TEST(SMCReaders, FanSpeedsAreFPE2AndAMinimumAboveTheMaximumIsRefused) {
  simmac::Profile profile = simmac::loadProfile("macbook-pro-m4");
  // Adds one fan. Its minimum 0x12C0 decodes to 1200 rpm and its maximum 0x5DC0 to 6000 rpm, and
  // its sixteen-byte ID record holds the name Left padded with spaces.
  profile.smcKeys.push_back({"F0Mn", "fpe2", 2, {0x12, 0xC0}, true});
  profile.smcKeys.push_back({"F0Mx", "fpe2", 2, {0x5D, 0xC0}, false});
  profile.smcKeys.push_back({"F0ID", "{fds", 16, {0, 0, 0, 0, 'L', 'e', 'f', 't', ' ', ' '}, false});
  auto mac = useMac(std::move(profile));
  Fan fan = SMCAccess::withUserClient([] { return SMCAccess::fan(0); });
  // The name comes back without its padding spaces.
  EXPECT_EQ(fan.name, "Left");
  EXPECT_EQ(fan.minSpeed, 1200u);
  EXPECT_EQ(fan.maxSpeed, 6000u);
  EXPECT_EQ(SMCAccess::withUserClient([] { return SMCAccess::fanCurrentSpeedRPM(0); }), 1200u);
  EXPECT_EQ(SMCAccess::withUserClient([] { return SMCAccess::fanCount(); }), 1u);

  // 6001 is above the 6000 rpm maximum, so setting the minimum is refused with unsafeFanSpeed;
  // 2000 goes through and is stored as fpe2 0x1F40.
  SMCError error = errorOf([] { SMCAccess::withUserClient([] { SMCAccess::fanSetMinSpeed(0, 6001); }); });
  EXPECT_EQ(error.kind(), SMCError::Case::unsafeFanSpeed);
  SMCAccess::withUserClient([] { SMCAccess::fanSetMinSpeed(0, 2000); });
  EXPECT_EQ(mac->smcValue("F0Mn"), (Bytes{0x1F, 0x40}));
}

}  // namespace
