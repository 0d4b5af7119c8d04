#include "platform/update/version.h"

#include <cctype>
#include <string>
#include <vector>

namespace platform::update {
namespace {

enum class Kind { number, text, separator };

struct Token {
  Kind kind;
  std::string text;
};

Kind kindOf(char c) {
  if (std::isdigit(static_cast<unsigned char>(c))) return Kind::number;
  if (std::isalpha(static_cast<unsigned char>(c))) return Kind::text;
  return Kind::separator;
}

std::vector<Token> tokens(std::string_view version) {
  std::vector<Token> out;
  for (char c : version) {
    const Kind kind = kindOf(c);
    if (kind != Kind::separator && !out.empty() && out.back().kind == kind) {
      out.back().text += c;
    } else {
      out.push_back({kind, std::string(1, c)});
    }
  }
  return out;
}

// Digit runs without leading zeros compare by length, then by text: no
// overflow for any length.
int compareNumbers(std::string a, std::string b) {
  a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool isZero(const Token& t) { return t.kind == Kind::number && compareNumbers(t.text, "0") == 0; }

// Whether what is left from `from` only repeats zeros ("2.0" against "2.0.0").
bool onlyZeros(const std::vector<Token>& ts, size_t from) {
  for (size_t i = from; i < ts.size(); ++i)
    if (ts[i].kind == Kind::text || (ts[i].kind == Kind::number && !isZero(ts[i]))) return false;
  return true;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const std::vector<Token> x = tokens(a);
  const std::vector<Token> y = tokens(b);
  size_t i = 0;
  for (; i < x.size() && i < y.size(); ++i) {
    const Token& p = x[i];
    const Token& q = y[i];
    if (p.kind == q.kind) {
      if (p.kind == Kind::number) {
        if (int c = compareNumbers(p.text, q.text)) return c;
      } else if (p.kind == Kind::text) {
        if (int c = p.text.compare(q.text)) return c < 0 ? -1 : 1;
      }
      continue;
    }
    // A number outranks a pre-release tag or a separator at the same place
    // ("2.0.1" > "2.0b1"); a separator outranks a tag ("2.0.1" > "2.0b").
    if (p.kind == Kind::number) return 1;
    if (q.kind == Kind::number) return -1;
    return p.kind == Kind::separator ? 1 : -1;
  }
  if (i == x.size() && i == y.size()) return 0;
  // The longer one: newer when it goes on with a number, older when it goes
  // on with a pre-release tag ("2.0b1" < "2.0").
  const bool xLonger = i < x.size();
  const std::vector<Token>& rest = xLonger ? x : y;
  if (onlyZeros(rest, i)) return 0;
  size_t j = i;
  while (j < rest.size() && rest[j].kind == Kind::separator) ++j;
  const bool newer = j < rest.size() && rest[j].kind == Kind::number;
  return (newer == xLonger) ? 1 : -1;
}

}  // namespace platform::update
