// Code-requirement texts: a small language over the signing facts of a code
// object. Supported:
//   anchor apple generic                  the chain ends at the machine's anchor
//   identifier "…"                        the signed identifier
//   certificate SLOT[field.OID]           the certificate carries that extension
//   certificate SLOT[subject.NAME] = "…"  a subject entry (CN, C, L, ST, O, OU)
//   and, or, parentheses                  `and` binds tighter than `or`
// SLOT is `leaf`, `root` or an index into the chain (0 is the leaf).
// `/* … */` is a comment.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::security {

struct CertificateFacts {
  std::set<std::string> extensions;                 // dotted OIDs
  std::multimap<std::string, std::string> subject;  // short name ("OU") → value
};

struct CodeFacts {
  std::string identifier;
  bool anchored = false;                       // the chain leads to the machine's anchor
  std::vector<CertificateFacts> certificates;  // leaf first
};

class RequirementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Requirement {
 public:
  static constexpr size_t kMaxTextLength = 16 * 1024;
  static constexpr int kMaxNesting = 32;

  // Throws RequirementError for anything outside the language.
  static Requirement parse(std::string_view text);

  bool isSatisfiedBy(const CodeFacts& facts) const;
  const std::string& text() const { return _text; }

  struct Node;

 private:
  Requirement(std::shared_ptr<const Node> root, std::string text);
  std::shared_ptr<const Node> _root;
  std::string _text;
};

}  // namespace platform::security
