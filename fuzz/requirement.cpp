// Code-requirement texts, parsed and evaluated.
// The helper's authorized clients come from the Info.plist of the helper being
// installed.
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/security/security.h"

namespace security = platform::security;

namespace {

security::CodeFacts signedFacts() {
  security::CodeFacts facts;
  facts.identifier = "de.quorvantis.kalvento";
  facts.anchored = true;
  security::CertificateFacts leaf, intermediate, anchor;
  leaf.extensions = {"2.5.29.15", "2.5.29.37", "1.2.840.113635.100.6.1.13"};
  leaf.subject = {{"CN", "Kalvento Development"}, {"OU", "K8RW3TQ5VJ"}};
  intermediate.extensions = {"2.5.29.19", "1.2.840.113635.100.6.2.6"};
  intermediate.subject = {{"CN", "Intermediate"}};
  anchor.subject = {{"CN", "Anchor"}};
  facts.certificates = {leaf, intermediate, anchor};
  return facts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept across runs: the signed facts, which are anchored, carry the application's
  // identifier and have a leaf, intermediate and anchor certificate with extensions and subject
  // fields that requirement clauses can name, and default facts with none of these, so every
  // accepted requirement is judged against both.
  static const security::CodeFacts facts[] = {signedFacts(), security::CodeFacts{}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<const security::Requirement> requirement;
  std::string reason;
  // A refused text must leave a non-empty reason; that is the only property checked for text the
  // parser rejects.
  if (security::createRequirement(text, &requirement, &reason) != security::kStatusOK) {
    if (reason.empty()) fuzz::violated("a refused requirement says why");
    return 0;
  }
  if (!requirement) fuzz::violated("an accepted requirement is returned");
  // For each facts, the requirement rebuilt from its own text() must be accepted and give the same
  // verdict as the original.
  for (const auto& f : facts) {
    const bool verdict = requirement->isSatisfiedBy(f);
    // The text it keeps reads back as the same requirement.
    std::shared_ptr<const security::Requirement> again;
    if (security::createRequirement(requirement->text(), &again) != security::kStatusOK ||
        again->isSatisfiedBy(f) != verdict) {
      fuzz::violated("a requirement's own text reads back as the same requirement");
    }
  }
  return 0;
}
