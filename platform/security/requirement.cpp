/*
 * Parses a requirement text into a tree of shared, immutable nodes and evaluates that tree against
 * a code object's CodeFacts. tokenize turns the text into tokens carrying byte offsets. Parser
 * descends recursively: `or` at the top, `and` below it, then single clauses or parenthesized
 * groups, with the nesting depth limited. evaluate walks the finished tree. Any error throws
 * RequirementError naming an offset, and a Requirement keeps the root together with the text it
 * came from.
 */
#include "platform/security/requirement.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace platform::security {

// The kind decides which fields count. identifier uses name; the certificate kinds use slot, name
// and, for subjects, value. allOf and anyOf use only children, at least two of them.
struct Requirement::Node {
  enum class Kind { anchor, identifier, certificateField, certificateSubject, allOf, anyOf };
  Kind kind;
  std::string name;   // identifier value, extension OID or subject entry name
  std::string value;  // subject value
  long slot = 0;      // certificate index; kRootSlot for the last one
  std::vector<std::shared_ptr<const Node>> children;
};

namespace {

using Node = Requirement::Node;
// Negative, which no slot written in digits can reach, since parsing rejects values below 0.
constexpr long kRootSlot = -1;
constexpr long kMaxSlot = 64;

constexpr std::array kSubjectNames = {"CN", "C", "L", "ST", "O", "OU"};

// Byte offset of the token's first character, used in error messages.
struct Token {
  enum class Kind { word, string, open, close, openBracket, closeBracket, equals, end };
  Kind kind;
  std::string text;
  size_t offset;
};

// Dots and hyphens are word characters, so "field.1.2.840" and "subject.CN" are single words.
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; }

[[noreturn]] void fail(const std::string& what, size_t offset) {
  throw RequirementError(what + " at offset " + std::to_string(offset));
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (true) {
    while (i < text.size()) {
      if (std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
      } else if (text.substr(i, 2) == "/*") {
        size_t end = text.find("*/", i + 2);
        if (end == std::string_view::npos) fail("unterminated comment", i);
        i = end + 2;
      } else {
        break;
      }
    }
    if (i == text.size()) break;
    const size_t start = i;
    const char c = text[i];
    auto single = [&](Token::Kind kind) {
      tokens.push_back({kind, std::string(1, c), start});
      ++i;
    };
    switch (c) {
      case '(': single(Token::Kind::open); continue;
      case ')': single(Token::Kind::close); continue;
      case '[': single(Token::Kind::openBracket); continue;
      case ']': single(Token::Kind::closeBracket); continue;
      case '=': single(Token::Kind::equals); continue;
      default: break;
    }
    if (c == '"') {
      std::string value;
      ++i;
      while (true) {
        if (i >= text.size()) fail("unterminated string", start);
        char d = text[i++];
        if (d == '"') break;
        if (d == '\\') {
          if (i >= text.size()) fail("unterminated string", start);
          d = text[i++];
        }
        if (static_cast<unsigned char>(d) < 0x20) fail("control character in string", i - 1);
        value.push_back(d);
      }
      tokens.push_back({Token::Kind::string, std::move(value), start});
      continue;
    }
    if (!isWordChar(c)) fail(std::string("unexpected character '") + c + "'", i);
    while (i < text.size() && isWordChar(text[i])) ++i;
    tokens.push_back({Token::Kind::word, std::string(text.substr(start, i - start)), start});
  }
  tokens.push_back({Token::Kind::end, "", text.size()});
  return tokens;
}

