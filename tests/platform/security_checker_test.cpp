/*
 * Tests the SHA-256 code against known digests and libcrypto, then the signature checker process.
 * Checking inside the checker has to give the same statuses and signing facts as checking in this
 * process. A checker that fails, hangs or answers badly leaves the code uncheckable and nothing
 * kept. The checker program accepts only a sealed memfd request and a pipe for its answer, and a
 * check judges the file that was opened, not its path. The fixture's check() chooses where
 * checking runs and then forgets kept examinations, so each status is computed afresh.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fileio/fileio.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/security/security.h"
#include "platform/security/sha256.h"
#include "platform/security/signature.h"
#include "tests/platform/security_fixtures/bytes.h"
#include "tests/support/support.h"

using namespace platform::security;
namespace fs = std::filesystem;
using platform::fileio::UniqueFd;
using testsupport::TempDir;

namespace {

// Two lowercase digits per byte, high nibble first: 0xab gives "ab".
std::string hex(const std::array<uint8_t, 32>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// A view over the string's bytes, without a terminator, so "" gives an empty span.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// FIPS 180-4's examples, and libcrypto's answer for every way of feeding
// lengths around the block and padding boundaries, with and without the
// processor's SHA instructions.
TEST(Sha256, MatchesThePublishedVectorsAndLibcrypto) {
  EXPECT_EQ(hex(sha256(bytesOf("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(bytesOf(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256Context million;
  const std::string thousand(1000, 'a');
  // A thousand updates of 1000 bytes each feed the long message in pieces, not in one call.
  for (int i = 0; i < 1000; ++i) million.update(bytesOf(thousand));
  EXPECT_EQ(hex(million.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // The fixed seed makes both the data and the chunk sizes the same on every run.
  std::mt19937 random(7);
  std::vector<uint8_t> data(4200);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  // Every length from 0 to 259 is tried one by one, which takes in each 64-byte block and padding
  // edge, such as 55, 56 and 64; after that the step is 97 up to 4200.
  for (size_t length = 0; length < data.size(); length += length < 260 ? 1 : 97) {
    std::array<uint8_t, 32> expected{};
    unsigned size = 0;
    ASSERT_EQ(EVP_Digest(data.data(), length, expected.data(), &size, EVP_sha256(), nullptr), 1);
    // random() keeps advancing, so the two engines get the same data cut into different chunks.
    for (auto engine : {Sha256Context::Engine::fastest, Sha256Context::Engine::portable}) {
      Sha256Context context(engine);
      for (size_t at = 0; at < length;) {
        // Chunks are 0 to 149 bytes, so empty updates happen and chunks cross block edges; min
        // keeps the last one inside the length.
        const size_t chunk = std::min<size_t>(length - at, random() % 150);
        context.update(std::span(data.data() + at, chunk));
        at += chunk;
      }
      EXPECT_EQ(context.finish(), expected) << length << (engine == Sha256Context::Engine::portable ? " portable" : "");
    }
  }
}

namespace {

class SignatureChecker : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::paths::setSystemRoot(KV_SYSTEM_ROOT);
    // Forgetting here keeps a verdict from an earlier test from being reused.
    forgetExaminations();
  }
  void TearDown() override {
    // nullopt makes checking run in this process again.
    checkSignaturesIn(std::nullopt);
    forgetExaminations();
    platform::paths::setSystemRoot("/");
  }

  static SignatureCheckerProcess checker() { return {KV_CHECKER, {}}; }

  // The status for `file` in the checker process or in this one, examined
  // afresh.
  Status check(const fs::path& file, const Requirement& requirement, std::optional<SignatureCheckerProcess> in) {
    // Forgetting after the choice makes the status come from where it was asked for, not from an
    // earlier check of the same file.
    checkSignaturesIn(std::move(in));
    forgetExaminations();
    return checkStaticValidity(file, requirement);
  }

  // Signs a copy of the unsigned client with a chosen leaf of the development chain, which gives
  // signers of other kinds.
  fs::path signedCopy(const std::string& name, const std::string& leaf) {
    const fs::path copy = _dir / name;
    fs::copy_file(KV_CLIENT_UNSIGNED, copy);
    const fs::path chain = fs::path(KV_SIGNING_DIR) / "dev";
    signFile(copy, "de.quorvantis.kalvento",
             {chain / (leaf + ".key"), chain / (leaf + ".pem"), {chain / "intermediate.pem"}});
    return copy;
  }

  std::shared_ptr<const Requirement> requirement(const std::string& text) {
    std::shared_ptr<const Requirement> out;
    EXPECT_EQ(createRequirement(text, &out), kStatusOK) << text;
    return out;
  }

  TempDir _dir{"kalvento-checker"};
};

// Runs the checker program with these descriptors as its standard input and
// output; its exit status.
int runChecker(int input, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the new descriptor without FD_CLOEXEC, so descriptors opened with O_CLOEXEC still
  // reach the checker as its standard input and output.
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char program[] = KV_CHECKER;
  char* argv[] = {program, nullptr};
  // An empty environment, so the checker sees nothing of this process's variables.
  char* environment[] = {nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program, &actions, nullptr, argv, environment);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  // Retries when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports 128 plus the signal, as a shell does, so it never looks like
  // an exit status from the checker.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// The checker process answers as this process would: good signatures, the
// wrong chain, a signer not for code signing, damaged signatures, and what
// the requirement then sees of the chain.
TEST_F(SignatureChecker, JudgesAsThisProcessDoes) {
  // `application` adds a condition on the leaf's subject, while `named` asks only for the
  // identifier; the two tell a bad signature apart from a requirement not met, as with the foreign
  // and odd signers, which pass `named` only.
  const auto application = requirement(
      "anchor apple generic and identifier \"de.quorvantis.kalvento\" and certificate leaf[subject.OU] = "
      "\"K8RW3TQ5VJ\"");
  const auto named = requirement("identifier \"de.quorvantis.kalvento\"");
  const fs::path altered = _dir / "altered";
  auto bytes = securitytest::readBytes(KV_CLIENT_APP);
  // Changes the last byte before the trailer, which leaves a file whose signature the checker
  // reports as invalid.
  bytes[bytes.size() - kTrailerSize - 1] ^= 0x01;
  securitytest::writeBytes(altered, bytes);
  struct Case {
    fs::path file;
    Status expected;
    Status named;
  };
  const std::vector<Case> cases = {
      {KV_CLIENT_APP, kStatusOK, kStatusOK},
      {KV_CLIENT_INSTALLER, kStatusRequirementFailed, kStatusRequirementFailed},
      {KV_CLIENT_FOREIGN, kStatusRequirementFailed, kStatusOK},
      {KV_CLIENT_UNSIGNED, kStatusNotSigned, kStatusNotSigned},
      {signedCopy("plain", "plain-leaf"), kStatusSignerNotForCodeSigning, kStatusSignerNotForCodeSigning},
      {signedCopy("odd", "odd-leaf"), kStatusRequirementFailed, kStatusOK},
      {altered, kStatusSignatureInvalid, kStatusSignatureInvalid},
  };
  platform::log::Capture log;
  for (const Case& c : cases) {
    // Each file is judged three ways: in the checker, here, and in the checker against the looser
    // requirement.
    EXPECT_EQ(check(c.file, *application, checker()), c.expected) << c.file;
    EXPECT_EQ(check(c.file, *application, std::nullopt), c.expected) << c.file;
    EXPECT_EQ(check(c.file, *named, checker()), c.named) << c.file;
  }
  // A checker that works logs no "Error:" line, unlike the failing ones in the next test.
  EXPECT_EQ(log.countContaining("Error:"), 0u);

  // The same facts reach the caller: the chain's subjects and the seal.
  auto information = [](std::optional<SignatureCheckerProcess> in) {
    checkSignaturesIn(std::move(in));
    forgetExaminations();
    CodeRef code;
    SigningInformation info;
    EXPECT_EQ(createStaticCode(KV_CLIENT_APP, &code), kStatusOK);
    EXPECT_EQ(copySigningInformation(*code, &info), kStatusOK);
    return info;
  };
  const SigningInformation there = information(checker());
  const SigningInformation here = information(std::nullopt);
  EXPECT_EQ(there.identifier, here.identifier);
  EXPECT_EQ(there.sha256, here.sha256);
  EXPECT_TRUE(there.anchored);
  EXPECT_EQ(there.certificateSubjects, here.certificateSubjects);
  // Both places report the same three subjects of the chain.
  EXPECT_EQ(there.certificateSubjects.size(), 3u);
}

// A checker that fails refuses the code, says why in one line, and leaves
// nothing kept: the next check with a working checker passes.
TEST_F(SignatureChecker, AFailingCheckerRefusesAndIsNotBelieved) {
  const auto anySigned = requirement("identifier \"de.quorvantis.kalvento\"");
  struct Case {
    SignatureCheckerProcess checker;
    std::string said;
  };
  // A checker that exits 1, one killed by signal 9, one still sleeping at its 200 ms limit, one
  // with a verdict line of the wrong shape, one that writes without end and is cut off past twice
  // kMaxCodeDirectoryBytes plus 1 MiB (1u << 20), and one whose program does not exist.
  const std::vector<Case> cases = {
      {{"/bin/false", {}}, "ended with status 1"},
      {{"/bin/sh", {"-c", "kill -9 $$"}}, "ended by signal 9"},
      {{"/bin/sleep", {"60"}, std::chrono::milliseconds(200)}, "did not answer within 200 ms"},
      {{"/bin/echo", {"kalvento-signature-verdict 1 0 0"}}, "answered what cannot be read"},
      {{"/usr/bin/yes", {}},
       "answered more than " + std::to_string(2 * kMaxCodeDirectoryBytes + (1u << 20)) + " bytes"},
      {{_dir.path() / "missing", {}}, "could not be started: No such file or directory"},
  };
  for (const Case& c : cases) {
    platform::log::Capture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(check(KV_CLIENT_APP, *anySigned, c.checker), kStatusSignatureUncheckable) << c.said;
    // Every failure ends within 5 s, so the sleeping and endless checkers are cut off, not waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.said;
    EXPECT_TRUE(log.contains("Error: Could not check a code signature: the checker " + c.checker.program.string() +
                             " " + c.said + "."))
        << c.said;
    // Without forgetting: a failure was not kept.
    checkSignaturesIn(checker());
    // Nothing was forgotten before this check, so a kept failure would show up here as
    // uncheckable.
    EXPECT_EQ(checkStaticValidity(KV_CLIENT_APP, *anySigned), kStatusOK) << c.said;
  }
  EXPECT_EQ(copyErrorMessage(kStatusSignatureUncheckable), "the code signature could not be checked");
}

// The checker mode reads only a sealed request and answers only into a
// pipe, as the helper hands them; started otherwise it does nothing.
TEST_F(SignatureChecker, RunsOnlyWithTheDescriptorsItIsHanded) {
  int pipe[2];
  // CLOEXEC does not stop runChecker from passing the pipe, since dup2 clears it on the copy.
  ASSERT_EQ(pipe2(pipe, O_CLOEXEC), 0);
  const UniqueFd reader(pipe[0]);
  const UniqueFd writer(pipe[1]);
  // Writes the request into a memfd, seals it against resizing and writing if asked, and rewinds
  // it so the checker reads it from the start.
  auto sealedRequest = [](std::string_view content, bool sealed) {
    UniqueFd fd(memfd_create("request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(platform::fileio::writeAll(fd.get(), content));
    if (sealed) {
      EXPECT_EQ(fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
    }
    lseek(fd.get(), 0, SEEK_SET);
    return fd;
  };
  // A regular file is refused both as the request and as the place for the answer.
  const UniqueFd file(open((_dir.path() / "request").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  const UniqueFd unsealed = sealedRequest("KVSIGREQ", false);
  const UniqueFd garbage = sealedRequest("KVSIGREQ\x05", true);
  const UniqueFd good = sealedRequest("KVSIGREQ", true);
  // Exit status 2 marks descriptors of the wrong kind; a sealed memfd whose content is cut short
  // gets 3 instead.
  EXPECT_EQ(runChecker(file.get(), writer.get()), 2) << "a file anyone with it open may change";
  EXPECT_EQ(runChecker(unsealed.get(), writer.get()), 2) << "an unsealed memfd";
  EXPECT_EQ(runChecker(reader.get(), writer.get()), 2) << "a pipe";
  EXPECT_EQ(runChecker(good.get(), file.get()), 2) << "an answer into a file";
  EXPECT_EQ(runChecker(garbage.get(), writer.get()), 3) << "a request cut short";
  char buffer[16];
  fcntl(reader.get(), F_SETFL, O_NONBLOCK);
  // The write end is still open in this process, so a non-blocking read of an empty pipe fails
  // rather than returning 0, and that shows nothing was written.
  EXPECT_LT(read(reader.get(), buffer, sizeof buffer), 0) << "nothing was answered";
}

// The file judged is the one opened: a signed program renamed over its
// path afterwards is not what the checker sees.
TEST_F(SignatureChecker, JudgesTheOpenedFileNotItsPath) {
  const auto anySigned = requirement("identifier \"de.quorvantis.kalvento\"");
  checkSignaturesIn(checker());
  const fs::path path = _dir / "client";
  fs::copy_file(KV_CLIENT_UNSIGNED, path);
  CodeRef code;
  // The code reference holds the file that was opened here, the unsigned copy.
  ASSERT_EQ(createStaticCode(path, &code), kStatusOK);
  fs::copy_file(KV_CLIENT_APP, _dir / "genuine");
  // The rename puts a signed program at the same path, while the opened file stays as it was.
  fs::rename(_dir / "genuine", path);
  EXPECT_EQ(checkValidity(*code, *anySigned), kStatusNotSigned);
  // The unsigned file that was opened reports not signed, while a check by path opens the renamed,
  // signed program and passes.
  EXPECT_EQ(checkStaticValidity(path, *anySigned), kStatusOK);
}
