/*
 * Drives each Helper operation against simulated Mac profiles and checks what it answers, which
 * SMC keys and bytes it touches and what it logs. OnMac installs a profile's simulated Mac and
 * builds a Helper on it, and that Helper's constructor probes the SMC once and logs what it finds.
 * The tests call the Helper's reply-callback operations through answer and errorReply, which
 * collect each reply's arguments so they can be returned. The read and write wrappers give every
 * operation one of two shapes, so parameter tables can list the probe, the writes per key
 * generation, the reads, the not-supported answers and the SMC open failures row by row. The
 * remaining tests cover the version, the stop log and calls from several threads at once.
 */
#include "de_quorvantis_kalvento_helper/Helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "de_quorvantis_kalvento_helper/SMCAccess/SMCCommands.h"
#include "platform/log/log.h"
#include "platform/machine/machine.h"
#include "simmac/model/simulated_mac.h"
#include "tests/de_quorvantis_kalvento_helper/helper_support.h"

namespace {

using helpertest::answer;
using helpertest::errorReply;
using helpertest::helperError;
using helpertest::keyNotFound;
using helpertest::OnMac;

using Bytes = std::vector<uint8_t>;
using Error = RemoteHelper::Error;
using testing::ElementsAreArray;
using testing::MatchesRegex;

using namespace helpertest::profiles;

// Builds a regular expression for MatchesRegex. The fixed prefix has its dot escaped, and callers
// pass messages whose dots are escaped already, as kNoChargeControl does.
std::string notSupported(const std::string& message) { return helperError("Helper not supported error\\. " + message); }

// Reads and writes as a table: every operation in one shape.
struct Reading {
  // Holds a bool answer as 0 or 1, or the LED mode byte. It is empty when the operation failed or
  // has no value.
  std::optional<int> value;
  // Compared with std::nullopt on success and with the error text otherwise.
  Error error;
};
using ReadOperation = std::function<Reading(Helper&)>;
using WriteOperation = std::function<Error(Helper&)>;

// The optional<bool> reply converts into Reading's optional<int>, so true reads back as 1. This
// lets the Read table list false and true as plain expected ints.
Reading isChargingDisabled(Helper& h) {
  auto [state, error] = answer<std::optional<bool>, Error>([&](auto reply) { h.isChargingDisabled(reply); });
  return {state, error};
}
Reading isPowerAdapterDisconnected(Helper& h) {
  auto [state, error] = answer<std::optional<bool>, Error>([&](auto reply) { h.isPowerAdapterDisconnected(reply); });
  return {state, error};
}
Reading magSafeLEDMode(Helper& h) {
  auto [mode, error] = answer<std::optional<uint8_t>, Error>([&](auto reply) { h.magSafeLEDMode(reply); });
  return {mode, error};
}
Error disableCharging(Helper& h) {
  return errorReply([&](auto reply) { h.disableCharging(reply); });
}
Error enableCharging(Helper& h) {
  return errorReply([&](auto reply) { h.enableCharging(reply); });
}
Error disconnectPowerAdapter(Helper& h) {
  return errorReply([&](auto reply) { h.disconnectPowerAdapter(reply); });
}
Error reconnectPowerAdapter(Helper& h) {
  return errorReply([&](auto reply) { h.reconnectPowerAdapter(reply); });
}
// Always mode 6, so every LED row in the write table expects the byte 6 and a log line ending in
// 6.
Error setMagSafeLEDMode6(Helper& h) {
  return errorReply([&](auto reply) { h.setMagSafeLEDMode(6, reply); });
}

// Field order matches the order in which capabilities() asks its questions. The defaulted == lets
// one EXPECT_EQ compare all three flags.
struct Capabilities {
  bool charging;
  bool adapter;
  bool led;
  bool operator==(const Capabilities&) const = default;
};

// Asks the three capability questions one after another and keeps the first element of each reply,
// which is the flag.
Capabilities capabilities(Helper& h) {
  return {std::get<0>(answer<bool>([&](auto reply) { h.canDisableCharging(reply); })),
          std::get<0>(answer<bool>([&](auto reply) { h.canDisconnectPowerAdapter(reply); })),
          std::get<0>(answer<bool>([&](auto reply) { h.supportsMagSafeLED(reply); }))};
}

using helpertest::PrintTo;

// --- the capability probe ----------------------------------------------------------

struct Probe {
  // Profile name handed to OnMac; once its dashes are removed it also names the test case.
  const char* name;
  Capabilities capabilities;
  // Expected probe log, line for line and in order.
  std::vector<std::string> log;
};

class CapabilityProbe : public testing::TestWithParam<Probe> {};

// The probe runs while OnMac builds the Helper, so probeLog already holds its lines before any
// operation is called.
TEST_P(CapabilityProbe, LogsEachKeyAndSetsTheFlags) {
  OnMac on(GetParam().name);
  EXPECT_THAT(on.probeLog, ElementsAreArray(GetParam().log));
  EXPECT_EQ(capabilities(*on.helper), GetParam().capabilities);
}

// An arm64 Mac with none of the keys: each variant is tried and reported as NOT supported. The
// adapter and LED checks also log a key-not-found error for the key they read, while the
// charge-control checks log no error line.
const std::vector<std::string> kNoAppleSiliconKeys = {
    "Info: Hardware architecture: arm64",
    "Info: Apple silicon - Charge control NOT supported (variant 1).",
    "Info: Apple silicon - Charge control NOT supported (variant 2).",
    "Error, checking if power adapter is virtually disconnected: " + keyNotFound("CH0J"),
    "Info: Apple silicon - Virtual power adapter disconnection NOT supported (variant 1).",
    "Error, checking if power adapter is virtually disconnected: " + keyNotFound("CHIE"),
    "Info: Apple silicon - Virtual power adapter disconnection NOT supported (variant 2).",
    "Error, checking if MagSafe LED supported: " + keyNotFound("ACLC"),
    "Info: Apple silicon - MagSafe LED NOT supported.",
};

// Variant 1 profiles have CH0C and CH0J but no CHIE, so variant 2 of the adapter is logged as
// missing; variant 2 profiles are the mirror image. The x86_64 profile logs only its legacy
// charge-control line and leaves adapter and LED off without logging any check for them.
INSTANTIATE_TEST_SUITE_P(
    Profiles, CapabilityProbe,
    testing::Values(Probe{kAppleSiliconV1,
                          {true, true, true},
                          {
                              "Info: Hardware architecture: arm64",
                              "Info: Apple silicon - Charge control supported (variant 1).",
                              "Info: Apple silicon - Charge control NOT supported (variant 2).",
                              "Info: Apple silicon - Virtual power adapter disconnection supported (variant 1).",
                              "Error, checking if power adapter is virtually disconnected: " + keyNotFound("CHIE"),
                              "Info: Apple silicon - Virtual power adapter disconnection NOT supported (variant 2).",
                              "Info: Apple silicon - MagSafe LED supported.",
                          }},
                    Probe{kAppleSiliconV2,
                          {true, true, true},
                          {
                              "Info: Hardware architecture: arm64",
                              "Info: Apple silicon - Charge control NOT supported (variant 1).",
                              "Info: Apple silicon - Charge control supported (variant 2).",
                              "Error, checking if power adapter is virtually disconnected: " + keyNotFound("CH0J"),
                              "Info: Apple silicon - Virtual power adapter disconnection NOT supported (variant 1).",
                              "Info: Apple silicon - Virtual power adapter disconnection supported (variant 2).",
                              "Info: Apple silicon - MagSafe LED supported.",
                          }},
                    Probe{kIntel,
                          {true, false, false},
                          {
                              "Info: Hardware architecture: x86_64",
                              "Info: Intel architecture - Legacy charge control supported.",
                          }},
                    Probe{kNoChargeKeys, {false, false, false}, kNoAppleSiliconKeys},
                    Probe{kDesktop, {false, false, false}, kNoAppleSiliconKeys}),
    [](const testing::TestParamInfo<Probe>& info) {
      // Test names may hold only letters, digits and underscores, so a profile name such as a-b-c
      // becomes abc.
      std::string name = info.param.name;
      std::erase(name, '-');
      return name;
    });

TEST(CapabilityProbe, AnIntelMacWithoutBCLMLogsWhyItIsNotSupported) {
  // The x86_64 profile minus its BCLM key, so the legacy charge-control check reads a key that is
  // not there.
  simmac::Profile profile = simmac::loadProfile(kIntel);
  std::erase_if(profile.smcKeys, [](const simmac::SMCKeySetup& key) { return key.name == "BCLM"; });
  OnMac on(std::move(profile));
  // The failed BCLM read is logged as an error, then reported as not supported; nothing else is
  // logged on this architecture.
  EXPECT_THAT(on.probeLog, ElementsAreArray({
                               std::string("Info: Hardware architecture: x86_64"),
                               "Error, checking if charging is disabled: " + keyNotFound("BCLM"),
                               std::string("Info: Intel architecture - Legacy charge control NOT supported."),
                           }));
  EXPECT_EQ(capabilities(*on.helper), (Capabilities{false, false, false}));
}

// An architecture name with no probe of its own, here ppc, logs only its name and sets no flag.
// The connection count shows it never opens the SMC.
TEST(CapabilityProbe, AnotherArchitectureNameLeavesEveryCapabilityOffAndLogsOnlyItsName) {
  platform::log::Capture log;
  auto mac = simmac::SimulatedMac::fromProfile(kAppleSiliconV1);
  platform::machine::setCurrent(mac);
  // Built directly rather than through OnMac, with the architecture name given explicitly; the
  // capture above collects what the constructor logs.
  Helper helper(std::string("ppc"));
  EXPECT_THAT(log.lines(), ElementsAreArray({"Info: Hardware architecture: ppc"}));
  EXPECT_EQ(capabilities(helper), (Capabilities{false, false, false}));
  EXPECT_EQ(mac->smcConnectionStats().opened, 0u);
}

TEST(CapabilityProbe, NoArchitectureNameIsUnknownArchitecture) {
  platform::log::Capture log;
  platform::machine::setCurrent(simmac::SimulatedMac::fromProfile(kAppleSiliconV1));
  // No name at all is logged as Unknown Architecture, followed by one line saying it is not
  // supported.
  Helper helper(std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAreArray({"Info: Hardware architecture: Unknown Architecture",
                                             "Info: Architecture unknown - not supported."}));
  EXPECT_EQ(capabilities(helper), (Capabilities{false, false, false}));
}

// The flags come from the probe at construction. After the SMC is removed from the simulated Mac
// they still report all three capabilities, so they are not read again.
TEST(CapabilityProbe, TheFirstAnswerHoldsWhenTheSMCChangesLater) {
  OnMac on(kAppleSiliconV1);
  on.mac->setFaults({.smcMissing = true});
  EXPECT_EQ(capabilities(*on.helper), (Capabilities{true, true, true}));
}

// --- writes: which key, which bytes ----------------------------------------------

struct Write {
  const char* name;
  const char* profile;
  WriteOperation operation;
  // The one SMC key the operation must write for this profile.
  std::string key;
  // Written into the key first, so the change to after can only come from the operation.
  Bytes before;
  Bytes after;
  // The single line the operation must log.
  std::string logLine;
};

class SMCWrite : public testing::TestWithParam<Write> {};

// Presets the key, snapshots the other five known keys and clears the log, so that only the
// operation's own effects are compared.
TEST_P(SMCWrite, WritesTheKeyOfThisGenerationAndLogsIt) {
  const Write& c = GetParam();
  OnMac on(c.profile);
  on.set(c.key, c.before);
  std::map<std::string, std::optional<Bytes>> others;
  for (const char* key : {"CH0C", "CHTE", "BCLM", "CH0J", "CHIE", "ACLC"}) {
    // A key this profile lacks is recorded as std::nullopt and must still be absent afterwards, so
    // a write to the other generation's key shows up as well.
    if (key != c.key) others[key] = on.mac->smcValue(key);
  }
  on.log.clear();

  // std::nullopt means the operation reported no error.
  EXPECT_EQ(c.operation(*on.helper), std::nullopt);
  EXPECT_EQ(on.mac->smcValue(c.key), c.after);
  for (const auto& [key, value] : others) EXPECT_EQ(on.mac->smcValue(key), value) << key << " must stay";
  EXPECT_THAT(on.log.lines(), ElementsAreArray({c.logLine}));
}

// Variant 1 flips CH0C and CH0J between 0 and 1. Variant 2 writes four bytes into CHTE, with 1 in
// the first byte to disable and all zeros to enable, even from a value whose third byte was set;
// it moves CHIE between 0 and 8. x86_64 writes BCLM: 10 to disable and 100 to enable, starting
// from 100 and 80. Both arm64 generations write the LED mode to ACLC.
INSTANTIATE_TEST_SUITE_P(
    Generations, SMCWrite,
    testing::Values(
        Write{"DisableV1", kAppleSiliconV1, disableCharging, "CH0C", {0}, {1}, "Info: Charging disabled"},
        Write{"EnableV1", kAppleSiliconV1, enableCharging, "CH0C", {1}, {0}, "Info: Charging enabled"},
        Write{"DisableV2",
              kAppleSiliconV2,
              disableCharging,
              "CHTE",
              {0, 0, 0, 0},
              {1, 0, 0, 0},
              "Info: Charging disabled"},
        Write{
            "EnableV2", kAppleSiliconV2, enableCharging, "CHTE", {0, 0, 1, 0}, {0, 0, 0, 0}, "Info: Charging enabled"},
        Write{"DisableIntel", kIntel, disableCharging, "BCLM", {100}, {10}, "Info: Charging disabled"},
        Write{"EnableIntel", kIntel, enableCharging, "BCLM", {80}, {100}, "Info: Charging enabled"},
        Write{"DisconnectV1",
              kAppleSiliconV1,
              disconnectPowerAdapter,
              "CH0J",
              {0},
              {1},
              "Info: Disconnected power adapter virtually"},
        Write{"ReconnectV1",
              kAppleSiliconV1,
              reconnectPowerAdapter,
              "CH0J",
              {1},
              {0},
              "Info: Reconnected power adapter virtually"},
        Write{"DisconnectV2",
              kAppleSiliconV2,
              disconnectPowerAdapter,
              "CHIE",
              {0},
              {8},
              "Info: Disconnected power adapter virtually"},
        Write{"ReconnectV2",
              kAppleSiliconV2,
              reconnectPowerAdapter,
              "CHIE",
              {8},
              {0},
              "Info: Reconnected power adapter virtually"},
        Write{"MagSafeLEDV1", kAppleSiliconV1, setMagSafeLEDMode6, "ACLC", {4}, {6}, "Info: MagSafe LED Mode set: 6"},
        Write{"MagSafeLEDV2", kAppleSiliconV2, setMagSafeLEDMode6, "ACLC", {4}, {6}, "Info: MagSafe LED Mode set: 6"}),
    [](const testing::TestParamInfo<Write>& info) { return std::string(info.param.name); });

// Variant 1 and variant 2 keys on one Mac: variant 1 only.
simmac::Profile bothVariants() {
  // Starts from the variant 1 profile and adds only CHTE and CHIE, with the values the variant 2
  // profile loads them with.
  simmac::Profile profile = simmac::loadProfile(kAppleSiliconV1);
  for (const simmac::SMCKeySetup& key : simmac::loadProfile(kAppleSiliconV2).smcKeys) {
    if (key.name == "CHTE" || key.name == "CHIE") profile.smcKeys.push_back(key);
  }
  return profile;
}

// With both generations' keys present, writes go to the variant 1 keys only and the variant 2 keys
// keep their loaded values. The read-back comes from CH0C, now 1, since CHTE still reads as all
// zeros.
TEST(SMCWrite, VariantOneWinsOverVariantTwo) {
  OnMac on(bothVariants());
  EXPECT_EQ(disableCharging(*on.helper), std::nullopt);
  EXPECT_EQ(disconnectPowerAdapter(*on.helper), std::nullopt);
  EXPECT_EQ(on.mac->smcValue("CH0C"), (Bytes{1}));
  EXPECT_EQ(on.mac->smcValue("CH0J"), (Bytes{1}));
  EXPECT_EQ(on.mac->smcValue("CHTE"), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(on.mac->smcValue("CHIE"), (Bytes{0}));
  EXPECT_EQ(isChargingDisabled(*on.helper).value, 1);
}

// --- reads: which key, what it means ---------------------------------------------

struct Read {
  const char* name;
  const char* profile;
  ReadOperation operation;
  std::string key;
  Bytes bytes;
  // Expected answer as an int: 0 or 1 for the bool reads, the mode byte for the LED read.
  int expected;
};

class SMCRead : public testing::TestWithParam<Read> {};

// A successful read answers a value and no error, and writes nothing to the log.
TEST_P(SMCRead, ReadsTheKeyOfThisGeneration) {
  const Read& c = GetParam();
  OnMac on(c.profile);
  on.set(c.key, c.bytes);
  // Drops what the probe logged, so the read's silence can be checked.
  on.log.clear();
  Reading reading = c.operation(*on.helper);
  EXPECT_EQ(reading.value, c.expected);
  EXPECT_EQ(reading.error, std::nullopt);
  EXPECT_THAT(on.log.lines(), testing::IsEmpty());
}

// CHTE reads as disabled with 1 in either its first or its third byte. BCLM reads as disabled at
// 80 and at 10 but not at 100. CHIE reads as disconnected at 8. ACLC answers its byte unchanged.
INSTANTIATE_TEST_SUITE_P(
    Generations, SMCRead,
    testing::Values(Read{"ChargingV1Off", kAppleSiliconV1, isChargingDisabled, "CH0C", {0}, false},
                    Read{"ChargingV1On", kAppleSiliconV1, isChargingDisabled, "CH0C", {1}, true},
                    Read{"ChargingV2Off", kAppleSiliconV2, isChargingDisabled, "CHTE", {0, 0, 0, 0}, false},
                    Read{"ChargingV2ThirdByte", kAppleSiliconV2, isChargingDisabled, "CHTE", {0, 0, 1, 0}, true},
                    Read{"ChargingV2FirstByte", kAppleSiliconV2, isChargingDisabled, "CHTE", {1, 0, 0, 0}, true},
                    Read{"ChargingIntelFull", kIntel, isChargingDisabled, "BCLM", {100}, false},
                    Read{"ChargingIntel80", kIntel, isChargingDisabled, "BCLM", {80}, true},
                    Read{"ChargingIntel10", kIntel, isChargingDisabled, "BCLM", {10}, true},
                    Read{"AdapterV1Connected", kAppleSiliconV1, isPowerAdapterDisconnected, "CH0J", {0}, false},
                    Read{"AdapterV1Disconnected", kAppleSiliconV1, isPowerAdapterDisconnected, "CH0J", {1}, true},
                    Read{"AdapterV2Connected", kAppleSiliconV2, isPowerAdapterDisconnected, "CHIE", {0}, false},
                    Read{"AdapterV2Disconnected", kAppleSiliconV2, isPowerAdapterDisconnected, "CHIE", {8}, true},
                    Read{"MagSafeLEDV1", kAppleSiliconV1, magSafeLEDMode, "ACLC", {2}, 2},
                    Read{"MagSafeLEDV2", kAppleSiliconV2, magSafeLEDMode, "ACLC", {6}, 6}),
    [](const testing::TestParamInfo<Read>& info) { return std::string(info.param.name); });

// --- what a Mac without the keys answers -------------------------------------------

struct Unsupported {
  const char* name;
  const char* profile;
  // A read, or a write wrapped by asReading, so that both kinds share one table.
  std::function<Reading(Helper&)> operation;
  // Regular expression for the text after the not-supported prefix.
  std::string message;
};

// Gives a write the Reading shape: no value, only its error.
Reading asReading(WriteOperation operation, Helper& h) { return {std::nullopt, operation(h)}; }

class NotSupported : public testing::TestWithParam<Unsupported> {};

TEST_P(NotSupported, AnswersHelperNotSupportedWithoutTouchingTheSMCOrLogging) {
  OnMac on(GetParam().profile);
  // Taken after the probe, so any further open would have to come from the operation itself.
  uint64_t opened = on.mac->smcConnectionStats().opened;
  Reading reading = GetParam().operation(*on.helper);
  EXPECT_EQ(reading.value, std::nullopt);
  ASSERT_TRUE(reading.error);
  EXPECT_THAT(*reading.error, MatchesRegex(notSupported(GetParam().message)));
  // The refusal comes from the flags the probe kept, without opening the SMC.
  EXPECT_EQ(on.mac->smcConnectionStats().opened, opened);
  EXPECT_THAT(on.log.lines(), testing::IsEmpty());
}

// Dots are escaped because these strings are used as regular expressions.
const std::string kNoChargeControl = "Your Mac does not support charge control\\.";
const std::string kNoAdapter = "Your Mac does not support virtual disconnecting the power adapter\\.";
const std::string kNoLED = "Your Mac does not support the MagSafe LED\\.";

// kNoChargeKeys and kDesktop lack charge control; the x86_64 profile lacks the adapter and the
// LED; kNoChargeKeys is also used for a Mac without the LED.
INSTANTIATE_TEST_SUITE_P(
    Operations, NotSupported,
    testing::Values(Unsupported{"IsChargingDisabled", kNoChargeKeys, isChargingDisabled, kNoChargeControl},
                    Unsupported{"DisableCharging", kNoChargeKeys,
                                [](Helper& h) { return asReading(disableCharging, h); }, kNoChargeControl},
                    Unsupported{"EnableCharging", kDesktop, [](Helper& h) { return asReading(enableCharging, h); },
                                kNoChargeControl},
                    Unsupported{"IsPowerAdapterDisconnectedIntel", kIntel, isPowerAdapterDisconnected, kNoAdapter},
                    Unsupported{"DisconnectPowerAdapterIntel", kIntel,
                                [](Helper& h) { return asReading(disconnectPowerAdapter, h); }, kNoAdapter},
                    Unsupported{"MagSafeLEDModeIntel", kIntel, magSafeLEDMode, kNoLED},
                    Unsupported{"SetMagSafeLEDMode", kNoChargeKeys,
                                [](Helper& h) { return asReading(setMagSafeLEDMode6, h); }, kNoLED}),
    [](const testing::TestParamInfo<Unsupported>& info) { return std::string(info.param.name); });

// On x86_64, reconnecting is not refused as unsupported the way disconnecting is. It reaches the
// SMC, answers the key-not-found error for CHIE and logs it.
TEST(ReconnectPowerAdapter, OnAMacWithoutAdapterKeysAnswersTheSMCsKeyNotFoundForCHIE) {
  OnMac on(kIntel);
  EXPECT_EQ(reconnectPowerAdapter(*on.helper), keyNotFound("CHIE"));
  EXPECT_THAT(on.log.lines(),
              ElementsAreArray({"Error, reconnecting power adapter virtually: " + keyNotFound("CHIE")}));
}

// --- SMC failures ---------------------------------------------------------------------

struct Failing {
  const char* name;
  std::function<Reading(Helper&)> operation;
  // Operation-specific text that comes before the error in the one log line.
  std::string logPrefix;
};

class SMCFailure : public testing::TestWithParam<Failing> {};

// Every SMC open fails after the probe. Each operation then answers the SMC's own error text with
// no value, and logs it once behind its prefix instead of throwing.
TEST_P(SMCFailure, IsAnsweredAndLoggedNeverThrown) {
  OnMac on(kAppleSiliconV1);
  on.mac->setFaults({.smcOpenFails = true});
  // The apostrophe is U+2019, as used in the error's description.
  const std::string error = "The operation couldn\u2019t be completed. (SMCError.failedToOpen)";
  Reading reading = GetParam().operation(*on.helper);
  EXPECT_EQ(reading.value, std::nullopt);
  EXPECT_EQ(reading.error, error);
  EXPECT_THAT(on.log.lines(), ElementsAreArray({GetParam().logPrefix + error}));
}

// One row per operation. The prefixes differ in wording from operation to operation, such as
// enable charging beside disabling charging, and must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Operations, SMCFailure,
    testing::Values(Failing{"IsChargingDisabled", isChargingDisabled, "Error, checking if charging is disabled: "},
                    Failing{"DisableCharging", [](Helper& h) { return asReading(disableCharging, h); },
                            "Error, disabling charging: "},
                    Failing{"EnableCharging", [](Helper& h) { return asReading(enableCharging, h); },
                            "Error, enable charging: "},
                    Failing{"IsPowerAdapterDisconnected", isPowerAdapterDisconnected,
                            "Error, checking if power adapter is virtually disconnected: "},
                    Failing{"DisconnectPowerAdapter", [](Helper& h) { return asReading(disconnectPowerAdapter, h); },
                            "Error, disconnecting power adapter virtually: "},
                    Failing{"ReconnectPowerAdapter", [](Helper& h) { return asReading(reconnectPowerAdapter, h); },
                            "Error, reconnecting power adapter virtually: "},
                    Failing{"MagSafeLEDMode", magSafeLEDMode, "Error, checking if the MagSafe LED is supported: "},
                    Failing{"SetMagSafeLEDMode", [](Helper& h) { return asReading(setMagSafeLEDMode6, h); },
                            "Error, setting MagSafe LED mode: "}),
    [](const testing::TestParamInfo<Failing>& info) { return std::string(info.param.name); });

// --- the rest -----------------------------------------------------------------------------

TEST(HelperVersion, IsAlwaysTheSameWhateverTheMacSupports) {
  // The version string is the same for every profile.
  for (const char* profile : {kAppleSiliconV1, kAppleSiliconV2, kIntel, kNoChargeKeys, kDesktop}) {
    OnMac on(profile);
    EXPECT_EQ(std::get<0>(answer<std::string>([&](auto reply) { on.helper->helperVersion(reply); })), "0.5.1");
  }
  // Built with no architecture name, so nothing was probed, and the version is still the same.
  Helper unknown(std::nullopt);
  EXPECT_EQ(std::get<0>(answer<std::string>([&](auto reply) { unknown.helperVersion(reply); })), "0.5.1");
}

TEST(Helper, LogsWhenItIsDestroyed) {
  OnMac on(kDesktop);
  // Destroying the Helper through the fixture's pointer logs the stop line and nothing else.
  on.helper.reset();
  EXPECT_THAT(on.log.lines(), ElementsAreArray({"Info: Kalvento Helper stopped"}));
}

TEST(Helper, OperationsFromSeveralConnectionsNeverOverlapOnTheSMC) {
  OnMac on(kAppleSiliconV1);
  std::vector<std::thread> threads;
  // Six threads each run 100 operations, cycling by (i + t) % 4, so each thread calls every one of
  // the four operations 25 times.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        switch ((i + t) % 4) {
          case 0: disableCharging(*on.helper); break;
          case 1: enableCharging(*on.helper); break;
          case 2: isPowerAdapterDisconnected(*on.helper); break;
          default: setMagSafeLEDMode6(*on.helper); break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  simmac::SMCConnectionStats stats = on.mac->smcConnectionStats();
  // At most one SMC connection was open at any moment, so the operations were serialised; none is
  // left open afterwards.
  EXPECT_EQ(stats.mostOpenAtOnce, 1u);
  EXPECT_EQ(stats.openNow, 0u);
  // Only residue 3 sets the LED: 25 calls in each of six threads gives 150 lines, so no call went
  // missing.
  EXPECT_EQ(on.log.count("Info: MagSafe LED Mode set: 6"), 150u);
}

}  // namespace
