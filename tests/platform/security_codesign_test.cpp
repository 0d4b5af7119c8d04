/*
 * Tests the platform code-signing layer from both sides: fixture programs are started as child
 * processes, their pids become audit tokens, and the code found through each token is checked
 * against requirement texts, while files on disk are checked with checkStaticValidity. The
 * CodeSigning fixture points the system root at KV_SYSTEM_ROOT before each test and puts "/" back
 * afterwards, so anchor lookup always starts from that root unless a test redirects it. Client
 * ties a running process to its token. Its check copies the guest code and then validates it.
 * Other tests damage signature trailers, re-sign copies, alter tokens and drive the command-line
 * tool, each expecting one exact status or exit code.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/security/security.h"
#include "platform/security/signature.h"
#include "tests/platform/security_fixtures/bytes.h"
#include "tests/support/support.h"

using namespace platform::security;
namespace fs = std::filesystem;
using securitytest::readBytes;
using securitytest::writeBytes;
using testsupport::Process;
using testsupport::TempDir;

namespace {

// Lets the requirement builders wrap identifiers and the OU value in double quotes without
// escaping inside every concatenation.
const std::string kQuote = "\"";
const std::string kApplication = "de.quorvantis.kalvento";
const std::string kInstaller = "de.quorvantis.kalvento.helper.installer";

// The helper's run-time client requirements, built as the helper builds them.
std::string runtimeRequirementText(const std::string& identifier) {
  // The text is three clauses joined by `and`: the anchor, the identifier and the leaf OU. A
  // program signed as kInstaller fails only the identifier clause of the kApplication text, which
  // is why crossed pairs in kSignedClients expect kStatusRequirementFailed.
  return "anchor apple generic and identifier " + kQuote + identifier + kQuote +
         " and certificate leaf[subject.OU] = " + kQuote + "K8RW3TQ5VJ" + kQuote;
}

// The helper's authorized clients for the privileged-helper installation.
std::string authorizedClientText(const std::string& identifier) {
  return "anchor apple generic and identifier " + kQuote + identifier + kQuote +
         " and (certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
         "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = " +
         kQuote + "K8RW3TQ5VJ" + kQuote + ")";
}

// A parse failure is recorded as a non-fatal failure that prints the text. The pointer is still
// returned as createRequirement left it, so callers that dereference it rely on the parse having
// succeeded.
std::shared_ptr<const Requirement> requirement(const std::string& text) {
  std::shared_ptr<const Requirement> out;
  EXPECT_EQ(createRequirement(text, &out), kStatusOK) << text;
  return out;
}

// Builds key, certificate and chain paths under KV_SIGNING_DIR/dev. For example,
// devIdentity("odd-leaf") gives dev/odd-leaf.key, dev/odd-leaf.pem and a chain holding only
// dev/intermediate.pem.
SigningIdentity devIdentity(const std::string& leaf = "leaf") {
  const fs::path dir = fs::path(KV_SIGNING_DIR) / "dev";
  return {dir / (leaf + ".key"), dir / (leaf + ".pem"), {dir / "intermediate.pem"}};
}

class CodeSigning : public ::testing::Test {
 protected:
  // TearDown restores "/" so a test that redirects the root, as
  // WithoutTheMachineAnchorNothingIsAnchored does, cannot affect the next test.
  void SetUp() override { platform::paths::setSystemRoot(KV_SYSTEM_ROOT); }
  void TearDown() override { platform::paths::setSystemRoot("/"); }

  // A copy of `program` in the temporary folder.
  fs::path copyOf(const char* program, const std::string& name = "client") {
    // overwrite_existing lets a test reuse a name. The default name "client" is the one file that
    // SigningRefusesBadInput expects to remain in the folder.
    const fs::path copy = _dir / name;
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  // Member initializers run before SetUp, so both requirements are parsed before the system root
  // is pointed at KV_SYSTEM_ROOT.
  const std::shared_ptr<const Requirement> _application = requirement(runtimeRequirementText(kApplication));
  const std::shared_ptr<const Requirement> _installer = requirement(runtimeRequirementText(kInstaller));
  // Each test gets its own folder. Copies, damaged files and the leftover listing in
  // SigningRefusesBadInput all use this path.
  TempDir _dir{"kalvento-codesign"};
};

// The signed client programs and what the application and installer texts say of them.
struct Expectation {
  const char* program;
  // Holds the status expected from the kApplication text, and the next field the status from the
  // kInstaller text. The same table serves both running processes and static checks of the
  // authorized-client texts.
  Status application;
  Status installer;
};
// Each signed program is accepted by at most one of the two texts. FOREIGN fails both because its
// chain does not reach an anchor under KV_SYSTEM_ROOT, even though it carries kApplication's
// identifier.
const std::vector<Expectation> kSignedClients = {
    {KV_CLIENT_APP, kStatusOK, kStatusRequirementFailed},
    {KV_CLIENT_INSTALLER, kStatusRequirementFailed, kStatusOK},
    {KV_CLIENT_OTHER, kStatusRequirementFailed, kStatusRequirementFailed},
    {KV_CLIENT_FOREIGN, kStatusRequirementFailed, kStatusRequirementFailed},
};

// A running client and its code as the helper would see it.
struct Client {
  // process is declared before token, so the child is already started when the body builds the
  // token.
  explicit Client(const fs::path& program) : process({.args = {program.string()}}) {
    // Until the child has called exec its executable is still ours.
    const fs::path exe = "/proc/" + std::to_string(process.pid()) + "/exe";
    // Polls /proc/<pid>/exe until it resolves to the canonical program path. Without this wait the
    // token could point at the forked test binary before exec, and the check would judge the test
    // runner instead of the program.
    EXPECT_TRUE(testsupport::eventually([&] {
      std::error_code error;
      return fs::read_symlink(exe, error) == fs::canonical(program);
    }));
    // Pairs the child's pid with this process's uid. If no token can be made, token stays
    // value-initialized and the failure has already been recorded.
    auto made = makeAuditToken(process.pid(), getuid());
    EXPECT_TRUE(made.has_value());
    if (made) token = *made;
  }
  Status guest(CodeRef* code) const { return copyGuestWithAuditToken(token, code); }
  // Returns the guest-copy status unchanged when that step fails, so a failure from either step is
  // what the caller sees.
  Status check(const Requirement& requirement) const {
    CodeRef code;
    if (Status status = guest(&code); status != kStatusOK) return status;
    return checkValidity(*code, requirement);
  }
  Process process;
  AuditToken token{};
};

}  // namespace

// The unsigned client is appended only here. Against both texts it expects kStatusNotSigned rather
// than a requirement failure.
TEST_F(CodeSigning, RunningClientsAreJudgedByTheirSignature) {
  auto cases = kSignedClients;
  cases.push_back({KV_CLIENT_UNSIGNED, kStatusNotSigned, kStatusNotSigned});
  for (const auto& c : cases) {
    Client client(c.program);
    EXPECT_EQ(client.check(*_application), c.application) << c.program;
    EXPECT_EQ(client.check(*_installer), c.installer) << c.program;
  }
}

// Isolates the anchor: the foreign program's identifier and OU satisfy everything except the
// anchor clause.
TEST_F(CodeSigning, ForeignChainFailsOnlyTheAnchor) {
  Client client(KV_CLIENT_FOREIGN);
  CodeRef code;
  ASSERT_EQ(client.guest(&code), kStatusOK);
  SigningInformation info;
  ASSERT_EQ(copySigningInformation(*code, &info), kStatusOK);
  EXPECT_EQ(info.identifier, kApplication);
  EXPECT_FALSE(info.anchored);
  // With no requirement only the signature itself is checked, so an unanchored chain still passes.
  EXPECT_EQ(checkValidity(*code), kStatusOK);
  // The anchor clause alone fails, while the identifier-and-OU requirement below passes.
  EXPECT_EQ(checkValidity(*code, *requirement("anchor apple generic")), kStatusRequirementFailed);
  EXPECT_EQ(checkValidity(*code, *requirement("identifier \"de.quorvantis.kalvento\" and certificate "
                                              "leaf[subject.OU] = \"K8RW3TQ5VJ\"")),
            kStatusOK);
}

// Checks the files with checkStaticValidity instead of starting processes, using the same
// expectations as the runtime texts.
TEST_F(CodeSigning, AuthorizedClientTextsHoldForTheDevelopmentChain) {
  const auto application = requirement(authorizedClientText(kApplication));
  const auto installer = requirement(authorizedClientText(kInstaller));
  // The first alternative inside the parentheses, taken on its own. Because it fails for every
  // client, the OK results above must come from the other alternative.
  const auto storeLeaf = requirement("certificate leaf[field.1.2.840.113635.100.6.1.9]");
  for (const auto& c : kSignedClients) {
    EXPECT_EQ(checkStaticValidity(c.program, *application), c.application) << c.program;
    EXPECT_EQ(checkStaticValidity(c.program, *installer), c.installer) << c.program;
    // The store branch never holds here: the Developer ID branch decides.
    EXPECT_EQ(checkStaticValidity(c.program, *storeLeaf), kStatusRequirementFailed) << c.program;
  }
}

// The copy lives at a different path, yet it still runs and satisfies the kApplication text, so
// the signature does not depend on where the file is.
TEST_F(CodeSigning, ACopyKeepsItsSignatureAndRuns) {
  Client client(copyOf(KV_CLIENT_APP));
  EXPECT_TRUE(client.process.running());
  EXPECT_EQ(client.check(*_application), kStatusOK);
}

TEST_F(CodeSigning, ResigningReplacesTheSignature) {
  const fs::path copy = copyOf(KV_CLIENT_APP);
  // Reads the signed-content length recorded in the signature. An equal value after re-signing
  // shows the old signature was replaced, not folded into the covered content.
  auto contentLength = [](const fs::path& file) {
    CodeRef code;
    SigningInformation info;
    EXPECT_EQ(createStaticCode(file, &code), kStatusOK);
    EXPECT_EQ(copySigningInformation(*code, &info), kStatusOK);
    return info.contentLength;
  };
  const auto before = contentLength(copy);
  // After re-signing as kInstaller, the two requirements swap outcomes.
  signFile(copy, kInstaller, devIdentity());
  EXPECT_EQ(checkStaticValidity(copy, *_application), kStatusRequirementFailed);
  EXPECT_EQ(checkStaticValidity(copy, *_installer), kStatusOK);
  EXPECT_EQ(contentLength(copy), before) << "the old signature is not part of the code";
  EXPECT_EQ(fs::status(copy).permissions(), fs::status(KV_CLIENT_APP).permissions());

  // A fresh unsigned copy signed as kApplication must then run and pass the runtime check.
  const fs::path unsignedCopy = copyOf(KV_CLIENT_UNSIGNED, "fresh");
  signFile(unsignedCopy, kApplication, devIdentity());
  Client client(unsignedCopy);
  EXPECT_EQ(client.check(*_application), kStatusOK);
}

TEST_F(CodeSigning, AProgramModifiedAfterSigningFailsTheHash) {
  const fs::path copy = copyOf(KV_CLIENT_APP);
  auto bytes = readBytes(copy);
  const std::string marker = "kalvento-client-marker";
  // Finds the marker string that the client binary keeps for this purpose. Changing its first byte
  // to 'K' alters the code without touching the signature.
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end());
  *at = 'K';
  // writeBytes also sets owner_all, so the altered copy can still be executed.
  writeBytes(copy, bytes);
  Client client(copy);
  // A hash mismatch outranks the requirement outcome: even a requirement the identifier satisfies
  // yields kStatusSignatureInvalid.
  EXPECT_EQ(client.check(*_application), kStatusSignatureInvalid);
  EXPECT_EQ(client.check(*requirement("identifier \"x\" or identifier \"de.quorvantis.kalvento\"")),
            kStatusSignatureInvalid);
}

TEST_F(CodeSigning, SigningCertificatesMustBeForCodeSigningAndKnownExtensionsOnly) {
  const fs::path plain = copyOf(KV_CLIENT_UNSIGNED, "plain");
  // Signed with a leaf that is not for code signing, the file is refused with its own status, even
  // against an identifier-only requirement.
  signFile(plain, kApplication, devIdentity("plain-leaf"));
  EXPECT_EQ(checkStaticValidity(plain, *requirement("identifier \"de.quorvantis.kalvento\"")),
            kStatusSignerNotForCodeSigning);

  // An unknown critical extension on the leaf keeps the chain from the anchor.
  const fs::path odd = copyOf(KV_CLIENT_UNSIGNED, "odd");
  // The odd leaf fails only the anchored requirement. The identifier-only requirement below still
  // passes.
  signFile(odd, kApplication, devIdentity("odd-leaf"));
  EXPECT_EQ(checkStaticValidity(odd, *_application), kStatusRequirementFailed);
  EXPECT_EQ(checkStaticValidity(odd, *requirement("identifier \"de.quorvantis.kalvento\"")), kStatusOK);
}

TEST_F(CodeSigning, WithoutTheMachineAnchorNothingIsAnchored) {
  // An empty temporary root has no anchors file, so no chain can be anchored.
  TempDir root("kalvento-root");
  platform::paths::setSystemRoot(root.path());
  EXPECT_EQ(checkStaticValidity(KV_CLIENT_APP, *_application), kStatusRequirementFailed);

  // anchorsPath follows the current system root, so the anchors file is created inside the
  // temporary root.
  fs::create_directories(anchorsPath().parent_path());
  // With only the foreign anchor present, FOREIGN becomes anchored and the development-signed app
  // does not.
  fs::copy_file(fs::path(KV_SIGNING_DIR) / "foreign" / "anchor.pem", anchorsPath());
  EXPECT_EQ(checkStaticValidity(KV_CLIENT_APP, *_application), kStatusRequirementFailed);
  EXPECT_EQ(checkStaticValidity(KV_CLIENT_FOREIGN, *_application), kStatusOK);

  // Several anchors in one file are all trusted.
  std::ofstream(anchorsPath(), std::ios::app) << testsupport::readFile(fs::path(KV_SIGNING_DIR) / "dev" / "anchor.pem");
  // Appending the development anchor to the same file makes the app pass as well.
  EXPECT_EQ(checkStaticValidity(KV_CLIENT_APP, *_application), kStatusOK);
}

TEST_F(CodeSigning, AnExitedProcessIsNotVerified) {
  Client gone(KV_CLIENT_APP);
  gone.process.kill(SIGKILL);
  // Waiting reaps the child, so its token no longer matches any process.
  ASSERT_TRUE(gone.process.wait(std::chrono::seconds(5)).has_value());
  CodeRef code;
  EXPECT_EQ(gone.guest(&code), kStatusNoSuchGuest);

  // Gone between finding its code and checking it.
  Client later(KV_CLIENT_APP);
  // The code is obtained while the process is alive and checked again after it dies.
  ASSERT_EQ(later.guest(&code), kStatusOK);
  EXPECT_EQ(checkValidity(*code, *_application), kStatusOK);
  later.process.kill(SIGKILL);
  ASSERT_TRUE(later.process.wait(std::chrono::seconds(5)).has_value());
  // The second check reports kStatusNoSuchGuest, so checkValidity looks at the live process rather
  // than a snapshot.
  EXPECT_EQ(checkValidity(*code, *_application), kStatusNoSuchGuest);
}

TEST_F(CodeSigning, ATokenOfAnotherProcessOrUserIsNotVerified) {
  Client client(KV_CLIENT_APP);
  auto fields = decodeAuditToken(client.token);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->pid, client.process.pid());

  // Raising startTime by one models a reused pid. Raising uid by one models a token from another
  // user.
  AuditTokenFields reused = *fields;  // same pid, another process start
  reused.startTime += 1;
  AuditTokenFields otherUser = *fields;
  otherUser.uid += 1;
  for (const auto& token : {reused, otherUser}) {
    CodeRef code;
    // Each altered token is well formed but must match no process, and code must stay null.
    EXPECT_EQ(copyGuestWithAuditToken(encodeAuditToken(token), &code), kStatusNoSuchGuest);
    EXPECT_EQ(code, nullptr);
  }
}

TEST_F(CodeSigning, MalformedAuditTokensAreRejected) {
  const AuditToken good = *makeAuditToken(getpid(), getuid());
  // Copies the good token and overwrites one byte. For example, changed(0, 2) sets byte 0 to 2.
  auto changed = [&](size_t index, uint8_t value) {
    std::vector<uint8_t> token(good.begin(), good.end());
    token[index] = value;
    return token;
  };
  auto encoded = [](const AuditTokenFields& fields) {
    const AuditToken token = encodeAuditToken(fields);
    return std::vector<uint8_t>(token.begin(), token.end());
  };
  // Each entry must give kStatusInvalidAuditToken: empty, all zeros at full size, one byte short,
  // altered version or reserved bytes, and two encodings with bad field values.
  const std::vector<std::vector<uint8_t>> tokens = {
      {},
      std::vector<uint8_t>(kAuditTokenSize, 0),  // what an absent connection gives
      std::vector<uint8_t>(good.begin(), good.end() - 1),
      changed(0, 2),   // version
      changed(12, 1),  // reserved
      changed(31, 1),  // reserved
      encoded({0, 0, 1}),
      encoded({-5, 0, 1}),
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    CodeRef code;
    EXPECT_EQ(copyGuestWithAuditToken(tokens[i], &code), kStatusInvalidAuditToken) << i;
  }
  CodeRef self;
  EXPECT_EQ(copyGuestWithAuditToken(good, &self), kStatusOK);
  // makeAuditToken refuses pid 0.
  EXPECT_FALSE(makeAuditToken(0, 0).has_value());
}

TEST_F(CodeSigning, DamagedSignaturesGiveClearStatuses) {
  using Bytes = std::vector<uint8_t>;
  const Bytes original = readBytes(KV_CLIENT_APP);
  ASSERT_GT(original.size(), kTrailerSize);
  const size_t trailerAt = original.size() - kTrailerSize;
  size_t content = 0;
  // Reads the first eight trailer bytes as a little-endian content length. For example, bytes 00
  // 10 00 00 00 00 00 00 give 0x1000 = 4096.
  for (int i = 7; i >= 0; --i) content = (content << 8) | original[trailerAt + static_cast<size_t>(i)];
  // The signature lies between the end of the content and the start of the trailer.
  ASSERT_LT(content, trailerAt);
  // Returns a copy of the original with the given bytes overwritten at the offset.
  auto patched = [&](size_t at, std::initializer_list<uint8_t> values) {
    Bytes b = original;
    std::copy(values.begin(), values.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    Status expected;
  };
  const std::vector<Case> cases = {
      {"empty file", {}, kStatusNotSigned},
      {"shorter than a trailer", Bytes(original.begin(), original.begin() + 10), kStatusNotSigned},
      {"trailer cut off", Bytes(original.begin(), original.end() - 1), kStatusNotSigned},
      {"signature cut short",
       [&] {
         // Keeps the content and the first 20 signature bytes, then the original trailer, so the
         // trailer no longer describes what precedes it.
         Bytes b(original.begin(), original.begin() + static_cast<long>(content + 20));
         b.insert(b.end(), original.begin() + static_cast<long>(trailerAt), original.end());
         return b;
       }(),
       kStatusSignatureMalformed},
      {"content length too large", patched(trailerAt, {0xff, 0xff, 0xff, 0xff}), kStatusSignatureMalformed},
      {"signature length beyond the limit", patched(trailerAt + 8 + 4, {0x01}), kStatusSignatureMalformed},
      {"unknown format version", patched(trailerAt + 16, {2}), kStatusSignatureMalformed},
      {"only a trailer", Bytes(original.begin() + static_cast<long>(trailerAt), original.end()),
       kStatusSignatureMalformed},
      {"signature bytes zeroed",
       [&] {
         Bytes b = original;
         std::fill(b.begin() + static_cast<long>(content), b.begin() + static_cast<long>(trailerAt), 0);
         return b;
       }(),
       kStatusSignatureMalformed},
      {"signature value altered",
       [&] {
         Bytes b = original;
         b[trailerAt - 1] ^= 0x01;
         return b;
       }(),
       kStatusSignatureInvalid},
      {"code grown behind the signature's back",
       [&] {
         Bytes b = original;
         // Inserts a zero byte after the content and rewrites the trailer length to content + 1.
         // The layout stays consistent but the hash no longer matches, so the result is invalid
         // rather than malformed.
         b.insert(b.begin() + static_cast<long>(content), 0);
         const uint64_t length = content + 1;
         // Writes the length little-endian, the inverse of the read loop above.
         for (int i = 0; i < 8; ++i)
           b[b.size() - kTrailerSize + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
         return b;
       }(),
       kStatusSignatureInvalid},
  };
  for (const auto& c : cases) {
    const fs::path file = _dir / "damaged";
    writeBytes(file, c.bytes);
    EXPECT_EQ(checkStaticValidity(file, *_application), c.expected) << c.name;
  }
  // A nonexistent path and a directory both give kStatusCodeUnreadable rather than
  // kStatusNotSigned.
  EXPECT_EQ(checkStaticValidity(_dir / "missing", *_application), kStatusCodeUnreadable);
  EXPECT_EQ(checkStaticValidity(_dir.path(), *_application), kStatusCodeUnreadable);

  // Signing a file whose signature is malformed throws and leaves its bytes unchanged.
  writeBytes(_dir / "damaged", patched(trailerAt + 16, {2}));
  EXPECT_THROW(signFile(_dir / "damaged", kApplication, devIdentity()), SigningError);
  EXPECT_EQ(readBytes(_dir / "damaged"), patched(trailerAt + 16, {2})) << "left as it was";
}

TEST_F(CodeSigning, SigningRefusesBadInput) {
  const fs::path file = copyOf(KV_CLIENT_UNSIGNED);
  const auto before = readBytes(file);
  SigningIdentity mismatched = devIdentity();
  mismatched.key = fs::path(KV_SIGNING_DIR) / "foreign" / "leaf.key";
  SigningIdentity missing = devIdentity();
  missing.certificate = _dir / "nothing.pem";
  struct Case {
    std::string identifier;
    SigningIdentity identity;
  };
  // Covers an empty identifier, one with a space, one with a quote, 256 characters, a key that
  // does not match the certificate, and a certificate path that does not exist.
  const std::vector<Case> cases = {
      {"", devIdentity()},         {"bad identifier", devIdentity()},
      {"quote\"d", devIdentity()}, {std::string(256, 'a'), devIdentity()},
      {kApplication, mismatched},  {kApplication, missing},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(signFile(file, c.identifier, c.identity), SigningError) << c.identifier;
  }
  // No failed attempt changed the file.
  EXPECT_EQ(readBytes(file), before);
  EXPECT_THROW(signFile(_dir / "absent", kApplication, devIdentity()), SigningError);
  std::vector<std::string> leftovers;
  // Only "client" may remain, so failed signing, including for the absent target, leaves no files
  // in the folder.
  for (const auto& entry : fs::directory_iterator(_dir.path())) leftovers.push_back(entry.path().filename());
  EXPECT_EQ(leftovers, std::vector<std::string>{"client"});
}

TEST_F(CodeSigning, CodeDirectoryRoundTripsAndRejectsVariants) {
  CodeDirectory directory{kApplication, 1234, {}};
  // Fills the hash so the round trip also compares the hash bytes.
  directory.hash.fill(0xab);
  const std::string text = serializeCodeDirectory(directory);
  auto parsed = parseCodeDirectory(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->identifier, kApplication);
  EXPECT_EQ(parsed->contentLength, 1234u);
  EXPECT_EQ(parsed->hash, directory.hash);

  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The parser accepts only the exact serialized form: no truncation, extra lines, leading zeros,
  // negatives, uppercase or short hex, doubled spaces, identifiers containing spaces, or another
  // format version.
  for (const std::string& variant :
       {std::string(), text.substr(0, text.size() - 1), text + "extra 1\n", replaced("1234", "01234"),
        replaced("1234", "-1"), replaced("abab", "ABAB"), replaced("abab", "ab"),
        replaced("identifier ", "identifier  "), replaced(kApplication, "with space"),
        replaced("kalvento-code-directory 1", "kalvento-code-directory 2")}) {
    EXPECT_FALSE(parseCodeDirectory(variant).has_value()) << variant;
  }
}

TEST_F(CodeSigning, CommandLineSignsVerifiesAndDisplays) {
  const fs::path file = copyOf(KV_CLIENT_UNSIGNED);
  const std::string root = KV_SYSTEM_ROOT;
  const auto identity = devIdentity();
  std::string output;
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string shows;
  };
  // The cases run in order on one file: the first verify sees it unsigned, the second case signs
  // it, and the later ones see the signed file. The expected exits are 0 for success, 1 for a
  // failed sign or verify, and 2 for usage or parse errors.
  const std::vector<Case> cases = {
      {{"--verify", "--system-root", root, file}, 1, "code object is not signed at all"},
      {{"--identifier", kApplication, "--key", identity.key, "--cert", identity.certificate, "--chain",
        identity.chain[0], file},
       0,
       ""},
      {{"--verify", "--system-root", root, "--requirement", runtimeRequirementText(kApplication), file},
       0,
       "satisfies the requirement"},
      {{"--verify", "--system-root", root, "--requirement", runtimeRequirementText(kInstaller), file},
       1,
       "code failed to satisfy specified code requirement(s)"},
      {{"--verify", "--requirement", "anchor apple", file}, 2, "invalid requirement"},
      {{"--display", "--system-root", root, file}, 0, "Identifier=de.quorvantis.kalvento"},
      {{"--display", "--system-root", root, file}, 0, "Authority=CN=Kalvento Development Root CA"},
      {{"--identifier", kApplication, "--key", identity.key, file}, 2, "usage"},
      {{"--identifier", kApplication, "--key", identity.certificate, "--cert", identity.certificate, file},
       1,
       "cannot read private key"},
      {{"--bogus", file}, 2, "usage"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{KV_CODESIGN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The signing case expects an empty string, which find matches at position 0 for any output.
    EXPECT_EQ(testsupport::run(args, &output), c.exit) << output;
    EXPECT_NE(output.find(c.shows), std::string::npos) << output;
  }
}
