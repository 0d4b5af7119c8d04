// The one property value type: what power-source descriptions, registry
// tables, user defaults, Info.plist files and launchd jobs are made of.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::cf {

class Value;
using Array = std::vector<Value>;
using Data = std::vector<uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct Date {
  double secondsSinceReferenceDate = 0;
  static constexpr double kUnixOffset = 978307200.0;
  static Date fromUnix(double unixSeconds) { return {unixSeconds - kUnixOffset}; }
  static Date from(std::chrono::system_clock::time_point time) {
    return fromUnix(std::chrono::duration<double>(time.time_since_epoch()).count());
  }
  static Date now() { return from(std::chrono::system_clock::now()); }
  double unixSeconds() const { return secondsSinceReferenceDate + kUnixOffset; }
  bool operator==(const Date&) const = default;
};

// Keys keep the order in which they were set (so written files read in a
// stable order); equality does not depend on the order. A key is found by
// a short scan while the dictionary is small and through a hash index once
// it is not, so reading a file of n keys costs about n, not n squared.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  // Up to this many keys a scan is cheaper than hashing.
  static constexpr size_t kIndexedFrom = 16;

  Dictionary();
  Dictionary(std::initializer_list<Entry> entries);
  Dictionary(const Dictionary& other);
  Dictionary(Dictionary&& other) noexcept;
  Dictionary& operator=(const Dictionary& other);
  Dictionary& operator=(Dictionary&& other) noexcept;
  ~Dictionary();

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string key, Value value);
  bool erase(std::string_view key);
  size_t size() const;
  bool empty() const;
  const std::vector<Entry>& entries() const;

  // Typed look-ups: absent for a missing key or a value of another kind.
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<int64_t> getInteger(std::string_view key) const;
  std::optional<double> getReal(std::string_view key) const;
  std::optional<double> getNumber(std::string_view key) const;  // integer or real
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<Date> getDate(std::string_view key) const;
  const Dictionary* getDictionary(std::string_view key) const;
  const Array* getArray(std::string_view key) const;
  const Data* getData(std::string_view key) const;

  bool operator==(const Dictionary& other) const;

  // How many times this thread compared a looked-up key with a stored one
  // (scans and index look-ups alike): what a test counts to see that a
  // lookup's cost does not grow with the dictionary.
  static uint64_t keyComparisonsOnThisThread();

 private:
  struct Index;
  size_t indexOf(std::string_view key) const;  // size() when absent
  void rebuildIndex();

  std::vector<Entry> _entries;
  std::unique_ptr<Index> _index;  // position of every key, once kIndexedFrom are reached
};

class Value {
 public:
  enum class Kind { dictionary, array, string, integer, real, boolean, data, date };

  Value() : _v(Dictionary{}) {}
  Value(Dictionary d) : _v(std::move(d)) {}
  Value(Array a) : _v(std::move(a)) {}
  Value(std::string s) : _v(std::move(s)) {}
  Value(std::string_view s) : _v(std::string(s)) {}
  Value(const char* s) : _v(std::string(s)) {}
  Value(bool b) : _v(b) {}
  Value(int i) : _v(int64_t{i}) {}
  Value(unsigned i) : _v(int64_t{i}) {}
  Value(long i) : _v(int64_t{i}) {}
  Value(long long i) : _v(int64_t{i}) {}
  Value(unsigned long i) : _v(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : _v(static_cast<int64_t>(i)) {}
  Value(double d) : _v(d) {}
  Value(Data d) : _v(std::move(d)) {}
  Value(Date d) : _v(d) {}

  Kind kind() const { return static_cast<Kind>(_v.index()); }

  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&_v); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&_v); }
  const Array* asArray() const { return std::get_if<Array>(&_v); }
  Array* asArray() { return std::get_if<Array>(&_v); }
  const std::string* asString() const { return std::get_if<std::string>(&_v); }
  std::optional<int64_t> asInteger() const;
  std::optional<double> asReal() const;
  std::optional<double> asNumber() const;
  std::optional<bool> asBool() const;
  const Data* asData() const { return std::get_if<Data>(&_v); }
  std::optional<Date> asDate() const;

  bool operator==(const Value& other) const { return _v == other._v; }

 private:
  std::variant<Dictionary, Array, std::string, int64_t, double, bool, Data, Date> _v;
};

// A readable one-line-per-entry form for logs, in the spirit of the
// platform's own description of property values.
std::string describe(const Value& value);

}  // namespace platform::cf
