/*
 * Parses requirement texts with createRequirement and evaluates the resulting Requirement against
 * CodeFacts, which hold an identifier, an anchored flag and a certificate chain whose entries
 * carry a set of extension identifiers and a subject map. developerIdFacts builds a
 * three-certificate chain. satisfies parses and evaluates in one step, and fails the test if the
 * text does not parse. The tests cover what each clause means, operator precedence, comments, the
 * installation's client texts, rejected syntax, limits on nesting and length, escapes inside
 * strings, and the messages attached to statuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/security/security.h"

using namespace platform::security;

namespace {

const std::string kQuote = "\"";
const std::string kTeam = "K8RW3TQ5VJ";

// The chain runs leaf, intermediate, anchor, so index 0 is the leaf and index 2 is the root, and
// the leaf's OU is kTeam.
CodeFacts developerIdFacts(const std::string& identifier) {
  CodeFacts facts;
  facts.identifier = identifier;
  facts.anchored = true;
  CertificateFacts leaf, intermediate, anchor;
  leaf.extensions = {"2.5.29.15", "2.5.29.37", "1.2.840.113635.100.6.1.13"};
  leaf.subject = {{"CN", "Developer ID Application: Someone (K8RW3TQ5VJ)"}, {"OU", kTeam}, {"O", "Someone"}};
  intermediate.extensions = {"2.5.29.19", "1.2.840.113635.100.6.2.6"};
  intermediate.subject = {{"CN", "Developer ID Certification Authority"}, {"OU", "Developer Relations"}};
  anchor.subject = {{"CN", "Root CA"}};
  facts.certificates = {leaf, intermediate, anchor};
  return facts;
}

// A text that fails to parse records a test failure and yields false, because the requirement
// stays null.
bool satisfies(const std::string& text, const CodeFacts& facts) {
  std::shared_ptr<const Requirement> requirement;
  std::string reason;
  EXPECT_EQ(createRequirement(text, &requirement, &reason), kStatusOK) << text << ": " << reason;
  return requirement && requirement->isSatisfiedBy(facts);
}

}  // namespace

TEST(Requirement, EvaluatesClausesAgainstSigningFacts) {
  const CodeFacts facts = developerIdFacts("de.quorvantis.kalvento");
  CodeFacts unanchored = facts;
  unanchored.anchored = false;
  struct Case {
    std::string text;
    bool expected;
  };
  // An index past the chain, such as 7, evaluates false instead of failing to parse. Subject
  // values compare exactly, case included. A field clause only tests that the extension is in the
  // certificate's set.
  const std::vector<Case> cases = {
      {"anchor apple generic", true},
      {"identifier \"de.quorvantis.kalvento\"", true},
      {"identifier \"de.quorvantis.kalvent\"", false},
      {"identifier \"de.quorvantis.kalvento.helper.installer\"", false},
      {"certificate leaf[field.1.2.840.113635.100.6.1.13]", true},
      {"certificate leaf[field.1.2.840.113635.100.6.1.9]", false},
      {"certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */", true},
      {"certificate 0[field.1.2.840.113635.100.6.2.6]", false},
      {"certificate 7[field.1.2.840.113635.100.6.2.6]", false},
      {"certificate root[subject.CN] = \"Root CA\"", true},
      {"certificate 2[subject.CN] = \"Root CA\"", true},
      {"certificate leaf[subject.OU] = \"K8RW3TQ5VJ\"", true},
      {"certificate leaf[subject.OU] = \"k8rw3tq5vj\"", false},
      {"certificate 1[subject.OU] = \"K8RW3TQ5VJ\"", false},
      {"certificate leaf[subject.O] = \"Someone\"", true},
      // `and` binds tighter than `or`: read as x or (y and anchor).
      {"identifier \"x\" or identifier \"de.quorvantis.kalvento\" and anchor apple generic", true},
      {"identifier \"de.quorvantis.kalvento\" or identifier \"x\" and identifier \"y\"", true},
      {"(identifier \"de.quorvantis.kalvento\" or identifier \"x\") and identifier \"y\"", false},
      {"((anchor apple generic))", true},
      {"/* lead */ anchor /* mid */ apple generic /* tail */", true},
  };
  for (const auto& c : cases) EXPECT_EQ(satisfies(c.text, facts), c.expected) << c.text;
  EXPECT_FALSE(satisfies("anchor apple generic", unanchored));
  EXPECT_FALSE(satisfies("certificate leaf[subject.OU] = \"K8RW3TQ5VJ\"", CodeFacts{}));
}

TEST(Requirement, AuthorizedClientTextsLetTheDeveloperIdBranchDecide) {
  // The installation's texts: a Mac App Store leaf, or a Developer ID chain.
  auto authorizedClient = [](const std::string& identifier) {
    // Requires anchoring and an exact identifier. It then needs either the first leaf extension
    // alone, or the intermediate's extension, the leaf's second extension and the team in the
    // leaf's OU together, because and binds tighter than or.
    return "anchor apple generic and identifier " + kQuote + identifier + kQuote +
           " and (certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
           "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = " +
           kQuote + kTeam + kQuote + ")";
  };
  const std::string application = authorizedClient("de.quorvantis.kalvento");
  const std::string installer = authorizedClient("de.quorvantis.kalvento.helper.installer");

  const CodeFacts app = developerIdFacts("de.quorvantis.kalvento");
  EXPECT_TRUE(satisfies(application, app));
  // Identifiers must match in full, so the installer's text rejects the application's facts.
  EXPECT_FALSE(satisfies(installer, app));
  EXPECT_TRUE(satisfies(installer, developerIdFacts("de.quorvantis.kalvento.helper.installer")));

  CodeFacts otherTeam = app;
  otherTeam.certificates[0].subject = {{"OU", "AAAAAAAAAA"}};
  EXPECT_FALSE(satisfies(application, otherTeam));

  CodeFacts noIntermediateMarker = app;
  noIntermediateMarker.certificates[1].extensions.clear();
  // With the intermediate's extensions cleared the second branch fails, and the leaf lacks the
  // first branch's extension, so the whole text fails.
  EXPECT_FALSE(satisfies(application, noIntermediateMarker));

  // A store-signed leaf passes through the first branch alone.
  CodeFacts store = noIntermediateMarker;
  store.certificates[0].subject.clear();
  store.certificates[0].extensions.insert("1.2.840.113635.100.6.1.9");
  EXPECT_TRUE(satisfies(application, store));
}

