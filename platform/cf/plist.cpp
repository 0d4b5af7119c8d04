#include "platform/cf/plist.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/fileio/fileio.h"

namespace platform::cf {
namespace {

struct NestedTooDeep : PlistError {
  using PlistError::PlistError;
};

[[noreturn]] void tooDeep(int maxDepth) {
  throw NestedTooDeep("property list nested deeper than " + std::to_string(maxDepth) + " levels");
}

bool isContainer(plist_t node) {
  const plist_type type = plist_get_node_type(node);
  return type == PLIST_ARRAY || type == PLIST_DICT;
}

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

bool isNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':';
}

// libplist parses deep nesting but overflows the stack when freeing it, so
// the depth is measured before it sees the input. The measure must read the
// markup as any XML reader would: markup that hides '<' or '>' (inside a
// comment, CDATA section, processing instruction, declaration or attribute
// value) is refused rather than guessed at, and so is a closing tag without
// its opening one.
void checkXmlDepth(std::string_view text, int maxDepth) {
  auto malformed = [] { return PlistError("malformed property list"); };
  // The end of the markup from `from` that closes with `terminator`, which
  // holds no other '<' or '>'.
  auto skipTo = [&](size_t from, std::string_view terminator) {
    const size_t end = text.find(terminator, from);
    if (end == std::string_view::npos) throw malformed();
    if (text.substr(from, end - from).find_first_of("<>") != std::string_view::npos) throw malformed();
    return end + terminator.size();
  };
  int depth = 0;
  for (size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i)) {
    std::string_view rest = text.substr(i + 1);
    if (rest.starts_with("!--")) {
      i = skipTo(i + 4, "-->");
      continue;
    }
    if (rest.starts_with("![CDATA[")) {
      i = skipTo(i + 9, "]]>");
      continue;
    }
    if (rest.starts_with("?")) {
      i = skipTo(i + 2, "?>");
      continue;
    }
    if (rest.starts_with("!")) {
      i = skipTo(i + 2, ">");
      continue;
    }
    // A tag: it ends at the first '>', which no quoted value may hold.
    const size_t end = skipTo(i + 1, ">");
    char quote = 0;
    for (char c : text.substr(i + 1, end - i - 2)) {
      if (quote == 0 && (c == '"' || c == '\''))
        quote = c;
      else if (c == quote)
        quote = 0;
    }
    if (quote != 0) throw malformed();
    const std::string_view tag = text.substr(i + 1, end - i - 2);
    i = end;
    const bool closing = tag.starts_with('/');
    std::string_view name = tag.substr(closing ? 1 : 0);
    name = name.substr(0, std::find_if_not(name.begin(), name.end(), isNameCharacter) - name.begin());
    // Generous with openings and strict with closings, so that a reader
    // that compares names otherwise never sees more levels than counted.
    if (closing && (name == "dict" || name == "array")) {
      if (--depth < 0) throw malformed();
    } else if (!closing && (name.starts_with("dict") || name.starts_with("array")) && !tag.ends_with('/') &&
               ++depth > maxDepth) {
      tooDeep(maxDepth);
    }
  }
}

uint64_t readBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// libplist keeps a date as a double of seconds since 2001 and reads and
// writes it as such in binary files, but its date API takes and gives 32-bit
// seconds, which covers only 1932 to 2069. So a date node is made by reading
// a one-object binary list, and its value is taken from the node written as
// one.
constexpr uint8_t kBinaryDateMarker = 0x33;

plist_t newDateNode(double secondsSinceReferenceDate) {
  // "bplist00", the date object, a one-entry offset table, the trailer.
  uint8_t bytes[8 + 9 + 1 + 32] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', kBinaryDateMarker};
  uint64_t bits = 0;
  std::memcpy(&bits, &secondsSinceReferenceDate, sizeof bits);
  for (int i = 0; i < 8; ++i) bytes[9 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  bytes[17] = 8;  // the object's offset
  uint8_t* trailer = bytes + 18;
  trailer[6] = 1;    // offset size
  trailer[7] = 1;    // object reference size
  trailer[15] = 1;   // one object
  trailer[31] = 17;  // where the offset table starts (the top object is 0)
  plist_t node = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes), sizeof bytes, &node);
  if (!node || plist_get_node_type(node) != PLIST_DATE) {
    if (node) plist_free(node);
    throw PlistError("could not make a date");
  }
  return node;
}

