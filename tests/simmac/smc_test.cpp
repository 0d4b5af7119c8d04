/*
 * Drives the simulated Mac's SMC the way a client would, mostly through the iokit calls in
 * smc_client.h, after making a profile's model the current machine. A parameterised suite checks,
 * for five profiles, that charge keys answer with their size and first byte or with key-not-found,
 * and that the key count, the index walk and key info agree. Other tests cover key info, root
 * writes and the bounded write log, non-root callers, malformed blocks and calls, injected faults,
 * and connection counts. Each fixture clears the current machine afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>

#include "simmac/model/simulated_mac.h"
#include "tests/simmac/smc_client.h"
#include "tests/support/support.h"

using namespace platform;
using simmac::SimulatedMac;

namespace {

// Values of the result byte at offset 40, as the model answers them.
constexpr uint8_t kSMCSuccess = 0;
constexpr uint8_t kSMCError = 1;
constexpr uint8_t kSMCKeyNotFound = 132;

// iokit calls reach whichever machine is current, so this routes smcclient calls to the new model.
std::shared_ptr<SimulatedMac> use(const std::string& profile) {
  auto mac = SimulatedMac::fromProfile(profile);
  machine::setCurrent(mac);
  return mac;
}

// One row per shipped profile. For example, macbook-air-m2 has three charge keys and a count of 6,
// so besides #KEY it lists two other keys.
struct ProfileKeys {
  std::string profile;
  // The charge keys it has, with their size and first byte; absent ones answer kSMCKeyNotFound.
  std::map<std::string, std::pair<uint32_t, uint8_t>> keys;
  uint32_t keyCount;  // "#KEY" included
};
// Lets gtest print a parameter by profile name in failure output.
void PrintTo(const ProfileKeys& p, std::ostream* os) { *os << p.profile; }

const ProfileKeys kProfiles[] = {
    {"macbook-air-m2", {{"CH0C", {1, 0}}, {"CH0J", {1, 0}}, {"ACLC", {1, 4}}}, 6},
    {"macbook-pro-m4", {{"CHTE", {4, 0}}, {"CHIE", {1, 0}}, {"ACLC", {1, 4}}}, 7},
    {"macbook-pro-intel", {{"BCLM", {1, 100}}}, 5},
    {"macbook-air-m1", {}, 3},
    {"mac-mini-m2", {}, 3},
};

class SMCByProfile : public testing::TestWithParam<ProfileKeys> {
 protected:
  void SetUp() override { mac = use(GetParam().profile); }
  void TearDown() override { machine::setCurrent(nullptr); }
  std::shared_ptr<SimulatedMac> mac;
};

}  // namespace

TEST_P(SMCByProfile, ChargeKeysAnswerTheirValueOrKeyNotFound) {
  for (const std::string key : {"CH0C", "CHTE", "BCLM", "CH0J", "CHIE", "ACLC"}) {
    SCOPED_TRACE(key);
    // Always asks for four bytes, whatever the key's real size.
    auto answer = smcclient::read(key);
    ASSERT_EQ(answer.status, iokit::kSuccess);
    auto expected = GetParam().keys.find(key);
    if (expected == GetParam().keys.end()) {
      EXPECT_EQ(answer.result(), kSMCKeyNotFound);
      EXPECT_EQ(smcclient::info(key).result(), kSMCKeyNotFound);
      continue;
    }
    EXPECT_EQ(answer.result(), kSMCSuccess);
    // Four bytes asked of any key: its bytes first, zeros behind.
    std::vector<uint8_t> want(4, 0);
    // For example, BCLM on macbook-pro-intel is one byte of 100, so the read gives {100, 0, 0, 0}.
    want[0] = expected->second.second;
    EXPECT_EQ(answer.bytes(4), want);
    auto info = smcclient::info(key);
    EXPECT_EQ(info.result(), kSMCSuccess);
    EXPECT_EQ(info.dataSize(), expected->second.first);
  }
}

TEST_P(SMCByProfile, KeyCountIndexAndInfoAgree) {
  auto count = smcclient::read("#KEY");
  ASSERT_EQ(count.result(), kSMCSuccess);
  const auto b = count.bytes(4);
  // The count arrives in the data bytes big-endian, unlike the header fields that smcclient reads
  // in host order.
  const uint32_t n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  EXPECT_EQ(n, GetParam().keyCount);
  EXPECT_EQ(smcclient::text(smcclient::info("#KEY").dataType()), "ui32");

  std::set<std::string> listed;
  // Walks every index, reading each key at the size its info reports, so a key whose info and
  // value sizes disagree shows up here.
  for (uint32_t i = 0; i < n; ++i) {
    auto at = smcclient::keyAt(i);
    ASSERT_EQ(at.result(), kSMCSuccess) << i;
    const std::string key = smcclient::text(at.key());
    listed.insert(key);
    auto info = smcclient::info(key);
    EXPECT_EQ(info.result(), kSMCSuccess) << key;
    auto value = smcclient::read(key, info.dataSize());
    EXPECT_EQ(value.result(), kSMCSuccess) << key;
    EXPECT_EQ(value.dataSize(), info.dataSize()) << key;
  }
  // A set the size of n means no index repeated a key.
  EXPECT_EQ(listed.size(), n);
  for (const auto& [key, _] : GetParam().keys) EXPECT_TRUE(listed.contains(key)) << key;
  // The first index past the end is an error in the result byte, not key-not-found.
  EXPECT_EQ(smcclient::keyAt(n).result(), kSMCError);
}

// gtest parameter names allow only letters, digits and underscores, so hyphens are dropped:
// "macbook-air-m2" becomes "macbookairm2".
INSTANTIATE_TEST_SUITE_P(Profiles, SMCByProfile, testing::ValuesIn(kProfiles), [](const auto& info) {
  std::string name = info.param.profile;
  std::erase(name, '-');
  return name;
});

class SMC : public testing::Test {
 protected:
  void TearDown() override { machine::setCurrent(nullptr); }
};

// Key info gives the type as four characters at offset 32, the size at 28, and the attributes byte
// at 36.
TEST_F(SMC, KeyInfoGivesTypeSizeAndAttributes) {
  use("macbook-pro-m4");
  auto chte = smcclient::info("CHTE");
  EXPECT_EQ(smcclient::text(chte.dataType()), "ui32");
  EXPECT_EQ(chte.dataSize(), 4u);
  EXPECT_NE(chte.attributes(), 0);
  auto fan = smcclient::read("F0Ac", 2);
  // fpe2: 1200 rpm is (0x12 << 6) + (0xC0 >> 2).
  EXPECT_EQ(fan.bytes(2), (std::vector<uint8_t>{0x12, 0xC0}));
  EXPECT_EQ(smcclient::text(smcclient::info("TB0T").dataType()), "sp78");
}

TEST_F(SMC, RootWritesChangeTheKeyAndWrongSizesDoNot) {
  auto mac = use("macbook-pro-m4");
  // Calls through iokit are checked as root here, as the test's name says; the next tests show a
  // non-root caller is refused.
  auto ok = smcclient::write("CHTE", {0x01, 0, 0, 0});
  ASSERT_EQ(ok.status, iokit::kSuccess);
  EXPECT_EQ(ok.result(), kSMCSuccess);
  EXPECT_EQ(mac->smcValue("CHTE"), (std::vector<uint8_t>{1, 0, 0, 0}));

  // "CHTE" is four bytes: a one-byte write is refused and leaves it alone.
  EXPECT_EQ(smcclient::write("CHTE", {0}).result(), kSMCError);
  EXPECT_EQ(mac->smcValue("CHTE"), (std::vector<uint8_t>{1, 0, 0, 0}));
  // CHIE holds one byte, as its value {0} shows, so a four-byte write is refused and leaves it
  // unchanged.
  EXPECT_EQ(smcclient::write("CHIE", {8, 0, 0, 0}).result(), kSMCError);
  EXPECT_EQ(mac->smcValue("CHIE"), (std::vector<uint8_t>{0}));

  // CH0C is a charge key of macbook-air-m2, not of this profile.
  EXPECT_EQ(smcclient::write("CH0C", {1}).result(), kSMCKeyNotFound);
  // Sensors and the key count are read-only.
  EXPECT_EQ(smcclient::write("#KEY", {0, 0, 0, 1}).result(), kSMCError);
  // Still 7, the count kProfiles gives for macbook-pro-m4, so the refused write changed nothing.
  EXPECT_EQ(smcclient::read("#KEY").bytes(4), (std::vector<uint8_t>{0, 0, 0, 7}));

  // Only the write that went through is in the log.
  ASSERT_EQ(smcclient::write("CHIE", {8}).result(), kSMCSuccess);
  // The log keeps successful writes in call order, each with the exact bytes written.
  EXPECT_EQ(mac->smcWrites(), (std::vector<simmac::SMCWrite>{{"CHTE", {1, 0, 0, 0}}, {"CHIE", {8}}}));
}

TEST_F(SMC, ALongRunKeepsOnlyRecentWrites) {
  auto mac = use("macbook-pro-m4");
  constexpr size_t kept = simmac::SMC::kWritesKept;
  // 2 * kept + 1 writes in all, far past the bound; the log must hold only the last kept, ending
  // with the highest value written.
  for (size_t i = 0; i <= 2 * kept; ++i) {
    ASSERT_EQ(smcclient::write("CHIE", {static_cast<uint8_t>(i)}).result(), kSMCSuccess);
  }
  const auto writes = mac->smcWrites();
  EXPECT_EQ(writes.size(), kept);
  EXPECT_EQ(writes.back(), (simmac::SMCWrite{"CHIE", {static_cast<uint8_t>(2 * kept)}}));
}

TEST_F(SMC, WriteFromNonRootIsNotPrivilegedAndChangesNothing) {
  auto mac = use("macbook-air-m2");
  // Bypasses iokit and calls the model directly, so the caller's uid can be one without
  // privileges.
  const machine::Caller user{testsupport::unprivilegedUid(), getpid()};
  uint32_t connection = 0;
  ASSERT_EQ(mac->smcOpen(user, connection), machine::kSuccess);
  smcclient::Block out{};
  const auto in = smcclient::writeBlock("CH0C", {1});
  EXPECT_EQ(mac->smcCall(connection, 2, in, out), machine::kNotPrivileged);
  EXPECT_EQ(mac->smcValue("CH0C"), (std::vector<uint8_t>{0}));
  // The same caller may read.
  EXPECT_EQ(mac->smcCall(connection, 2, smcclient::command(5, "CH0C", 1), out), machine::kSuccess);
  EXPECT_EQ(out[40], kSMCSuccess);
  EXPECT_EQ(mac->smcClose(connection), machine::kSuccess);
  // The snapshot's charge keys agree with smcValue, so nothing was staged elsewhere either.
  EXPECT_TRUE(mac->snapshot().chargeKeys.at("CH0C") == std::vector<uint8_t>{0});
}

TEST_F(SMC, BadBlocksAndCallsAreRefusedWithoutHarm) {
  auto mac = use("macbook-air-m2");
  uint32_t connection = 0;
  ASSERT_EQ(mac->smcOpen({0, getpid()}, connection), machine::kSuccess);
  const auto read = smcclient::command(5, "CH0C", 1);
  // 200 bytes so the 81-byte case still stays inside the buffer; the read block is copied to its
  // front for each case.
  std::vector<uint8_t> big(200, 0xAA);
  smcclient::Block out{};

  struct Case {
    const char* what;
    uint32_t selector;
    size_t inputSize;
    size_t outputSize;
    machine::Status status;
  };
  // Only selector 2, exactly 80 bytes of input, and at least 80 bytes of output are accepted.
  const Case cases[] = {
      {"truncated input", 2, 79, 80, machine::kBadArgument},  {"empty input", 2, 0, 80, machine::kBadArgument},
      {"long input", 2, 81, 80, machine::kBadArgument},       {"truncated output", 2, 80, 40, machine::kBadArgument},
      {"unknown selector", 3, 80, 80, machine::kBadArgument}, {"selector zero", 0, 80, 80, machine::kBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::copy(read.begin(), read.end(), big.begin());
    EXPECT_EQ(mac->smcCall(connection, c.selector, std::span<const uint8_t>(big.data(), c.inputSize),
                           std::span<uint8_t>(out.data(), c.outputSize)),
              c.status);
  }

  // Through iokit: null buffers and a closed connection.
  size_t outputSize = 80;
  EXPECT_EQ(iokit::connectCallStructMethod(connection, 2, nullptr, 80, out.data(), outputSize), iokit::kBadArgument);
  EXPECT_EQ(mac->smcClose(connection), machine::kSuccess);
  // After close, a call on the same number is refused as not open, and a second close as a bad
  // argument.
  EXPECT_EQ(mac->smcCall(connection, 2, read, out), machine::kNotOpen);
  EXPECT_EQ(mac->smcClose(connection), machine::kBadArgument);

  // An unknown command and an unknown key are answered in the result byte.
  EXPECT_EQ(smcclient::call(smcclient::command(7, "CH0C", 1)).result(), kSMCError);
  auto unknown = smcclient::read("ZZZZ");
  EXPECT_EQ(unknown.status, iokit::kSuccess);
  EXPECT_EQ(unknown.result(), kSMCKeyNotFound);
  // An unknown key is echoed back in the answer's key field.
  EXPECT_EQ(smcclient::text(unknown.key()), "ZZZZ");
}

TEST_F(SMC, ServiceLookupAndOpenFollowTheFaults) {
  auto mac = use("macbook-air-m2");
  // The battery service can be found but not opened as an SMC connection.
  iokit::Object battery = iokit::getMatchingService(iokit::serviceNameMatching("AppleSmartBattery"));
  iokit::Connection connection = 0;
  EXPECT_EQ(iokit::serviceOpen(battery, 0, connection), iokit::kBadArgument);
  iokit::objectRelease(battery);

  // Each setFaults call replaces the whole fault set, so setting smcMissing also clears
  // smcOpenFails, and {} clears both.
  mac->setFaults({.smcOpenFails = true});
  EXPECT_NE(smcclient::read("CH0C").status, iokit::kSuccess);
  mac->setFaults({.smcMissing = true});
  EXPECT_EQ(iokit::getMatchingService(iokit::serviceMatching("AppleSMC")), 0u);
  mac->setFaults({});
  EXPECT_EQ(smcclient::read("CH0C").result(), kSMCSuccess);
}

TEST_F(SMC, CountsConnectionsOpenAtOnce) {
  auto mac = use("macbook-air-m2");
  // Each smcclient call opens and closes its own connection, so two reads never overlap and the
  // peak stays 1.
  smcclient::read("CH0C");
  smcclient::read("CH0J");
  EXPECT_EQ(mac->smcConnectionStats().mostOpenAtOnce, 1u);

  uint32_t a = 0, b = 0;
  mac->smcOpen({0, 100}, a);
  mac->smcOpen({0, 101}, b);
  auto stats = mac->smcConnectionStats();
  // Two opens from the reads plus two here; each read's close counts too.
  EXPECT_EQ(stats.opened, 4u);
  EXPECT_EQ(stats.openNow, 2u);
  EXPECT_EQ(stats.mostOpenAtOnce, 2u);
  mac->smcClose(a);
  // A process that ends loses its connections.
  mac->processEnded(101);
  stats = mac->smcConnectionStats();
  EXPECT_EQ(stats.closed, 4u);
  EXPECT_EQ(stats.openNow, 0u);
  EXPECT_EQ(mac->smcClose(b), machine::kBadArgument);
}