TEST(Requirement, MalformedTextsAreRejectedWithAStatus) {
  // Each text must give kStatusRequirementSyntax, leave the requirement null and set a reason.
  // Among them are a 20-digit index beyond any 64-bit value, a raw tab inside a string, a trailing
  // escape, a value on a field clause, a subject clause without a value, and forms the grammar
  // lacks: issuer, info, line comments, negation, and two clauses with no operator. The last text
  // is built with an explicit length of 16 so its NUL byte stays inside.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "/* only a comment */",
      "anchor",
      "anchor apple",
      "anchor apple specific",
      "identifier",
      "identifier de.quorvantis.kalvento",
      "identifier \"unterminated",
      "identifier \"a\\",
      "identifier \"tab\there\"",
      "identifier \"a\" and",
      "identifier \"a\" or or identifier \"b\"",
      "and identifier \"a\"",
      "(identifier \"a\"",
      "identifier \"a\")",
      "()",
      "certificate",
      "certificate leaf",
      "certificate leaf[]",
      "certificate leaf[field.1.2.3",
      "certificate middle[field.1.2.3]",
      "certificate -1[field.1.2.3]",
      "certificate 99999999999999999999[field.1.2.3]",
      "certificate leaf[field.]",
      "certificate leaf[field.1]",
      "certificate leaf[field.1..2]",
      "certificate leaf[field.1.x]",
      "certificate leaf[field.1.2.3] = \"value\"",
      "certificate leaf[subject.OU]",
      "certificate leaf[subject.OU] = K8RW3TQ5VJ",
      "certificate leaf[subject.XX] = \"v\"",
      "certificate leaf[issuer.CN] = \"v\"",
      "anchor apple generic /* unterminated",
      "anchor apple generic // line comment",
      "! anchor apple generic",
      "anchor apple generic and not identifier \"a\"",
      "identifier \"a\" identifier \"b\"",
      "info[CFBundleVersion] = \"1\"",
      std::string("identifier \"a\0b\"", 16),
  };
  for (const auto& text : texts) {
    std::shared_ptr<const Requirement> requirement;
    std::string reason;
    EXPECT_EQ(createRequirement(text, &requirement, &reason), kStatusRequirementSyntax) << text;
    EXPECT_EQ(requirement, nullptr) << text;
    EXPECT_FALSE(reason.empty()) << text;
  }
}

TEST(Requirement, NestingAndLengthAreBounded) {
  std::shared_ptr<const Requirement> requirement;
  // Appended rather than joined with +: GCC 12 reports a false -Warray-bounds
  // on + over temporary strings once the header is precompiled.
  const auto nested = [](std::size_t depth) {
    // Builds depth opening parentheses, one clause, then depth closing ones.
    std::string text(depth, '(');
    text.append("anchor apple generic").append(depth, ')');
    return text;
  };
  // Nesting exactly kMaxNesting deep still parses, while 100000 levels must be refused with a
  // status.
  EXPECT_EQ(createRequirement(nested(Requirement::kMaxNesting), &requirement), kStatusOK);
  EXPECT_EQ(createRequirement(nested(100000), &requirement), kStatusRequirementSyntax);
  // Clauses are added until the text is just past kMaxTextLength, so length alone causes the
  // refusal while every clause stays valid.
  std::string longText = "identifier \"a\"";
  while (longText.size() <= Requirement::kMaxTextLength) longText += " or identifier \"a\"";
  EXPECT_EQ(createRequirement(longText, &requirement), kStatusRequirementSyntax);
}

TEST(Requirement, EscapedQuotesBelongToTheString) {
  CodeFacts facts;
  facts.identifier = "odd\"name\\";
  EXPECT_TRUE(satisfies(R"(identifier "odd\"name\\")", facts));
}

TEST(Status, EveryStatusHasAMessageAndUnknownOnesHaveNone) {
  // These three texts are checked word for word, and the other listed statuses need only some
  // message. A number outside the known set, negative ones included, gets none.
  EXPECT_EQ(copyErrorMessage(kStatusNotSigned), "code object is not signed at all");
  EXPECT_EQ(copyErrorMessage(kStatusRequirementFailed), "code failed to satisfy specified code requirement(s)");
  EXPECT_EQ(copyErrorMessage(kStatusSignatureInvalid), "invalid signature (code or signature have been modified)");
  for (Status status : {kStatusOK, kStatusSignatureMalformed, kStatusRequirementSyntax, kStatusInvalidAuditToken,
                        kStatusNoSuchGuest, kStatusCodeUnreadable, kStatusSignerNotForCodeSigning}) {
    EXPECT_TRUE(copyErrorMessage(status).has_value()) << status;
  }
  EXPECT_FALSE(copyErrorMessage(12345).has_value());
  EXPECT_FALSE(copyErrorMessage(-1).has_value());
}