double dateOfNode(plist_t node) {
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &out, &length);
  std::unique_ptr<char, decltype(&free)> guard(out, &free);
  const auto* bytes = reinterpret_cast<const uint8_t*>(out);
  if (!bytes || length < 8 + 9 + 32) throw PlistError("could not read a date");
  const uint8_t* trailer = bytes + length - 32;
  const size_t offsetSize = trailer[6];
  const uint64_t top = readBigEndian(trailer + 16, 8);
  const uint64_t table = readBigEndian(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || top != 0 || table + offsetSize > length - 32)
    throw PlistError("could not read a date");
  const uint64_t offset = readBigEndian(bytes + table, offsetSize);
  if (offset + 9 > table || bytes[offset] != kBinaryDateMarker) throw PlistError("could not read a date");
  const uint64_t bits = readBigEndian(bytes + offset + 1, 8);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// An XML date is "YYYY-MM-DDTHH:MM:SSZ", whole seconds of the years 1 to
// 9999. libplist writes years before 1000 without their leading zeros, so
// the text of each date element is written here.
constexpr double kFirstXmlDate = -63113904000.0;  // 0001-01-01T00:00:00Z
constexpr double kLastXmlDate = 252423993599.0;   // 9999-12-31T23:59:59Z

std::string xmlDateText(double secondsSinceReferenceDate) {
  const double whole = std::floor(secondsSinceReferenceDate);
  if (!(whole >= kFirstXmlDate && whole <= kLastXmlDate))
    throw PlistError("a date outside the years 1 to 9999 cannot be written as XML");
  const int64_t unix = static_cast<int64_t>(whole) + 978307200;
  int64_t days = unix / 86400;
  int64_t second = unix % 86400;
  if (second < 0) {
    second += 86400;
    --days;
  }
  // Days since 1970-01-01 to a proleptic Gregorian date.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year), static_cast<int>(month),
                static_cast<int>(day), static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                static_cast<int>(second % 60));
  return text;
}

// Puts `texts` into the date elements of `xml`, in document order.
std::string withDateTexts(std::string_view xml, const std::vector<std::string>& texts) {
  constexpr std::string_view open = "<date>", close = "</date>";
  std::string out;
  out.reserve(xml.size());
  size_t next = 0;
  size_t from = 0;
  for (size_t at; (at = xml.find(open, from)) != std::string_view::npos;) {
    const size_t end = xml.find(close, at + open.size());
    if (end == std::string_view::npos || next == texts.size()) throw PlistError("could not write the dates");
    out.append(xml.substr(from, at + open.size() - from));
    out.append(texts[next++]);
    from = end;
  }
  if (next != texts.size()) throw PlistError("could not write the dates");
  out.append(xml.substr(from));
  return out;
}

