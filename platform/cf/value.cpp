/*
 * Implements the dictionary and value accessors declared in value.h, plus the text form used for
 * logs. A dictionary keeps its entries in a vector in insertion order. Once it holds kIndexedFrom
 * keys, it also keeps a hash index from each key to its vector position. Every lookup, replacement
 * and removal goes through indexOf, which uses the index when present and a linear scan otherwise.
 * A thread-local counter records each key comparison on both paths so tests can measure lookup
 * cost. describe walks a value recursively and appends an indented, nested rendering to one
 * string.
 */
#include "platform/cf/value.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unordered_map>

namespace platform::cf {

namespace {

// Per thread, so tests running in parallel do not disturb each other's counts.
thread_local uint64_t gKeyComparisons = 0;

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    // Counting here means hashed lookups add to the same tally as scans, usually one comparison
    // per hit.
    ++gKeyComparisons;
    return a == b;
  }
};

}  // namespace

struct Dictionary::Index {
  // Maps each key to its position in _entries, so every erase that shifts the vector must rebuild
  // it.
  std::unordered_map<std::string, size_t, KeyHash, KeyEqual> positions;
};

uint64_t Dictionary::keyComparisonsOnThisThread() { return gKeyComparisons; }

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  for (const auto& entry : entries) set(entry.first, entry.second);
}

Dictionary::Dictionary(const Dictionary& other) : _entries(other._entries) {
  // The index is deep-copied rather than shared; its positions stay valid because the entries are
  // copied in the same order.
  if (other._index) _index = std::make_unique<Index>(*other._index);
}

Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this != &other) {
    _entries = other._entries;
    _index = other._index ? std::make_unique<Index>(*other._index) : nullptr;
  }
  return *this;
}

// The defaulted members are defined here, where Index is complete, because unique_ptr<Index> needs
// the full type to destroy it.
Dictionary::Dictionary() = default;
Dictionary::Dictionary(Dictionary&& other) noexcept = default;
Dictionary& Dictionary::operator=(Dictionary&& other) noexcept = default;
Dictionary::~Dictionary() = default;

// Both paths return _entries.size() for a missing key; with three entries, an absent key yields 3,
// which callers test with "< size()".
size_t Dictionary::indexOf(std::string_view key) const {
  if (_index) {
    auto found = _index->positions.find(key);
    return found == _index->positions.end() ? _entries.size() : found->second;
  }
  for (size_t i = 0; i < _entries.size(); ++i) {
    ++gKeyComparisons;
    if (_entries[i].first == key) return i;
  }
  return _entries.size();
}

void Dictionary::rebuildIndex() {
  // Shrinking below the threshold, for example erasing from 16 keys to 15, drops the index and
  // returns to scanning.
  if (_entries.size() < kIndexedFrom) {
    _index.reset();
    return;
  }
  if (!_index) _index = std::make_unique<Index>();
  _index->positions.clear();
  _index->positions.reserve(_entries.size());
  for (size_t i = 0; i < _entries.size(); ++i) _index->positions.emplace(_entries[i].first, i);
}

const Value* Dictionary::find(std::string_view key) const {
  const size_t at = indexOf(key);
  return at < _entries.size() ? &_entries[at].second : nullptr;
}

Value* Dictionary::find(std::string_view key) {
  const size_t at = indexOf(key);
  return at < _entries.size() ? &_entries[at].second : nullptr;
}

void Dictionary::set(std::string key, Value value) {
  // Replacing a key's value keeps its original position, so rewriting a key never reorders a saved
  // file.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  _entries.emplace_back(std::move(key), std::move(value));
  if (_index) {
    // The new key sits at the last position, so the index only needs this one entry added.
    _index->positions.emplace(_entries.back().first, _entries.size() - 1);
  } else if (_entries.size() >= kIndexedFrom) {
    // Adding the 16th key builds the index for all 16 at once.
    rebuildIndex();
  }
}

bool Dictionary::erase(std::string_view key) {
  const size_t at = indexOf(key);
  if (at == _entries.size()) return false;
  // Erasing shifts every later entry down by one, which is why the whole index must be rebuilt;
  // this costs time proportional to the size.
  _entries.erase(_entries.begin() + static_cast<std::ptrdiff_t>(at));
  // The positions after it moved.
  if (_index) rebuildIndex();
  return true;
}

size_t Dictionary::size() const { return _entries.size(); }
bool Dictionary::empty() const { return _entries.empty(); }
const std::vector<Dictionary::Entry>& Dictionary::entries() const { return _entries; }

std::optional<std::string> Dictionary::getString(std::string_view key) const {
  const Value* v = find(key);
  if (!v || !v->asString()) return std::nullopt;
  // Returns a copy of the stored string, so the result stays valid after the dictionary changes.
  return *v->asString();
}