// Each arc must be 1 to 10 digits, and there must be at least two arcs. Looping while i ≤ size
// makes a trailing dot yield an empty last arc: "1.2" passes, while "1.2." and "" fail.
bool isDottedOid(std::string_view oid) {
  int arcs = 0;
  size_t i = 0;
  while (i <= oid.size()) {
    size_t dot = oid.find('.', i);
    if (dot == std::string_view::npos) dot = oid.size();
    std::string_view arc = oid.substr(i, dot - i);
    if (arc.empty() || arc.size() > 10) return false;
    if (!std::all_of(arc.begin(), arc.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    ++arcs;
    i = dot + 1;
  }
  return arcs >= 2;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : _tokens(std::move(tokens)) {}

  // Every token must be consumed; "a b" fails at "b".
  std::shared_ptr<const Node> parseAll() {
    auto root = anyOf(0);
    if (peek().kind != Token::Kind::end) fail("unexpected '" + peek().text + "'", peek().offset);
    return root;
  }

 private:
  // Never runs past the end token, because no call takes it.
  const Token& peek() const { return _tokens[_next]; }
  const Token& take() { return _tokens[_next++]; }
  bool takeWord(std::string_view word) {
    if (peek().kind == Token::Kind::word && peek().text == word) {
      ++_next;
      return true;
    }
    return false;
  }
  [[noreturn]] void unexpected(const std::string& wanted) const {
    const Token& token = peek();
    fail("expected " + wanted + (token.kind == Token::Kind::end ? " before the end" : ", found '" + token.text + "'"),
         token.offset);
  }
  const Token& expect(Token::Kind kind, const char* what) {
    if (peek().kind != kind) unexpected(what);
    return take();
  }
  void expectWord(std::string_view word) {
    if (!takeWord(word)) unexpected("'" + std::string(word) + "'");
  }

  // A single part is returned as it is, so an unrepeated clause gets no one-member group.
  std::shared_ptr<const Node> combine(Node::Kind kind, std::vector<std::shared_ptr<const Node>> parts) {
    if (parts.size() == 1) return parts.front();
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->children = std::move(parts);
    return node;
  }

  // `or` gathers `and` groups, so "a or b and c" reads as a or (b and c).
  std::shared_ptr<const Node> anyOf(int depth) {
    std::vector<std::shared_ptr<const Node>> parts{allOf(depth)};
    while (takeWord("or")) parts.push_back(allOf(depth));
    return combine(Node::Kind::anyOf, std::move(parts));
  }

  std::shared_ptr<const Node> allOf(int depth) {
    std::vector<std::shared_ptr<const Node>> parts{primary(depth)};
    while (takeWord("and")) parts.push_back(primary(depth));
    return combine(Node::Kind::allOf, std::move(parts));
  }

  // Depth counts only parentheses, so nesting is limited to kMaxNesting levels; `and` and `or`
  // chains are built in loops and add no recursion.
  std::shared_ptr<const Node> primary(int depth) {
    const Token& token = peek();
    if (token.kind == Token::Kind::open) {
      if (depth >= Requirement::kMaxNesting) fail("parentheses nested too deeply", token.offset);
      take();
      auto inner = anyOf(depth + 1);
      expect(Token::Kind::close, "')'");
      return inner;
    }
    auto node = std::make_shared<Node>();
    if (takeWord("anchor")) {
      expectWord("apple");
      expectWord("generic");
      node->kind = Node::Kind::anchor;
    } else if (takeWord("identifier")) {
      node->kind = Node::Kind::identifier;
      node->name = expect(Token::Kind::string, "a quoted identifier").text;
    } else if (takeWord("certificate")) {
      certificate(*node);
    } else {
      unexpected("a clause");
    }
    return node;
  }

  void certificate(Node& node) {
    // Digits from 0 to 64 are accepted. "-1" is a word, since '-' is a word character; from_chars
    // reads it, and the range check rejects it.
    const Token& slot = expect(Token::Kind::word, "a certificate slot");
    if (slot.text == "leaf") {
      node.slot = 0;
    } else if (slot.text == "root") {
      node.slot = kRootSlot;
    } else {
      auto [end, error] = std::from_chars(slot.text.data(), slot.text.data() + slot.text.size(), node.slot);
      if (error != std::errc() || end != slot.text.data() + slot.text.size() || node.slot < 0 || node.slot > kMaxSlot) {
        fail("unknown certificate slot '" + slot.text + "'", slot.offset);
      }
    }
    expect(Token::Kind::openBracket, "'['");
    const Token& field = expect(Token::Kind::word, "a certificate field");
    expect(Token::Kind::closeBracket, "']'");
    std::string_view text = field.text;
    // The prefixes are 6 and 8 characters long, so the rest after them is the OID or the subject
    // entry name.
    if (text.starts_with("field.")) {
      node.kind = Node::Kind::certificateField;
      node.name = text.substr(6);
      if (!isDottedOid(node.name)) fail("malformed OID '" + node.name + "'", field.offset);
    } else if (text.starts_with("subject.")) {
      node.kind = Node::Kind::certificateSubject;
      node.name = text.substr(8);
      if (std::find(kSubjectNames.begin(), kSubjectNames.end(), node.name) == kSubjectNames.end()) {
        fail("unknown subject entry '" + node.name + "'", field.offset);
      }
      expect(Token::Kind::equals, "'='");
      node.value = expect(Token::Kind::string, "a quoted value").text;
    } else {
      fail("unknown certificate field '" + field.text + "'", field.offset);
    }
  }

  std::vector<Token> _tokens;
  size_t _next = 0;
};

// root is the last certificate, so with a one-certificate chain leaf and root are the same. An
// empty chain or an index past the end gives null, which evaluate treats as not satisfied.
const CertificateFacts* certificateAt(const CodeFacts& facts, long slot) {
  const auto& chain = facts.certificates;
  if (chain.empty()) return nullptr;
  if (slot == kRootSlot) return &chain.back();
  if (static_cast<size_t>(slot) >= chain.size()) return nullptr;
  return &chain[static_cast<size_t>(slot)];
}

bool evaluate(const Node& node, const CodeFacts& facts) {
  switch (node.kind) {
    case Node::Kind::anchor: return facts.anchored;
    case Node::Kind::identifier: return facts.identifier == node.name;
    case Node::Kind::certificateField: {
      const auto* certificate = certificateAt(facts, node.slot);
      return certificate && certificate->extensions.contains(node.name);
    }
    case Node::Kind::certificateSubject: {
      const auto* certificate = certificateAt(facts, node.slot);
      if (!certificate) return false;
      // A subject name may appear more than once; any one entry with an exactly equal value
      // satisfies the clause.
      auto [first, last] = certificate->subject.equal_range(node.name);
      return std::any_of(first, last, [&](const auto& entry) { return entry.second == node.value; });
    }
    // all_of and any_of stop at the first child that decides the answer.
    case Node::Kind::allOf:
      return std::all_of(node.children.begin(), node.children.end(),
                         [&](const auto& c) { return evaluate(*c, facts); });
    case Node::Kind::anyOf:
      return std::any_of(node.children.begin(), node.children.end(),
                         [&](const auto& c) { return evaluate(*c, facts); });
  }
  return false;
}

}  // namespace

Requirement::Requirement(std::shared_ptr<const Node> root, std::string text)
    : _root(std::move(root)), _text(std::move(text)) {}

Requirement Requirement::parse(std::string_view text) {
  // The length is checked before tokenizing, so an oversized text costs nothing more.
  if (text.size() > kMaxTextLength) throw RequirementError("requirement text is too long");
  Parser parser(tokenize(text));
  return Requirement(parser.parseAll(), std::string(text));
}

// _root is never null, since parse either builds a node or throws.
bool Requirement::isSatisfiedBy(const CodeFacts& facts) const { return evaluate(*_root, facts); }

}  // namespace platform::security