// Walks the object graph of a binary property list without recursion and
// rejects it when it is nested too deep, cyclic or too large to visit, or
// when a dictionary key holds a NUL character (libplist aborts on those).
void checkBinaryDepth(std::span<const uint8_t> bytes, int maxDepth) {
  auto malformed = [] { return PlistError("malformed binary property list"); };
  if (bytes.size() < 8 + 32) throw malformed();
  const uint8_t* trailer = bytes.data() + bytes.size() - 32;
  const size_t offsetSize = trailer[6];
  const size_t refSize = trailer[7];
  const uint64_t count = readBigEndian(trailer + 8, 8);
  const uint64_t top = readBigEndian(trailer + 16, 8);
  const uint64_t tableOffset = readBigEndian(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) throw malformed();
  if (count == 0 || top >= count || tableOffset >= bytes.size()) throw malformed();
  if (count > (bytes.size() - tableOffset) / offsetSize) throw malformed();

  auto objectOffset = [&](uint64_t index) {
    uint64_t offset = readBigEndian(bytes.data() + tableOffset + index * offsetSize, offsetSize);
    if (offset < 8 || offset >= tableOffset) throw malformed();
    return offset;
  };
  // The object's type, its count (elements, characters or bytes) and where
  // its contents start.
  struct Header {
    uint8_t type;
    uint64_t n;
    uint64_t pos;
  };
  auto header = [&](uint64_t index) {
    uint64_t offset = objectOffset(index);
    Header h{static_cast<uint8_t>(bytes[offset] >> 4), bytes[offset] & 0xFu, offset + 1};
    if (h.n == 0xF) {
      if (h.pos >= tableOffset) throw malformed();
      uint8_t intMarker = bytes[h.pos];
      if ((intMarker >> 4) != 0x1) throw malformed();
      size_t intSize = size_t{1} << (intMarker & 0xF);
      if (intSize > 8 || h.pos + 1 + intSize > tableOffset) throw malformed();
      h.n = readBigEndian(bytes.data() + h.pos + 1, intSize);
      h.pos += 1 + intSize;
    }
    return h;
  };
  std::vector<bool> keyChecked(count);
  auto checkKey = [&](uint64_t index) {
    if (keyChecked[index]) return;
    keyChecked[index] = true;
    const Header h = header(index);
    // ASCII (5) and UTF-16 (6) strings; libplist refuses other kinds of key.
    const uint64_t unit = h.type == 0x5 ? 1 : h.type == 0x6 ? 2 : 0;
    if (unit == 0) return;
    if (h.n > (tableOffset - h.pos) / unit) throw malformed();
    for (uint64_t i = 0; i < h.n; ++i) {
      const uint8_t* c = bytes.data() + h.pos + i * unit;
      if (c[0] == 0 && (unit == 1 || c[1] == 0)) throw malformed();
    }
  };
  // Children of a container object, or none for a scalar.
  auto children = [&](uint64_t index, std::vector<uint64_t>& out) {
    out.clear();
    const Header h = header(index);
    if (h.type != 0xA && h.type != 0xC && h.type != 0xD) return;
    uint64_t refs = h.type == 0xD ? h.n * 2 : h.n;
    if (h.n > tableOffset || refs > (tableOffset - h.pos) / refSize) throw malformed();
    auto ref = [&](uint64_t r) {
      uint64_t child = readBigEndian(bytes.data() + h.pos + r * refSize, refSize);
      if (child >= count) throw malformed();
      return child;
    };
    // A dictionary's keys are strings; only its values can nest.
    uint64_t first = h.type == 0xD ? h.n : 0;
    for (uint64_t r = 0; r < first; ++r) checkKey(ref(r));
    for (uint64_t r = first; r < refs; ++r) out.push_back(ref(r));
  };

  struct Frame {
    uint64_t index;
    int depth;
  };
  std::vector<Frame> stack{{top, 1}};
  std::vector<uint64_t> kids;
  size_t visits = 0;
  const size_t maxVisits = std::max<size_t>(bytes.size() * 4, 4096);
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    if (frame.depth > maxDepth) tooDeep(maxDepth);
    if (++visits > maxVisits) throw PlistError("binary property list refers to itself too often");
    children(frame.index, kids);
    for (uint64_t kid : kids) stack.push_back({kid, frame.depth + 1});
  }
}

// `depth` counts the containers around `node`; the reader's limit holds here
// too, whatever the checks before parsing missed.
Value fromNode(plist_t node, int depth, int maxDepth) {
  if (isContainer(node) && ++depth > maxDepth) tooDeep(maxDepth);
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          free(key);
          break;
        }
        std::string k = key ? key : "";
        free(key);
        dict.set(std::move(k), fromNode(item, depth, maxDepth));
      }
      free(it);
      return dict;
    }
    case PLIST_ARRAY: {
      Array array;
      uint32_t n = plist_array_get_size(node);
      array.reserve(n);
      for (uint32_t i = 0; i < n; ++i) array.push_back(fromNode(plist_array_get_item(node, i), depth, maxDepth));
      return array;
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return std::string(s ? s : "", s ? length : 0);
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return static_cast<int64_t>(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return d;
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      const auto* bytes = reinterpret_cast<const uint8_t*>(p);
      return Data(bytes, bytes + (p ? length : 0));
    }
    case PLIST_DATE: return Date{dateOfNode(node)};
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      return static_cast<int64_t>(u);
    }
    default: throw PlistError("property list holds a value of an unknown kind");
  }
}