std::optional<int64_t> Dictionary::getInteger(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asInteger() : std::nullopt;
}

std::optional<double> Dictionary::getReal(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asReal() : std::nullopt;
}

std::optional<double> Dictionary::getNumber(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asNumber() : std::nullopt;
}

std::optional<bool> Dictionary::getBool(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asBool() : std::nullopt;
}

std::optional<Date> Dictionary::getDate(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asDate() : std::nullopt;
}

const Dictionary* Dictionary::getDictionary(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asDictionary() : nullptr;
}

const Array* Dictionary::getArray(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asArray() : nullptr;
}

const Data* Dictionary::getData(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->asData() : nullptr;
}

bool Dictionary::operator==(const Dictionary& other) const {
  // Keys are unique within a dictionary because set replaces existing values. So equal sizes plus
  // every key of ours being found with an equal value means the key sets match, whatever their
  // order.
  if (_entries.size() != other._entries.size()) return false;
  return std::all_of(_entries.begin(), _entries.end(), [&other](const Entry& entry) {
    const Value* theirs = other.find(entry.first);
    return theirs && *theirs == entry.second;
  });
}

std::optional<int64_t> Value::asInteger() const {
  if (auto* i = std::get_if<int64_t>(&_v)) return *i;
  return std::nullopt;
}

std::optional<double> Value::asReal() const {
  if (auto* d = std::get_if<double>(&_v)) return *d;
  return std::nullopt;
}

std::optional<double> Value::asNumber() const {
  // An integer is widened to double; above 2^53, not every integer has an exact double.
  if (auto* i = std::get_if<int64_t>(&_v)) return static_cast<double>(*i);
  return asReal();
}

std::optional<bool> Value::asBool() const {
  if (auto* b = std::get_if<bool>(&_v)) return *b;
  return std::nullopt;
}

std::optional<Date> Value::asDate() const {
  if (auto* d = std::get_if<Date>(&_v)) return *d;
  return std::nullopt;
}

namespace {

void quote(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    // Only the quote and the backslash are escaped; newlines and other characters are copied as
    // they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void describeInto(std::string& out, const Value& value, int indent) {
  // Each nesting level indents by four more spaces. Children sit at pad plus four, and the closing
  // bracket lines up with pad.
  const std::string pad(static_cast<size_t>(indent) * 4, ' ');
  // kind() comes from the variant's index, so this switch depends on Kind listing its members in
  // the variant's order.
  switch (value.kind()) {
    case Value::Kind::dictionary: {
      out += "{\n";
      for (const auto& [key, item] : value.asDictionary()->entries()) {
        out += pad + "    ";
        quote(out, key);
        out += " = ";
        describeInto(out, item, indent + 1);
        out += ";\n";
      }
      out += pad + "}";
      break;
    }
    case Value::Kind::array: {
      out += "(\n";
      const Array& array = *value.asArray();
      for (size_t i = 0; i < array.size(); ++i) {
        out += pad + "    ";
        describeInto(out, array[i], indent + 1);
        // Items are separated by commas with no comma after the last, while dictionary entries
        // each end with a semicolon.
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      out += pad + ")";
      break;
    }
    case Value::Kind::string: quote(out, *value.asString()); break;
    case Value::Kind::integer: out += std::to_string(*value.asInteger()); break;
    case Value::Kind::real: {
      char buffer[64];
      // %g keeps six significant digits, so 3.14159265 prints as 3.14159.
      std::snprintf(buffer, sizeof buffer, "%g", *value.asReal());
      out += buffer;
      break;
    }
    case Value::Kind::boolean: out += *value.asBool() ? "1" : "0"; break;
    case Value::Kind::data: {
      static const char* hex = "0123456789abcdef";
      out += "<";
      const Data& data = *value.asData();
      for (size_t i = 0; i < data.size(); ++i) {
        // Bytes are printed as two hex digits each, with a space every four bytes; six bytes 01 to
        // 06 print as <01020304 0506>.
        if (i > 0 && i % 4 == 0) out += ' ';
        out += hex[data[i] >> 4];
        out += hex[data[i] & 0xF];
      }
      out += ">";
      break;
    }
    case Value::Kind::date: {
      char buffer[64];
      // Shown as seconds since the 2001 reference date, with millisecond precision, rather than as
      // a calendar date.
      std::snprintf(buffer, sizeof buffer, "%.3f", value.asDate()->secondsSinceReferenceDate);
      out += "date(";
      out += buffer;
      out += ")";
      break;
    }
  }
}

}  // namespace

std::string describe(const Value& value) {
  std::string out;
  describeInto(out, value, 0);
  return out;
}

}  // namespace platform::cf