// `xmlDates`, when given, collects the text of each date in document order
// (and the node holds the whole second, as XML does).
plist_t toNode(const Value& value, std::vector<std::string>* xmlDates) {
  switch (value.kind()) {
    case Value::Kind::dictionary: {
      PlistPtr dict(plist_new_dict(), &plist_free);
      for (const auto& [key, item] : value.asDictionary()->entries())
        plist_dict_set_item(dict.get(), key.c_str(), toNode(item, xmlDates));
      return dict.release();
    }
    case Value::Kind::array: {
      PlistPtr array(plist_new_array(), &plist_free);
      for (const auto& item : *value.asArray()) plist_array_append_item(array.get(), toNode(item, xmlDates));
      return array.release();
    }
    case Value::Kind::string: return plist_new_string(value.asString()->c_str());
    case Value::Kind::integer: return plist_new_uint(static_cast<uint64_t>(*value.asInteger()));
    case Value::Kind::real: return plist_new_real(*value.asReal());
    case Value::Kind::boolean: return plist_new_bool(*value.asBool() ? 1 : 0);
    case Value::Kind::data: {
      const Data& data = *value.asData();
      return plist_new_data(reinterpret_cast<const char*>(data.data()), data.size());
    }
    case Value::Kind::date: {
      const double t = value.asDate()->secondsSinceReferenceDate;
      if (!xmlDates) return newDateNode(t);
      xmlDates->push_back(xmlDateText(t));
      return newDateNode(std::floor(t));
    }
  }
  return plist_new_dict();
}

bool isBinary(std::span<const uint8_t> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0;
}

}  // namespace

Value parsePlist(std::span<const uint8_t> bytes, const PlistLimits& limits) {
  if (bytes.empty()) throw PlistError("property list is empty");
  if (bytes.size() > limits.maxBytes)
    throw PlistError("property list is larger than " + std::to_string(limits.maxBytes) + " bytes");
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw PlistError("property list is too large");

  plist_t root = nullptr;
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const auto length = static_cast<uint32_t>(bytes.size());
  if (isBinary(bytes)) {
    checkBinaryDepth(bytes, limits.maxDepth);
    plist_from_bin(data, length, &root);
  } else {
    std::string_view text(data, length);
    if (text.find("<plist") == std::string_view::npos) throw PlistError("not a property list");
    // XML has no NUL character; libplist would cut the text short at one.
    if (text.find('\0') != std::string_view::npos) throw PlistError("malformed property list");
    checkXmlDepth(text, limits.maxDepth);
    plist_from_xml(data, length, &root);
  }
  if (!root) throw PlistError("malformed property list");
  PlistPtr guard(root, &plist_free);
  try {
    return fromNode(root, 0, limits.maxDepth);
  } catch (const NestedTooDeep&) {
    // Deeper than the checks before parsing allowed: libplist read the text
    // otherwise than they did, and freeing the tree could overflow the
    // stack. Left unfreed, a bounded loss (a fuzzer reports it as a leak).
    guard.release();
    throw;
  }
}

Value parsePlist(std::string_view text, const PlistLimits& limits) {
  return parsePlist(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), limits);
}

std::vector<uint8_t> serializePlist(const Value& value, PlistFormat format) {
  std::vector<std::string> xmlDates;
  PlistPtr root(toNode(value, format == PlistFormat::xml ? &xmlDates : nullptr), &plist_free);
  char* out = nullptr;
  uint32_t length = 0;
  if (format == PlistFormat::xml) {
    plist_to_xml(root.get(), &out, &length);
  } else {
    plist_to_bin(root.get(), &out, &length);
  }
  if (!out) throw PlistError("could not write the property list");
  std::unique_ptr<char, decltype(&free)> guard(out, &free);
  if (!xmlDates.empty()) {
    const std::string xml = withDateTexts(std::string_view(out, length), xmlDates);
    return std::vector<uint8_t>(xml.begin(), xml.end());
  }
  return std::vector<uint8_t>(out, out + length);
}

Value readPlistFile(const std::filesystem::path& path, const PlistLimits& limits, bool followLinks) {
  fileio::ReadResult file = fileio::readRegularFile(path, {.limit = limits.maxBytes, .followLinks = followLinks});
  if (file.error) throw PlistError(file.error->message());
  try {
    return parsePlist(file.bytes, limits);
  } catch (const PlistError& e) {
    throw PlistError(path.string() + ": " + e.what());
  }
}

void writePlistFileAtomically(const std::filesystem::path& path, const Value& value, PlistFormat format) {
  const std::vector<uint8_t> bytes = serializePlist(value, format);
  if (auto error = fileio::writeFileAtomically(path, bytes, {.mode = 0644}))
    throw std::system_error(error->code, std::generic_category(), error->context);
}

}  // namespace platform::cf
